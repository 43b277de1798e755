pragma Singleton
import QtQuick

// Colours, type and sizes of the application. The window size comes from the runner.
QtObject {
    readonly property color background: "#0b1220"
    readonly property color backgroundTop: "#14213d"
    readonly property color surface: "#16223a"
    readonly property color surfaceRaised: "#1d2b47"
    readonly property color line: "#26344f"
    readonly property color text: "#f2f5fa"
    readonly property color mutedText: "#8a97b1"
    readonly property color accent: "#3ddc97"
    readonly property color accentText: "#06281a"
    readonly property color danger: "#ff6b6b"
    readonly property color focus: "#7cc4ff"
    readonly property color scrim: "#99000000"

    readonly property string fontFamily: "Inter"
    readonly property string symbolFamily: "DejaVu Sans"

    readonly property int fontSmall: 13
    readonly property int fontBody: 15
    readonly property int fontTitle: 22
    readonly property int fontWordmark: 44

    readonly property int spacing: 8
    readonly property int padding: 20
    readonly property int radius: 14
    readonly property int rowHeight: 58
    readonly property int buttonHeight: 50
    readonly property int focusWidth: 2
    readonly property real sheetMaxShare: 0.9
}
