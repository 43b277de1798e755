import QtQuick
import Karvo

// The contact line: its words, the messenger's mark and the support account's handle; the
// handle opens the support chat.
Row {
    id: root
    property string words: ""
    property string handle: ""
    signal open()
    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: words + " " + handle
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: root.words
        color: Theme.mutedText
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSmall
        Accessible.ignored: true
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: "✈"
        color: Theme.focus
        font.family: Theme.symbolFamily
        font.pixelSize: Theme.fontSmall
        Accessible.ignored: true
    }
    LinkText {
        anchors.verticalCenter: parent.verticalCenter
        text: root.handle
        onActivated: root.open()
    }
}
