import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The home screen ("/"): the menu button, the ball in its circle, the status under it, the session
// row, the country card and the update row. Everything it shows comes from HomeScreen; the
// screen ignores input until the entry animation is idle and start-up is ready.
Item {
    id: home
    objectName: "homeFrame"
    signal openMenu()
    signal openServers()

    readonly property int entryPhase: Shell.entry.phase
    readonly property bool startupReady: Shell.startupPhase === StartupNotifier.Ready
    // Reveal: the circle's scale and the opacity of the header and of the details.
    property real circleScale: 1
    property real headerOpacity: 1
    property real detailsOpacity: entryPhase === EntryNotifier.Idle && !startupReady ? 0 : 1
    property bool revealing: false

    Component.onCompleted: home.followEntry()
    onEntryPhaseChanged: home.followEntry()
    Connections { target: Shell.entry; function onChanged() { home.followEntry() } }
    onStartupReadyChanged: if (startupReady && !revealing) detailsIn.restart()
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) HomeScreen.resumed() }
    }

    // The entry animation: the drop layer drops the key screen's ball into the home ball; the
    // screen hides its header and details until the reveal once the drop has settled.
    function followEntry() {
        const phase = Shell.entry.phase
        if (phase === EntryNotifier.Growing || phase === EntryNotifier.Dropping) {
            reveal.stop()
            home.revealing = false
            home.headerOpacity = 0; home.detailsOpacity = 0
            return
        }
        if (phase === EntryNotifier.Revealing && !revealing) {
            revealing = true
            reveal.restart()
            return
        }
        if (phase === EntryNotifier.Idle && !revealing) {
            home.circleScale = 1; home.headerOpacity = 1
            home.detailsOpacity = home.startupReady ? 1 : 0
        }
    }
    // The home ball's rectangle in the drop layer; empty until the ball has been laid out.
    function measureBall() {
        const r = ball.ballRect()
        if (ball.width <= 0 || r.width <= 0) return Qt.rect(0, 0, 0, 0)
        return ball.mapToItem(dropLayer, r.x, r.y, r.width, r.height)
    }

    SequentialAnimation {
        id: reveal
        ParallelAnimation {
            NumberAnimation { target: home; property: "circleScale"; from: 0.86; to: 1; duration: Motion.ms(900); easing.type: Easing.OutBack }
            NumberAnimation { target: home; property: "headerOpacity"; from: 0; to: 1; duration: Motion.ms(2000) }
            NumberAnimation { target: home; property: "detailsOpacity"; from: 0; to: 1; duration: Motion.ms(2000) }
        }
        ScriptAction { script: { home.revealing = false; Shell.entry.finish() } }
    }
    NumberAnimation { id: detailsIn; target: home; property: "detailsOpacity"; to: 1; duration: Motion.ms(300) }

    Item {
        id: content
        anchors.fill: parent
        enabled: HomeScreen.inputEnabled

        LanguageSwitch {
            anchors { left: parent.left; top: parent.top; margins: 16 }
            opacity: home.headerOpacity
        }
        ToolButton {
            id: menuButton
            objectName: "menuButton"
            anchors { right: parent.right; top: parent.top; margins: 12; topMargin: 14 }
            width: 44; height: 44
            opacity: home.headerOpacity
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Open menu", "@action:button home")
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
            id: wordmark
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 64 }
            size: 26
            opacity: home.headerOpacity
        }

        Ball {
            id: ball
            objectName: "homeBall"
            anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 172 }
            scale: home.circleScale
            opacity: dropLayer.hidesHomeBall ? 0 : 1
            position: HomeScreen.ball
            breathing: HomeScreen.connected && HomeScreen.shown
            pulse: HomeScreen.sessionTime
            focus: true
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: HomeScreen.ballName
            Accessible.onPressAction: HomeScreen.tap()
            Keys.onReturnPressed: HomeScreen.tap()
            Keys.onEnterPressed: HomeScreen.tap()
            Keys.onSpacePressed: HomeScreen.tap()
            onTapped: { ball.forceActiveFocus(); HomeScreen.tap() }
            onNudged: HomeScreen.nudgeFinished()
            Rectangle {
                anchors.fill: parent
                anchors.margins: -6
                radius: width / 2
                color: "transparent"
                visible: ball.activeFocus
                border.width: Theme.focusWidth
                border.color: Theme.focus
            }
        }
        Connections { target: HomeScreen; function onNudge() { ball.nudge() } }

        HomeStatus {
            id: status
            anchors { left: parent.left; right: parent.right; top: ball.bottom; topMargin: 24
                      leftMargin: 28; rightMargin: 28 }
            opacity: home.detailsOpacity
        }

        Column {
            id: bottom
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom
                      margins: Theme.padding; bottomMargin: 14 }
            spacing: 10
            opacity: home.detailsOpacity

            Item {
                objectName: "sessionRow"
                width: parent.width
                height: 34
                visible: HomeScreen.sessionVisible
                Accessible.role: Accessible.StaticText
                Accessible.name: HomeScreen.sessionName + (HomeScreen.sessionTime !== "" ? ": " + HomeScreen.sessionTime : "")
                Text {
                    anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
                    text: HomeScreen.sessionLabel
                    color: Theme.mutedText
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSmall
                    font.letterSpacing: 1.2
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "sessionTime"
                    anchors { right: parent.right; rightMargin: 4; verticalCenter: parent.verticalCenter }
                    text: HomeScreen.sessionTime
                    color: HomeScreen.issue === HomeScreen.Reconnecting ? Theme.mutedText : Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                }
            }
            CountryCard {
                id: card
                width: parent.width
                visible: HomeScreen.cardVisible
                onClicked: home.openServers()
            }
            UpdateRow {
                width: parent.width
                visible: HomeScreen.updateRowVisible
            }
        }
    }

    DropLayer {
        id: dropLayer
        anchors.fill: parent
        z: 10
        measureHomeBall: home.measureBall
    }
}
