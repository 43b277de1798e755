import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Karvo

// A modal question with a dismissing and a confirming button. Enter confirms, Escape dismisses.
Popup {
    id: dialog
    property string title: ""
    property string dismissText: ""
    property string confirmText: ""
    signal confirmed()
    signal dismissed()

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: (parent ? parent.width : 0) - 2 * Theme.padding
    padding: Theme.padding
    T.Overlay.modal: Rectangle { color: Theme.scrim }

    property bool _answered: false
    onOpened: { _answered = false; confirmButton.forceActiveFocus() }
    onClosed: if (!_answered) dismissed()

    background: Rectangle { radius: Theme.radius; color: Theme.surfaceRaised; border.color: Theme.line }

    contentItem: Column {
        Accessible.role: Accessible.AlertMessage
        Accessible.name: dialog.title
        spacing: Theme.padding
        Keys.onReturnPressed: confirmButton.clicked()
        Keys.onEnterPressed: confirmButton.clicked()
        Text {
            width: parent.width
            text: dialog.title
            wrapMode: Text.Wrap
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        // Side by side when both fit, else the confirming button under the other (long labels in
        // Russian); right-aligned either way.
        Grid {
            anchors.right: parent.right
            columns: dismissButton.implicitWidth + Theme.spacing + confirmButton.implicitWidth
                     <= parent.width ? 2 : 1
            spacing: Theme.spacing
            horizontalItemAlignment: Grid.AlignRight
            Button {
                id: dismissButton
                objectName: "dialogDismiss"
                text: dialog.dismissText
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: { dialog._answered = true; dialog.close(); dialog.dismissed() }
                Keys.onReturnPressed: clicked()
                contentItem: Text {
                    text: dismissButton.text
                    color: Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontBody
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitHeight: 42; implicitWidth: 96; radius: 10
                    color: dismissButton.down ? Theme.surface : "transparent"
                    border.width: dismissButton.visualFocus ? Theme.focusWidth : 1
                    border.color: dismissButton.visualFocus ? Theme.focus : Theme.line
                }
            }
            Button {
                id: confirmButton
                objectName: "dialogConfirm"
                text: dialog.confirmText
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: { dialog._answered = true; dialog.close(); dialog.confirmed() }
                Keys.onReturnPressed: clicked()
                contentItem: Text {
                    text: confirmButton.text
                    color: Theme.accentText
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontBody
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitHeight: 42; implicitWidth: 120; radius: 10
                    color: confirmButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                    border.width: confirmButton.visualFocus ? Theme.focusWidth : 0
                    border.color: Theme.focus
                }
            }
        }
    }
}
