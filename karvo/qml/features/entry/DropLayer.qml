import QtQuick
import Karvo

// The home screen's drop layer: once the home screen has drawn, the key screen's ball falls into
// the home ball and bounces twice; then the animation settles and the home screen reveals itself.
// The motion itself is DropPath's; this layer only measures, binds and times it.
Item {
    id: layer
    objectName: "dropLayer"
    // The home ball's rectangle in this layer's coordinates; empty while it has no size yet.
    property var measureHomeBall: function() { return Qt.rect(0, 0, 0, 0) }
    // While growing or dropping the home screen hides its own ball: this layer shows it.
    readonly property bool hidesHomeBall: Shell.entry.phase === EntryNotifier.Growing
                                          || Shell.entry.phase === EntryNotifier.Dropping
    property int attempt: 0
    property bool measuring: true

    function tryDrop() {
        if (!measuring) return
        const home = layer.measureHomeBall()
        const outcome = drop.attempt(home, attempt)
        if (outcome === EntryDrop.MeasureAgain) {
            attempt += 1
            if (Window.window) Window.window.update()
            return
        }
        measuring = false
        if (outcome !== EntryDrop.Started) return
        path.from = layer.mapFromItem(null, Shell.entry.keyBall)
        path.to = home
        path.progress = 0
        if (Motion.on) fall.restart()
        else drop.completed()
    }

    EntryDrop {
        id: drop
        entry: Shell.entry
        window: layer.measuring ? layer.Window.window : null
        onFrameShown: layer.tryDrop()
    }
    Component.onCompleted: if (Window.window) Window.window.update()

    DropPath { id: path }
    NumberAnimation {
        id: fall
        target: path
        property: "progress"
        from: 0
        to: 1
        duration: 2000
        onFinished: drop.completed()
    }
    Connections {
        target: Shell.entry
        function onChanged() { if (Shell.entry.phase !== EntryNotifier.Dropping) fall.stop() }
    }

    Item {
        id: fallingBall
        objectName: "fallingBall"
        visible: fall.running && Shell.entry.phase === EntryNotifier.Dropping
        x: path.ball.x
        y: path.ball.y
        width: path.ball.width
        height: path.ball.height
        Rectangle {
            anchors.centerIn: parent
            width: Math.max(parent.width, parent.height) * 1.7
            height: width
            radius: width / 2
            color: Theme.accent
            opacity: 0.07
        }
        Rectangle {
            anchors.fill: parent
            radius: Math.min(width, height) / 2
            gradient: Gradient {
                GradientStop { position: 0.0; color: "#c9d3e6" }
                GradientStop { position: 1.0; color: "#6f7d99" }
            }
        }
    }
}
