import QtQuick
import QtQuick.Controls.Basic
import Karvo

// Shown before first use: what the service processes, the privacy policy, and the agreement
// that lets start-up move on.
Item {
    id: screen
    objectName: "consentScreen"

    Component.onCompleted: if (Shell.harnessOverlay === "languageMenu") language.openMenu()

    LanguageSwitch {
        id: language
        anchors { left: parent.left; top: parent.top; margins: 16 }
        z: 1
    }

    Flickable {
        id: flick
        anchors { left: parent.left; right: parent.right; top: language.bottom; bottom: agree.top
                  bottomMargin: 12 }
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: Theme.padding + 4
            width: flick.width - 2 * x
            spacing: 14
            topPadding: 24

            Wordmark { anchors.horizontalCenter: parent.horizontalCenter; size: 30 }
            Item { width: 1; height: 6 }
            Text {
                width: parent.width
                text: qsTr("Before you connect", "@title:window consent")
                color: Theme.text
                wrapMode: Text.Wrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                width: parent.width
                text: qsTr("KARVO encrypts your device’s traffic and sends it through our servers. To run the service we process:", "@info consent introduction")
                color: Theme.text
                wrapMode: Text.Wrap
                lineHeight: 1.15
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: [
                    qsTr("Your access key and a random ID of this device — to check your subscription and count devices.", "@item:inlistbox consent bullet"),
                    qsTr("Traffic volume and subscription dates — for limits and renewal.", "@item:inlistbox consent bullet"),
                    qsTr("Your IP address — our server sees it while you are connected; we don’t store it.", "@item:inlistbox consent bullet")
                ]
                delegate: Row {
                    required property string modelData
                    width: column.width
                    spacing: 10
                    Rectangle { width: 6; height: 6; radius: 3; color: Theme.accent; y: 8 }
                    Text {
                        width: parent.width - 16
                        text: modelData
                        color: Theme.text
                        wrapMode: Text.Wrap
                        lineHeight: 1.15
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontBody
                        Accessible.role: Accessible.ListItem
                        Accessible.name: text
                    }
                }
            }
            Text {
                width: parent.width
                text: qsTr("We don’t record which sites you visit, and we never sell or share your data.", "@info consent closing")
                color: Theme.mutedText
                wrapMode: Text.Wrap
                lineHeight: 1.15
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: privacy
                objectName: "privacyLink"
                visible: Shell.privacyUrl.toString() !== ""
                text: qsTr("Privacy policy", "@action:button link")
                color: activeFocus ? Theme.focus : Theme.accent
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
                font.underline: true
                activeFocusOnTab: true
                Accessible.role: Accessible.Link
                Accessible.name: text
                Accessible.onPressAction: Shell.openPrivacyPolicy()
                Keys.onReturnPressed: Shell.openPrivacyPolicy()
                Keys.onEnterPressed: Shell.openPrivacyPolicy()
                Keys.onSpacePressed: Shell.openPrivacyPolicy()
                TapHandler { onTapped: Shell.openPrivacyPolicy() }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }
    }

    PrimaryButton {
        id: agree
        objectName: "agreeButton"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.padding }
        text: qsTr("Agree and continue", "@action:button consent")
        focus: true
        onClicked: Shell.acceptConsent()
    }
}
