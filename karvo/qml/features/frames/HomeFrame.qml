import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The frame of the home screen ("/"): the menu button and the country card that open the two
// sheets. The connection controls are built on top of this frame.
Item {
    id: home
    objectName: "homeFrame"
    signal openMenu()
    signal openServers()

    readonly property var selectedRow: {
        const rows = Shell.servers.rows
        for (let i = 0; i < rows.length; ++i) if (rows[i].selected) return rows[i]
        return null
    }

    ToolButton {
        id: menuButton
        objectName: "menuButton"
        anchors { right: parent.right; top: parent.top; margins: 12; topMargin: 14 }
        width: 44; height: 44
        focus: true
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Menu", "@action:button home")
        onClicked: home.openMenu()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Text { text: "☰"; color: Theme.text; font.family: Theme.symbolFamily
                            font.pixelSize: 22; horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter }
        background: Rectangle { radius: 22; color: menuButton.down ? Theme.surfaceRaised : "transparent"
                                border.width: menuButton.visualFocus ? Theme.focusWidth : 0
                                border.color: Theme.focus }
    }

    Wordmark {
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 90 }
        size: 30
    }

    ItemDelegate {
        id: card
        objectName: "countryCard"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.padding }
        height: 68
        leftPadding: 16
        rightPadding: 16
        focusPolicy: Qt.StrongFocus
        text: home.selectedRow ? home.selectedRow.title : qsTr("Best server", "@item server row")
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Choose country", "@title:window server sheet") + ": " + text
        onClicked: home.openServers()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Item {
            FlagBox { id: cardFlag; code: home.selectedRow ? home.selectedRow.flag : Shell.servers.autoFlag
                      anchors.verticalCenter: parent.verticalCenter }
            Text { anchors { left: cardFlag.right; leftMargin: 14; right: chevron.left; verticalCenter: parent.verticalCenter }
                   text: card.text; color: Theme.text; elide: Text.ElideRight
                   font.family: Theme.fontFamily; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold }
            Text { id: chevron; anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                   text: "›"; color: Theme.mutedText; font.family: Theme.symbolFamily; font.pixelSize: 24 }
        }
        background: Rectangle { radius: Theme.radius; color: card.down ? Theme.surfaceRaised : Theme.surface
                                border.width: card.visualFocus ? Theme.focusWidth : 1
                                border.color: card.visualFocus ? Theme.focus : Theme.line }
    }
}
