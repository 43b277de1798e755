import QtQuick
import QtQuick.Shapes
import Karvo

// Shown while start-up runs for a stored subscription: a ring filling clockwise from the top
// with the percentage inside and a ball orbiting on it; when start-up is ready the ball docks in
// the centre, the screen fades out and navigation moves on.
Item {
    id: screen
    objectName: "loadingScreen"
    signal finished()

    LoadingProgress {
        id: state
        phase: Shell.startupPhase
        // The floor runs from 0 to 1 over 1200 ms from the moment the screen is shown.
        NumberAnimation on floor {
            running: Shell.harnessLoadingFloor < 0
            from: 0; to: 1; duration: Motion.ms(state.floorMs)
        }
        Component.onCompleted: if (Shell.harnessLoadingFloor >= 0) floor = Shell.harnessLoadingFloor
    }

    property real dock: 0  // 0 → 1 while the ball moves into the centre
    property bool docking: false
    readonly property real progress: state.progress

    Connections {
        target: state
        function onDockReadyChanged() { if (state.dockReady) screen.startDocking() }
    }
    Component.onCompleted: if (state.dockReady) startDocking()

    function startDocking() {
        if (docking) return
        docking = true
        dockAnimation.start()
    }

    SequentialAnimation {
        id: dockAnimation
        NumberAnimation { target: screen; property: "dock"; from: 0; to: 1
                          duration: Motion.ms(state.dockMs); easing.type: Easing.Linear }
        PauseAnimation { duration: Motion.ms(state.pauseMs) }
        NumberAnimation { target: scene; property: "opacity"; to: 0; duration: Motion.ms(state.fadeMs) }
        PauseAnimation { duration: Motion.ms(state.fadeMs) }
        ScriptAction { script: screen.finished() }
    }

    Wordmark {
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 110 }
        size: 34
        opacity: scene.opacity
    }

    Item {
        id: scene
        objectName: "loadingScene"
        readonly property real size: Math.min(300, screen.width - 2 * Theme.padding)
        width: size
        height: size
        anchors.centerIn: parent
        anchors.verticalCenterOffset: 40
        Accessible.role: Accessible.ProgressBar
        Accessible.name: qsTr("Loading application", "@info:progress")
        Accessible.description: percent.text

        readonly property real ringRadius: size * 0.3
        readonly property real cx: width / 2
        readonly property real cy: height / 2

        Shape {
            anchors.fill: parent
            antialiasing: true
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: Theme.line
                strokeWidth: 10
                fillColor: "transparent"
                PathAngleArc { centerX: scene.cx; centerY: scene.cy
                               radiusX: scene.ringRadius; radiusY: scene.ringRadius
                               startAngle: -90; sweepAngle: 360 }
            }
            ShapePath {
                strokeColor: Theme.accent
                strokeWidth: 10
                capStyle: ShapePath.RoundCap
                fillColor: "transparent"
                PathAngleArc { centerX: scene.cx; centerY: scene.cy
                               radiusX: scene.ringRadius; radiusY: scene.ringRadius
                               startAngle: -90; sweepAngle: 360 * screen.progress }
            }
        }

        Text {
            id: percent
            objectName: "loadingPercent"
            anchors.centerIn: parent
            text: state.percent + "%"
            color: Theme.text
            opacity: 1 - Math.min(1, screen.dock * 4)
            font.family: Theme.fontFamily
            font.pixelSize: 30
            font.weight: Font.DemiBold
        }

        Rectangle {
            id: ball
            readonly property real diameter: scene.size * 0.09
            // On the ring at progress × 360° clockwise from the top, or on the way to the centre.
            readonly property real angle: 2 * Math.PI * screen.progress
            readonly property real t: screen.dock * screen.dock * (3 - 2 * screen.dock)
            readonly property real orbitX: scene.cx + scene.ringRadius * Math.sin(angle)
            readonly property real orbitY: scene.cy - scene.ringRadius * Math.cos(angle)
            readonly property real dockStartY: scene.cy - scene.ringRadius
            visible: Motion.on || screen.docking
            width: diameter * (screen.docking ? 1 + 1.2 * t : 1)
            height: width
            radius: width / 2
            color: Theme.accent
            x: (screen.docking ? scene.cx : orbitX) - width / 2
            y: (screen.docking ? dockStartY + (scene.cy - dockStartY) * t : orbitY) - height / 2
        }
    }
}
