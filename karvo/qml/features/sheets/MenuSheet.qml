import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The menu: choose a country, the direct route for Russian addresses, blocking the internet while
// the VPN is down, report a problem, change the key. Closing it abandons a change-key flow that is still running.
Sheet {
    id: menu
    objectName: "menuSheet"
    title: qsTr("Menu", "@title:window menu sheet")
    signal chooseCountry()

    onClosed: if (Shell.changeKey.step !== ChangeKeyFlow.Closed) Shell.changeKey.close()

    Connections {
        target: Shell.changeKey
        function onSucceeded() { menu.close() }
    }

    component MenuRow: ItemDelegate {
        id: row
        width: parent ? parent.width : 0
        implicitHeight: Theme.rowHeight
        leftPadding: Theme.padding
        rightPadding: Theme.padding
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Text {
            text: row.text
            color: Theme.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontBody
        }
        background: Rectangle {
            color: row.down ? Theme.surfaceRaised : "transparent"
            border.width: row.visualFocus ? Theme.focusWidth : 0
            border.color: Theme.focus
            Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom
                                  leftMargin: Theme.padding }
                        height: 1; color: Theme.line }
        }
    }

    // A preference row with its switch; `checked` follows the preference (the row does not
    // toggle itself), a click asks to flip it.
    component SwitchRow: ItemDelegate {
        id: switchRow
        width: parent ? parent.width : 0
        implicitHeight: Theme.rowHeight
        leftPadding: Theme.padding
        rightPadding: Theme.padding
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.CheckBox
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: checked
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Item {
            Text {
                anchors { left: parent.left; right: toggle.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
                text: switchRow.text
                color: Theme.text
                wrapMode: Text.Wrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
            }
            Rectangle {
                id: toggle
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                width: 46; height: 28; radius: 14
                color: switchRow.checked ? Theme.accent : Theme.line
                Rectangle {
                    width: 22; height: 22; radius: 11
                    y: 3
                    x: switchRow.checked ? parent.width - width - 3 : 3
                    color: Theme.text
                    Behavior on x { NumberAnimation { duration: Motion.ms(150) } }
                }
            }
        }
        background: Rectangle {
            color: switchRow.down ? Theme.surfaceRaised : "transparent"
            border.width: switchRow.visualFocus ? Theme.focusWidth : 0
            border.color: Theme.focus
            Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom
                                  leftMargin: Theme.padding }
                        height: 1; color: Theme.line }
        }
    }

    MenuRow {
        objectName: "menuCountry"
        text: qsTr("Choose country", "@action:button menu row")
        onClicked: { menu.close(); menu.chooseCountry() }
    }
    SwitchRow {
        objectName: "menuRuDirect"
        text: qsTr("Russian IP addresses go directly", "@option:check menu row")
        checked: Shell.ruDirect
        onClicked: Shell.setRuDirect(!Shell.ruDirect)
    }
    SwitchRow {
        objectName: "menuBlockOnDrop"
        text: qsTr("Block internet when the VPN drops", "@option:check menu row")
        checked: Shell.blockOnDrop
        onClicked: Shell.setBlockOnDrop(!Shell.blockOnDrop)
    }
    MenuRow {
        objectName: "menuReport"
        text: qsTr("Report a problem", "@action:button menu row")
        onClicked: { menu.close(); Router.go("/report") }
    }
    MenuRow {
        objectName: "menuChangeKey"
        text: qsTr("Change key", "@action:button menu row")
        onClicked: Shell.changeKey.start()
    }
}
