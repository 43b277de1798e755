import QtQuick
import Karvo

// The circle and its ball. The ball stands in the circle when off, half out of it while
// connecting and outside it when connected; it moves there in 850 ms with motion. While
// `breathing` (connected and seen) it breathes, a step each time `pulse` changes; nudge() plays
// the expired jump and ends with nudged().
Item {
    id: root
    property int position: HomeScreen.Centre
    property bool breathing: false
    property real circleSize: 184
    readonly property real ballSize: circleSize * 0.42
    signal tapped()
    signal nudged()
    implicitWidth: circleSize
    implicitHeight: circleSize

    function nudge() {
        if (!Motion.on) { root.nudged(); return }
        jump.restart()
    }
    // The ball's rectangle in the circle's coordinates.
    function ballRect() { return Qt.rect(ball.x, ball.y, ball.width, ball.height) }

    readonly property real offsetX: position === HomeScreen.Outside ? 1.26
                                    : position === HomeScreen.Halfway ? 0.5 : 0
    readonly property real offsetY: position === HomeScreen.Outside ? -1.16
                                    : position === HomeScreen.Halfway ? -0.46 : 0
    property real shiftX: offsetX
    property real shiftY: offsetY
    property real jumpX: 0
    property real jumpY: 0
    Behavior on shiftX { NumberAnimation { duration: Motion.ms(850); easing.type: Easing.InOutCubic } }
    Behavior on shiftY { NumberAnimation { duration: Motion.ms(850); easing.type: Easing.InOutCubic } }

    Rectangle {
        id: circle
        objectName: "homeCircle"
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: root.position === HomeScreen.Outside ? Qt.rgba(0.24, 0.86, 0.59, 0.55) : Theme.line
        Rectangle {
            anchors.centerIn: parent
            width: parent.width - 22
            height: width
            radius: width / 2
            color: Theme.surface
            opacity: 0.55
        }
    }

    Item {
        id: ball
        width: root.ballSize
        height: root.ballSize
        x: (root.width - width) / 2 + (root.shiftX + root.jumpX) * root.ballSize
        y: (root.height - height) / 2 + (root.shiftY + root.jumpY) * root.ballSize

        Rectangle {
            id: halo
            anchors.centerIn: parent
            width: parent.width * 1.7
            height: width
            radius: width / 2
            color: Theme.accent
            opacity: root.position === HomeScreen.Outside ? 0.18 : 0.07
            scale: 1 - 0.2 * root.breath
        }
        Rectangle {
            id: core
            anchors.fill: parent
            radius: width / 2
            scale: 1 - 0.05 * root.breath
            gradient: Gradient {
                GradientStop { position: 0.0; color: root.position === HomeScreen.Centre ? "#c9d3e6" : Qt.lighter(Theme.accent, 1.25) }
                GradientStop { position: 1.0; color: root.position === HomeScreen.Centre ? "#6f7d99" : Qt.darker(Theme.accent, 1.5) }
            }
        }
    }

    // The breath: a 5.2 s cycle in sine easing, the halo between 1 and 0.8 and the core between 1
    // and 0.95. It is drawn once a second, on the frame that redraws the session time (`pulse`
    // changes with it), so breathing adds no frame of its own: a window that redraws at every
    // step of the curve costs about ten times as much. A breath of five slow steps still reads
    // as one. Without a pulse (no session time shown) a one-second clock of its own draws it.
    property var pulse
    property real breath: 0  // 0 at rest, 1 at the smallest
    readonly property bool breathes: breathing && Motion.on
    onBreathesChanged: {
        breathClock.startedAt = Date.now()
        root.breath = 0
    }
    onPulseChanged: if (breathes) breathClock.step()
    Timer {
        id: breathClock
        objectName: "breathClock"
        readonly property int cycle: 5200
        property double startedAt: Date.now()
        interval: 1000
        running: root.breathes
        repeat: true
        onTriggered: step()
        // Shows where the curve stands now; the clock waits a whole second from here.
        function step() {
            const now = Date.now()
            if (now < startedAt) startedAt = now  // the wall clock was set back
            const t = (now - startedAt) % cycle
            root.breath = (1 - Math.cos(2 * Math.PI * t / cycle)) / 2
            restart()
        }
    }

    SequentialAnimation {
        id: jump
        ParallelAnimation {
            NumberAnimation { target: root; property: "jumpX"; to: 0.34; duration: 211; easing.type: Easing.OutQuad }
            NumberAnimation { target: root; property: "jumpY"; to: -0.31; duration: 211; easing.type: Easing.OutQuad }
        }
        ParallelAnimation {
            NumberAnimation { target: root; property: "jumpX"; to: -0.07; duration: 192; easing.type: Easing.InOutQuad }
            NumberAnimation { target: root; property: "jumpY"; to: 0.06; duration: 192; easing.type: Easing.InOutQuad }
        }
        ParallelAnimation {
            NumberAnimation { target: root; property: "jumpX"; to: 0; duration: 217; easing.type: Easing.OutBack }
            NumberAnimation { target: root; property: "jumpY"; to: 0; duration: 217; easing.type: Easing.OutBack }
        }
        ScriptAction { script: root.nudged() }
    }

    MouseArea {
        anchors.fill: parent
        anchors.margins: -root.ballSize
        onClicked: root.tapped()
    }
}
