import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The main action of a screen: Enter, Return and Space press it; the focus ring shows when it
// has keyboard focus.
Button {
    id: control
    implicitHeight: Theme.buttonHeight
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontBody
    font.weight: Font.DemiBold
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.accentText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: Theme.radius
        color: control.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
        border.width: control.visualFocus ? Theme.focusWidth : 0
        border.color: Theme.focus
    }
}
