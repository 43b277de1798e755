import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The frame of the report screen ("/report"): its title and the way back home. The report form
// itself is built on top of this frame.
Item {
    objectName: "reportFrame"
    Keys.onEscapePressed: Router.go("/")
    Text {
        anchors { left: parent.left; top: parent.top; margins: Theme.padding; topMargin: 26 }
        text: qsTr("Report a problem", "@title:window report")
        color: Theme.text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontTitle
        font.weight: Font.Bold
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    ToolButton {
        id: back
        objectName: "reportClose"
        anchors { right: parent.right; top: parent.top; margins: 12; topMargin: 16 }
        width: 44; height: 44
        focus: true
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Close", "@action:button")
        onClicked: Router.go("/")
        Keys.onReturnPressed: clicked()
        contentItem: Text { text: "×"; color: Theme.mutedText; font.family: Theme.symbolFamily
                            font.pixelSize: 26; horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter }
        background: Rectangle { radius: 22; color: "transparent"
                                border.width: back.visualFocus ? Theme.focusWidth : 0
                                border.color: Theme.focus }
    }
}
