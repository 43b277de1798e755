pragma Singleton
import QtQuick

// Colours and type of the application.
QtObject {
    readonly property color background: "#0b1220"
    readonly property color backgroundTop: "#14213d"
    readonly property color text: "#f2f5fa"
    readonly property color mutedText: "#8a97b1"
    readonly property color accent: "#3ddc97"
    readonly property string fontFamily: "DejaVu Sans"
}
