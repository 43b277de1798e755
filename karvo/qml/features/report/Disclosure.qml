import QtQuick
import QtQuick.Controls.Basic
import Karvo

// "What will be sent": a bordered box whose header toggles it open; open, it lists what the report
// carries and what it leaves out.
Rectangle {
    id: root
    property bool expanded: false
    signal toggle()
    property alias header: header
    implicitHeight: box.implicitHeight + 2
    radius: Theme.radius
    color: "transparent"
    border.width: 1
    border.color: Theme.line

    Column {
        id: box
        x: 1; y: 1
        width: parent.width - 2

        ItemDelegate {
            id: header
            objectName: "report-disclosure"
            width: parent.width
            height: 50
            leftPadding: 16
            rightPadding: 16
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("What will be sent", "@title:group")
            Accessible.checkable: true
            Accessible.checked: root.expanded
            onClicked: root.toggle()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            contentItem: Item {
                Text { anchors { left: parent.left; verticalCenter: parent.verticalCenter }
                       text: header.Accessible.name; color: Theme.text
                       font.family: Theme.fontFamily; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold }
                Text { anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                       text: root.expanded ? "⌃" : "⌄"; color: Theme.mutedText
                       font.family: Theme.symbolFamily; font.pixelSize: 18 }
            }
            background: Rectangle { radius: Theme.radius; color: header.down ? Theme.surfaceRaised : "transparent"
                                    border.width: header.visualFocus ? Theme.focusWidth : 0
                                    border.color: Theme.focus }
        }
        Column {
            visible: root.expanded
            width: parent.width
            leftPadding: 16
            rightPadding: 16
            bottomPadding: 14
            spacing: 6
            Repeater {
                model: [
                    qsTr("App version, platform, device model and OS version", "@item:inlistbox"),
                    qsTr("Network type (Wi‑Fi or mobile) and carrier name", "@item:inlistbox"),
                    qsTr("VPN state, chosen country, the Russian-addresses switch, Android VPN settings, server list version", "@item:inlistbox"),
                    qsTr("The app’s event log for the last 30 minutes: connections, errors, server answers", "@item:inlistbox"),
                    qsTr("Warnings and errors from the VPN engine for the same period", "@item:inlistbox")
                ]
                delegate: Text {
                    width: box.width - 32
                    text: "•  " + modelData
                    color: Theme.text
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSmall
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData
                }
            }
            Text {
                width: box.width - 32
                topPadding: 4
                text: qsTr("Not included in the report: your key, device ID, passwords, the server list itself, the sites and apps you used — their addresses are replaced before sending.", "@info")
                color: Theme.mutedText
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSmall
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
