import QtQuick
import Karvo

// The product wordmark with its accent bar.
Item {
    id: root
    implicitWidth: word.implicitWidth
    implicitHeight: word.implicitHeight + bar.anchors.topMargin + bar.height
    property int size: Theme.fontWordmark
    Accessible.role: Accessible.StaticText
    Accessible.name: "KARVO"

    Text {
        id: word
        objectName: "wordmark"
        anchors.horizontalCenter: parent.horizontalCenter
        text: "KARVO"
        color: Theme.text
        font.family: Theme.fontFamily
        font.pixelSize: root.size
        font.weight: Font.Bold
        font.letterSpacing: root.size * 0.22
    }
    Rectangle {
        id: bar
        anchors.top: word.bottom
        anchors.topMargin: root.size * 0.3
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.size * 1.1
        height: 3
        radius: 1.5
        color: Theme.accent
    }
}
