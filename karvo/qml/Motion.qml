pragma Singleton
import QtQuick
import Karvo

// Whether animations run, and durations that collapse to zero when they do not: every animation
// then jumps to its end and its completion fires at once.
QtObject {
    readonly property bool on: Shell.motion
    function ms(duration) { return on ? duration : 0 }
}
