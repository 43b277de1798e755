import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The language switch: the active language's code with a down-arrow; it opens a menu of the two
// languages, the active one checked. Choosing one stores it and every screen switches at once.
Item {
    id: root
    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight
    readonly property bool open: menu.visible

    function ownName(code) { return code === "ru" ? "Русский" : "English" }
    function openMenu() { menu.open() }

    ToolButton {
        id: button
        objectName: "languageSwitch"
        focusPolicy: Qt.StrongFocus
        implicitHeight: 36
        leftPadding: 12
        rightPadding: 12
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: qsTr("Language", "@label:listbox") + ": " + root.ownName(Shell.language)
        onClicked: menu.visible ? menu.close() : menu.open()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Text {
            text: Shell.language.toUpperCase() + "  ▾"
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSmall
            font.weight: Font.DemiBold
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: height / 2
            color: button.down || menu.visible ? Theme.surfaceRaised : Theme.surface
            border.width: button.visualFocus ? Theme.focusWidth : 1
            border.color: button.visualFocus ? Theme.focus : Theme.line
        }
    }

    Menu {
        id: menu
        objectName: "languageMenu"
        y: button.height + 4
        padding: 4
        background: Rectangle {
            implicitWidth: 180
            radius: 10
            color: Theme.surfaceRaised
            border.color: Theme.line
        }
        Repeater {
            model: ["ru", "en"]
            delegate: MenuItem {
                required property string modelData
                text: root.ownName(modelData)
                checkable: true
                checked: Shell.language === modelData
                Accessible.role: Accessible.MenuItem
                Accessible.name: text
                Accessible.checked: checked
                onTriggered: Shell.setLanguage(modelData)
                contentItem: Row {
                    spacing: 10
                    Text {
                        width: 16
                        text: parent.parent.checked ? "✓" : ""
                        color: Theme.accent
                        font.family: Theme.symbolFamily
                        font.pixelSize: Theme.fontBody
                    }
                    Text {
                        text: parent.parent.text
                        color: Theme.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontBody
                    }
                }
                background: Rectangle {
                    implicitHeight: 40
                    radius: 8
                    color: parent.highlighted ? Theme.surface : "transparent"
                    border.width: parent.visualFocus ? Theme.focusWidth : 0
                    border.color: Theme.focus
                }
            }
        }
    }
}
