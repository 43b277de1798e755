import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The server list: the automatic row, then every location with favourites first. Tapping a row
// selects it and closes the sheet when the selection completes; the star toggles a favourite.
Sheet {
    id: sheet
    objectName: "serverSheet"
    title: qsTr("Choose country", "@title:window server sheet")

    Connections {
        target: Shell
        function onLocationSelected() { if (sheet.opened) sheet.close() }
    }

    component SelectedMark: Text {
        text: qsTr("Selected", "@info:status server row")
        color: Theme.accent
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSmall
        font.weight: Font.DemiBold
    }

    component RowBackground: Rectangle {
        property Item row
        color: row && row.down ? Theme.surfaceRaised : "transparent"
        border.width: row && row.visualFocus ? Theme.focusWidth : 0
        border.color: Theme.focus
        Rectangle { anchors { left: parent.left; right: parent.right; bottom: parent.bottom
                              leftMargin: Theme.padding }
                    height: 1; color: Theme.line }
    }

    ItemDelegate {
        id: autoRow
        objectName: "serverAuto"
        width: parent ? parent.width : 0
        implicitHeight: Theme.rowHeight + 8
        leftPadding: Theme.padding
        rightPadding: Theme.padding
        focusPolicy: Qt.StrongFocus
        readonly property string subtitle: Shell.servers.autoTitle !== ""
            ? qsTr("Chosen automatically: ", "@info server row") + Shell.servers.autoTitle
            : qsTr("Automatic server selection", "@info server row")
        text: qsTr("Best server", "@item server row")
        Accessible.role: Accessible.RadioButton
        Accessible.name: text + ", " + subtitle
        Accessible.checkable: true
        Accessible.checked: Shell.servers.autoSelected
        onClicked: Shell.selectLocation("auto")
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Item {
            FlagBox { id: autoFlag; code: Shell.servers.autoFlag; anchors.verticalCenter: parent.verticalCenter }
            Column {
                anchors { left: autoFlag.right; leftMargin: 14; right: autoMark.left; rightMargin: 8
                          verticalCenter: parent.verticalCenter }
                spacing: 2
                Text { width: parent.width; text: autoRow.text; color: Theme.text; elide: Text.ElideRight
                       font.family: Theme.fontFamily; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold }
                Text { width: parent.width; text: autoRow.subtitle; color: Theme.mutedText; elide: Text.ElideRight
                       font.family: Theme.fontFamily; font.pixelSize: Theme.fontSmall }
            }
            SelectedMark { id: autoMark; visible: Shell.servers.autoSelected
                           anchors { right: parent.right; verticalCenter: parent.verticalCenter } }
        }
        background: RowBackground { row: autoRow }
    }

    Repeater {
        model: Shell.servers.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "server_" + modelData.id
            width: parent ? parent.width : 0
            implicitHeight: Theme.rowHeight
            leftPadding: Theme.padding
            rightPadding: 8
            focusPolicy: Qt.StrongFocus
            text: modelData.title
            Accessible.role: Accessible.RadioButton
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: modelData.selected
            onClicked: Shell.selectLocation(modelData.tag)
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            contentItem: Item {
                FlagBox { id: flag; code: row.modelData.flag; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    anchors { left: flag.right; leftMargin: 14; right: mark.left; rightMargin: 8
                              verticalCenter: parent.verticalCenter }
                    text: row.text
                    color: Theme.text
                    elide: Text.ElideRight
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontBody
                }
                SelectedMark { id: mark; visible: row.modelData.selected
                               anchors { right: star.left; rightMargin: 4; verticalCenter: parent.verticalCenter } }
                ToolButton {
                    id: star
                    objectName: "star_" + row.modelData.id
                    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                    width: 44; height: 44
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: (row.modelData.favorite
                        ? qsTr("Remove from favorites", "@action:button star")
                        : qsTr("Add to favorites", "@action:button star")) + ": " + row.modelData.title
                    onClicked: Shell.toggleFavorite(row.modelData.id)
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    contentItem: Text {
                        text: row.modelData.favorite ? "★" : "☆"
                        color: row.modelData.favorite ? "#ffd166" : Theme.mutedText
                        font.family: Theme.symbolFamily
                        font.pixelSize: 22
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 22
                        color: "transparent"
                        border.width: star.visualFocus ? Theme.focusWidth : 0
                        border.color: Theme.focus
                    }
                }
            }
            background: RowBackground { row: row }
        }
    }
}
