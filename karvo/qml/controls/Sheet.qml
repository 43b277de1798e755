import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Karvo

// The frame both sheets share: a panel sliding up from the bottom edge, at most 90 % of the
// window's height, with the title at top left, a close control at top right and the content
// below, scrolling when it does not fit. Escape or a click outside closes it.
Popup {
    id: sheet
    property string title: ""
    default property alias content: column.data

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? parent.width : 0
    height: Math.min(implicitHeight, (parent ? parent.height : 0) * Theme.sheetMaxShare)
    x: 0
    // 0 hidden below the edge, 1 fully up; animated so that y stays bound to the height.
    property real shown: 1
    y: parent ? parent.height - height * shown : 0
    padding: 0

    T.Overlay.modal: Rectangle { color: Theme.scrim }

    enter: Transition {
        NumberAnimation { property: "shown"; from: 0; to: 1
                          duration: Motion.ms(260); easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "shown"; from: 1; to: 0
                          duration: Motion.ms(200); easing.type: Easing.InCubic }
    }

    background: Rectangle {
        color: Theme.surface
        radius: 22
        Rectangle { // squares the bottom corners
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: parent.radius
            color: parent.color
        }
    }

    contentItem: Item {
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.title
        implicitHeight: header.height + flick.contentHeight + Theme.padding
        Item {
            id: header
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: 64
            Text {
                anchors { left: parent.left; leftMargin: Theme.padding; verticalCenter: parent.verticalCenter }
                text: sheet.title
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                id: closeButton
                objectName: "sheetClose"
                anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                width: 40; height: 40
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Close", "@action:button")
                onClicked: sheet.close()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                contentItem: Text {
                    text: "×"
                    color: Theme.mutedText
                    font.family: Theme.symbolFamily
                    font.pixelSize: 26
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 20
                    color: closeButton.down ? Theme.surfaceRaised : "transparent"
                    border.width: closeButton.visualFocus ? Theme.focusWidth : 0
                    border.color: Theme.focus
                }
            }
        }
        Flickable {
            id: flick
            anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: parent.bottom }
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: column
                width: flick.width
            }
        }
    }
}
