import QtQuick
import Karvo

// A text that acts as a link: Return, Enter and Space activate it as well as a click; the focus
// ring shows when it has keyboard focus.
Text {
    id: root
    signal activated()
    color: Theme.focus
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSmall
    font.underline: activeFocus || mouse.containsMouse
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: activated()
    Keys.onReturnPressed: activated()
    Keys.onEnterPressed: activated()
    Keys.onSpacePressed: activated()
    MouseArea {
        id: mouse
        anchors.fill: parent
        anchors.margins: -6
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.activated()
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: 4
        color: "transparent"
        visible: root.activeFocus
        border.width: Theme.focusWidth
        border.color: Theme.focus
    }
}
