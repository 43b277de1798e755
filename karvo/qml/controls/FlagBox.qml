import QtQuick
import Karvo

// A country's flag for a two-letter code (upper case, as the view state gives it), or the "◎"
// box for anything else.
Rectangle {
    id: root
    property string code: ""
    implicitWidth: 32
    implicitHeight: 24
    radius: 4
    color: Theme.surfaceRaised
    clip: true
    Accessible.ignored: true

    Image {
        id: flag
        anchors.fill: parent
        visible: root.code.length === 2 && status === Image.Ready
        source: root.code.length === 2 ? "qrc:/assets/flags/" + root.code.toLowerCase() + ".svg" : ""
        sourceSize.width: width * 2
        sourceSize.height: height * 2
        fillMode: Image.PreserveAspectCrop
        smooth: true
    }
    Text {
        anchors.centerIn: parent
        visible: flag.status !== Image.Ready
        text: "◎"
        color: Theme.mutedText
        font.family: Theme.symbolFamily
        font.pixelSize: 16
    }
}
