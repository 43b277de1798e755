import QtQuick
import Karvo

// The application's root: the background and the product wordmark. The screens replace the
// content once they exist.
Item {
    id: root
    width: 390
    height: 720

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.backgroundTop }
            GradientStop { position: 1.0; color: Theme.background }
        }
    }

    Text {
        id: wordmark
        objectName: "wordmark"
        anchors.centerIn: parent
        text: "KARVO"
        color: Theme.text
        font.family: Theme.fontFamily
        font.pixelSize: 44
        font.weight: Font.Bold
        font.letterSpacing: 10
    }

    Rectangle {
        anchors.top: wordmark.bottom
        anchors.topMargin: 14
        anchors.horizontalCenter: parent.horizontalCenter
        width: 48
        height: 3
        radius: 1.5
        color: Theme.accent
    }
}
