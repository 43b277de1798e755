import QtQuick
import QtQuick.Controls.Basic
import Karvo

// What is under the ball: the label (the spoken status as its accessible name), the detail line,
// the note that connections are blocked while the VPN is down, and the help block with its contact line, update button or renew button.
Column {
    id: root
    spacing: 8

    Text {
        objectName: "homeLabel"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: HomeScreen.label
        color: HomeScreen.issue === HomeScreen.NoIssue || HomeScreen.pending !== HomeScreen.NoPending
               || (HomeScreen.issue === HomeScreen.Expired && !HomeScreen.expiredShown)
               ? Theme.text : "#ffb86b"
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.weight: Font.DemiBold
        wrapMode: Text.WordWrap
        // The live status for assistive technology.
        Accessible.role: Accessible.StaticText
        Accessible.name: HomeScreen.spoken
    }
    Text {
        objectName: "homeDetail"
        width: parent.width
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        text: HomeScreen.detail
        color: Theme.mutedText
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSmall + 1
        elide: Text.ElideRight
        Accessible.ignored: true
    }
    Text {
        objectName: "homeBlockNote"
        width: parent.width
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        text: HomeScreen.blockNote
        color: Theme.text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSmall + 1
        font.weight: Font.DemiBold
        wrapMode: Text.WordWrap
        Accessible.ignored: true
    }
    Text {
        objectName: "homeHelp"
        width: parent.width
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        text: HomeScreen.help
        color: Theme.mutedText
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSmall + 1
        lineHeight: 1.15
        wrapMode: Text.WordWrap
        Accessible.ignored: true
    }
    ContactLine {
        anchors.horizontalCenter: parent.horizontalCenter
        visible: HomeScreen.contact !== ""
        words: HomeScreen.contact
        handle: HomeScreen.supportHandle
        onOpen: HomeScreen.openSupport()
    }
    Button {
        id: updateButton
        objectName: "homeUpdateButton"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: HomeScreen.showUpdateButton
        enabled: HomeScreen.updateActionable
        text: HomeScreen.updateButton !== "" ? HomeScreen.updateButton : HomeScreen.updateStatus
        height: 42
        leftPadding: 22
        rightPadding: 22
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        onClicked: HomeScreen.installUpdate()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: Text { text: updateButton.text; color: updateButton.enabled ? Theme.accent : Theme.mutedText
                            font.family: Theme.fontFamily; font.pixelSize: Theme.fontBody; font.weight: Font.DemiBold
                            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
        background: Rectangle { radius: Theme.radius; color: "transparent"
                                border.width: updateButton.visualFocus ? Theme.focusWidth : 1
                                border.color: updateButton.visualFocus ? Theme.focus : Theme.accent }
    }
    PrimaryButton {
        objectName: "homeRenew"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: HomeScreen.showRenew
        leftPadding: 26
        rightPadding: 26
        text: qsTr("Renew in Telegram", "@action:button")
        onClicked: HomeScreen.openSupport()
    }
}
