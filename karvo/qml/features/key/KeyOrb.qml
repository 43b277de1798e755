import QtQuick
import Karvo

// The key screen's orb: small while idle, pulsing gently while a key is checked, growing to full
// size once the key is accepted; grow() ends with grown(), at once without motion.
Item {
    id: orb
    property int phase: KeyScreen.Idle
    property real fullSize: 220
    signal grown()
    width: fullSize
    height: fullSize
    Accessible.ignored: true

    readonly property real restScale: phase === KeyScreen.Checking ? 0.499 : 0.48

    function grow() {
        pulse.stop()
        if (!Motion.on) {
            face.scale = 1.0
            orb.grown()
            return
        }
        growth.from = face.scale
        growth.restart()
    }

    Item {
        id: face
        anchors.fill: parent
        scale: orb.restScale
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 1.25
            height: width
            radius: width / 2
            color: Theme.accent
            opacity: 0.10
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.lighter(Theme.accent, 1.25) }
                GradientStop { position: 1.0; color: Qt.darker(Theme.accent, 1.6) }
            }
        }
        Rectangle {
            x: parent.width * 0.22
            y: parent.height * 0.16
            width: parent.width * 0.28
            height: width
            radius: width / 2
            color: "#ffffff"
            opacity: 0.22
        }
    }

    SequentialAnimation {
        id: pulse
        running: orb.phase === KeyScreen.Checking && Motion.on
        loops: Animation.Infinite
        NumberAnimation { target: face; property: "scale"; from: 0.499; to: 0.514; duration: 600; easing.type: Easing.InOutSine }
        NumberAnimation { target: face; property: "scale"; from: 0.514; to: 0.499; duration: 600; easing.type: Easing.InOutSine }
        onRunningChanged: if (!running && orb.phase !== KeyScreen.Accepted) face.scale = Qt.binding(function() { return orb.restScale })
    }
    SequentialAnimation {
        id: growth
        property alias from: growStep.from
        NumberAnimation {
            id: growStep
            target: face; property: "scale"; to: 1.0; duration: 450
            easing.type: Easing.Bezier; easing.bezierCurve: [0.25, 0.0, 0.2, 1.0, 1.0, 1.0]
        }
        PauseAnimation { duration: 100 }
        ScriptAction { script: orb.grown() }
    }
}
