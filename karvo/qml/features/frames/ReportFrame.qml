import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The report screen ("/report"): an optional comment, what the report carries, and one sending
// with its outcome. Opening it starts a fresh sending; leaving it drops the sending and the
// comment. Back goes home.
Item {
    id: screen
    objectName: "reportFrame"
    Keys.onEscapePressed: ReportScreen.back()
    Component.onCompleted: ReportScreen.open()
    Component.onDestruction: ReportScreen.close()

    readonly property real sideMargin: width > 360 ? 25 : 20

    Flickable {
        id: flick
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 390)
        height: parent.height
        contentHeight: page.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: page
            x: screen.sideMargin
            y: 14
            width: flick.width - 2 * screen.sideMargin
            spacing: 14

            Row {
                spacing: 6
                ToolButton {
                    id: back
                    objectName: "reportBack"
                    width: 44; height: 44
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("Back", "@action:button")
                    ToolTip.visible: hovered
                    ToolTip.text: Accessible.name
                    onClicked: ReportScreen.back()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    contentItem: Text { text: "←"; color: Theme.text; font.family: Theme.symbolFamily
                                        font.pixelSize: 22; horizontalAlignment: Text.AlignHCenter
                                        verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { radius: 22; color: back.down ? Theme.surfaceRaised : "transparent"
                                            border.width: back.visualFocus ? Theme.focusWidth : 0
                                            border.color: Theme.focus }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Report a problem", "@title:window report")
                    color: Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Bold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }

            Text {
                width: parent.width
                text: qsTr("Describe the problem in your own words or just tap “Send”. We attach a technical error report automatically, with no personal data.", "@info")
                color: Theme.mutedText
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSmall + 1
                lineHeight: 1.1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Column {
                width: parent.width
                spacing: 6
                Item {
                    width: parent.width
                    height: fieldLabel.implicitHeight
                    Text {
                        id: fieldLabel
                        text: qsTr("Details · optional", "@label:textbox")
                        color: Theme.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSmall
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "reportCounter"
                        anchors.right: parent.right
                        text: ReportScreen.counter
                        color: Theme.mutedText
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSmall
                        Accessible.ignored: true
                    }
                }
                ScrollView {
                    id: fieldScroll
                    width: parent.width
                    // 3 to 6 visible lines.
                    readonly property real lineHeight: comment.font.pixelSize * 1.35
                    height: Math.max(3, Math.min(6, comment.lineCount)) * lineHeight + comment.topPadding + comment.bottomPadding
                    TextArea {
                        id: comment
                        objectName: "reportComment"
                        focus: true
                        text: ReportScreen.comment
                        enabled: ReportScreen.fieldEnabled
                        wrapMode: TextEdit.Wrap
                        placeholderText: qsTr("Tell us what happened", "@info:placeholder")
                        placeholderTextColor: Theme.mutedText
                        color: Theme.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontBody
                        inputMethodHints: Qt.ImhMultiLine
                        Accessible.role: Accessible.EditableText
                        Accessible.name: qsTr("Details · optional", "@label:textbox")
                        // Tab moves on, as in every other field; the comment is one paragraph.
                        KeyNavigation.priority: KeyNavigation.BeforeItem
                        KeyNavigation.tab: disclosure.header
                        onTextChanged: {
                            if (text.length > ReportScreen.maxComment) {
                                const cursor = cursorPosition
                                text = text.substring(0, ReportScreen.maxComment)
                                cursorPosition = Math.min(cursor, text.length)
                            }
                            if (text !== ReportScreen.comment) ReportScreen.setComment(text)
                        }
                        background: Rectangle {
                            radius: Theme.radius
                            color: Theme.surface
                            opacity: comment.enabled ? 1 : 0.6
                            border.width: comment.activeFocus ? Theme.focusWidth : 1
                            border.color: comment.activeFocus ? Theme.focus : Theme.line
                        }
                    }
                }
            }

            Disclosure {
                id: disclosure
                width: parent.width
                expanded: ReportScreen.expanded
                onToggle: ReportScreen.toggleDisclosure()
            }

            Text {
                objectName: "reportNote"
                width: parent.width
                visible: text !== ""
                text: ReportScreen.note
                color: ReportScreen.state === ReportScreen.Failed ? Theme.danger : Theme.accent
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontBody
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            PrimaryButton {
                id: send
                objectName: "report-send"
                width: parent.width
                visible: ReportScreen.state !== ReportScreen.Sent
                text: ReportScreen.state === ReportScreen.Sending ? qsTr("Sending…", "@info:status")
                                                                   : qsTr("Send", "@action:button")
                onClicked: {
                    if (ReportScreen.state === ReportScreen.Sending) return
                    send.forceActiveFocus()
                    ReportScreen.send()
                }
                BusyIndicator {
                    anchors { left: parent.left; leftMargin: 14; verticalCenter: parent.verticalCenter }
                    width: 26; height: 26
                    visible: ReportScreen.state === ReportScreen.Sending
                    running: visible
                }
            }
        }
    }
}
