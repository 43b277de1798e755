import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The menu: choose a country, the direct route for Russian addresses, report a problem, change
// the key. Closing it abandons a change-key flow that is still running.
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

    MenuRow {
        objectName: "menuCountry"
        text: qsTr("Choose country", "@action:button menu row")
        onClicked: { menu.close(); menu.chooseCountry() }
    }
    ItemDelegate {
        id: directRow
        objectName: "menuRuDirect"
        width: parent ? parent.width : 0
        implicitHeight: Theme.rowHeight
        leftPadding: Theme.padding
        rightPadding: Theme.padding
        focusPolicy: Qt.StrongFocus
        text: qsTr("Russian IP addresses go directly", "@option:check menu row")
        Accessible.role: Accessible.CheckBox
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: Shell.ruDirect
        onClicked: Shell.setRuDirect(!Shell.ruDirect)
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Item {
            Text {
                anchors { left: parent.left; right: toggle.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
                text: directRow.text
                color: Theme.text
                wrapMode: Text.Wrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
            }
            Rectangle {
                id: toggle
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                width: 46; height: 28; radius: 14
                color: Shell.ruDirect ? Theme.accent : Theme.line
                Rectangle {
                    width: 22; height: 22; radius: 11
                    y: 3
                    x: Shell.ruDirect ? parent.width - width - 3 : 3
                    color: Theme.text
                    Behavior on x { NumberAnimation { duration: Motion.ms(150) } }
                }
            }
        }
        background: Rectangle {
            color: directRow.down ? Theme.surfaceRaised : "transparent"
            border.width: directRow.visualFocus ? Theme.focusWidth : 0
            border.color: Theme.focus
            Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom
                                  leftMargin: Theme.padding }
                        height: 1; color: Theme.line }
        }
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
