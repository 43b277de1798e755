import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The country card: the chosen location (or the automatic exit location) with its flag, a second
// line saying which it is, "Change" and a chevron. Activating it opens the server sheet.
ItemDelegate {
    id: card
    objectName: "countryCard"
    height: 68
    leftPadding: 16
    rightPadding: 16
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: HomeScreen.cardName
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Item {
        FlagBox {
            id: flag
            anchors.verticalCenter: parent.verticalCenter
            visible: HomeScreen.cardFlag !== "none"
            code: HomeScreen.cardFlag
        }
        Column {
            anchors { left: flag.visible ? flag.right : parent.left; leftMargin: flag.visible ? 14 : 0
                      right: change.visible ? change.left : chevron.left; rightMargin: 8
                      verticalCenter: parent.verticalCenter }
            spacing: 2
            Text { width: parent.width; text: HomeScreen.cardTitle; color: Theme.text; elide: Text.ElideRight
                   font.family: Theme.fontFamily; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold }
            Text { width: parent.width; text: HomeScreen.cardSubtitle; color: Theme.mutedText; elide: Text.ElideRight
                   font.family: Theme.fontFamily; font.pixelSize: Theme.fontSmall }
        }
        Text {
            id: change
            anchors { right: chevron.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
            visible: HomeScreen.cardShowsLocation
            text: qsTr("Change", "@action:button card")
            color: Theme.focus
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSmall
        }
        Text { id: chevron; anchors { right: parent.right; verticalCenter: parent.verticalCenter }
               text: "›"; color: Theme.mutedText; font.family: Theme.symbolFamily; font.pixelSize: 24 }
    }
    background: Rectangle { radius: Theme.radius; color: card.down ? Theme.surfaceRaised : Theme.surface
                            border.width: card.visualFocus ? Theme.focusWidth : 1
                            border.color: card.visualFocus ? Theme.focus : Theme.line }
}
