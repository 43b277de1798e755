import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The key screen ("/key"): the key field, its check and its errors, the replacing note with
// "Keep current key", the contact line, the main button and the orb that is handed to the home
// screen once the key is accepted. Everything it shows comes from KeyScreen.
Item {
    id: screen
    objectName: "keyFrame"

    readonly property bool accepted: KeyScreen.phase === KeyScreen.Accepted
    readonly property bool handingOver: Shell.entry.phase === EntryNotifier.Dropping
                                        || Shell.entry.phase === EntryNotifier.Revealing

    Component.onCompleted: Qt.callLater(KeyScreen.shown)
    Component.onDestruction: KeyScreen.hidden()

    Connections {
        target: KeyScreen
        function onAccepted() {
            field.focus = false
            screen.forceActiveFocus()
            orb.grow()
        }
    }

    LanguageSwitch { id: language; anchors { left: parent.left; top: parent.top; margins: 16 } }

    Item {
        id: content
        anchors.fill: parent
        opacity: screen.handingOver ? 0 : 1
        Behavior on opacity { NumberAnimation { duration: Motion.ms(300) } }

        Wordmark {
            id: wordmark
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 64 }
            size: 30
        }
        KeyOrb {
            id: orb
            objectName: "keyOrb"
            anchors { horizontalCenter: parent.horizontalCenter; top: wordmark.bottom; topMargin: -30 }
            phase: KeyScreen.phase
            visible: !screen.handingOver
            onGrown: Qt.callLater(function() {
                KeyScreen.handOver(orb.mapToItem(null, 0, 0, orb.width, orb.height), Motion.on)
            })
        }

        Column {
            id: form
            anchors { left: parent.left; right: parent.right; top: orb.bottom; topMargin: -36
                      leftMargin: 28; rightMargin: 28 }
            spacing: 12

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Sign in with a key", "@title")
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            // The spoken announcement of an accepted key.
            Item {
                objectName: "keyAccepted"
                width: 1; height: 1
                visible: screen.accepted
                Accessible.role: Accessible.AlertMessage
                Accessible.name: KeyScreen.buttonLabel
            }

            TextField {
                id: field
                objectName: "keyField"
                width: parent.width
                height: 50
                focus: true
                text: KeyScreen.text
                echoMode: TextInput.Password
                passwordCharacter: "•"
                maximumLength: KeyScreen.maxLength
                readOnly: screen.accepted
                selectByMouse: !screen.accepted
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                placeholderText: qsTr("Paste your key", "@info:placeholder")
                placeholderTextColor: Theme.mutedText
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
                leftPadding: 16
                rightPadding: 16
                Accessible.role: Accessible.EditableText
                Accessible.name: qsTr("Paste your key", "@info:placeholder")
                Accessible.passwordEdit: true
                onTextEdited: KeyScreen.edit(text)
                // The keyboard's go action: also while a check runs.
                Keys.onReturnPressed: if (!readOnly) KeyScreen.submit()
                Keys.onEnterPressed: if (!readOnly) KeyScreen.submit()
                background: Rectangle {
                    radius: Theme.radius
                    color: Theme.surface
                    border.width: field.activeFocus || KeyScreen.error === KeyScreen.Invalid ? Theme.focusWidth : 1
                    border.color: KeyScreen.error === KeyScreen.Invalid ? Theme.danger
                                  : field.activeFocus ? Theme.focus : Theme.line
                }
            }

            Text {
                objectName: "keyError"
                width: parent.width
                visible: text !== ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: KeyScreen.errorText
                color: Theme.danger
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSmall + 1
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Text {
                objectName: "keyReplacing"
                width: parent.width
                visible: KeyScreen.replacing
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: qsTr("This key replaces your current one. Tap Connect to accept it.", "@info")
                color: Theme.mutedText
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSmall
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ContactLine {
                objectName: "keyContact"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: KeyScreen.contact !== ""
                words: KeyScreen.contact
                handle: KeyScreen.supportHandle
                onOpen: KeyScreen.openSupport()
            }

            PrimaryButton {
                id: connectButton
                objectName: "keyConnect"
                width: parent.width
                text: KeyScreen.buttonLabel
                enabled: KeyScreen.buttonEnabled
                opacity: enabled ? 1 : 0.72
                onClicked: KeyScreen.submit()
            }

            Button {
                id: keep
                objectName: "keyKeep"
                width: parent.width
                height: 44
                visible: KeyScreen.canKeep
                text: qsTr("Keep current key", "@action:button")
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: KeyScreen.keepCurrent()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                contentItem: Text { text: keep.text; color: Theme.text; font.family: Theme.fontFamily
                                    font.pixelSize: Theme.fontBody; horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter }
                background: Rectangle { radius: Theme.radius; color: keep.down ? Theme.surfaceRaised : "transparent"
                                        border.width: keep.visualFocus ? Theme.focusWidth : 1
                                        border.color: keep.visualFocus ? Theme.focus : Theme.line }
            }

            LinkText {
                objectName: "keySupport"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: KeyScreen.showSupport && !screen.accepted
                text: qsTr("Get a key in Telegram", "@action:button")
                font.pixelSize: Theme.fontBody
                onActivated: KeyScreen.openSupport()
            }
        }

        LinkText {
            objectName: "keyTerms"
            anchors { right: parent.right; bottom: parent.bottom; margins: 18 }
            text: qsTr("Terms of use", "@action:button")
            color: Theme.mutedText
            onActivated: KeyScreen.openTerms()
        }
    }
}
