import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The update-available row under the country card: an update mark, the flow's status and its
// button; a thin progress bar while downloading. One accessible element.
Item {
    id: root
    objectName: "updateRow"
    implicitHeight: 46
    Accessible.role: HomeScreen.updateActionable ? Accessible.Button : Accessible.StaticText
    Accessible.name: HomeScreen.updateRowName
    Accessible.onPressAction: HomeScreen.installUpdate()

    Text {
        id: mark
        anchors { left: parent.left; verticalCenter: parent.verticalCenter }
        text: "⟳"
        color: Theme.accent
        font.family: Theme.symbolFamily
        font.pixelSize: 18
        Accessible.ignored: true
    }
    Text {
        anchors { left: mark.right; leftMargin: 10; right: action.left; rightMargin: 10
                  verticalCenter: parent.verticalCenter }
        text: HomeScreen.updateStatus
        color: Theme.text
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSmall
        Accessible.ignored: true
    }
    Button {
        id: action
        objectName: "updateRowButton"
        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
        visible: HomeScreen.updateButton !== ""
        width: visible ? implicitWidth : 0
        height: 34
        leftPadding: 14
        rightPadding: 14
        enabled: HomeScreen.updateActionable
        text: HomeScreen.updateButton
        focusPolicy: Qt.StrongFocus
        Accessible.ignored: true
        onClicked: HomeScreen.installUpdate()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Text { text: action.text; color: Theme.accentText; font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSmall; font.weight: Font.DemiBold
                            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
        background: Rectangle { radius: 10; color: Theme.accent
                                border.width: action.visualFocus ? Theme.focusWidth : 0; border.color: Theme.focus }
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        visible: HomeScreen.updateDownloading
        height: 3
        radius: 1.5
        color: Theme.line
        Rectangle { width: parent.width * HomeScreen.updateProgress; height: parent.height; radius: 1.5; color: Theme.accent }
    }
}
