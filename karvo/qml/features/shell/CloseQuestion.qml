import QtQuick
import Karvo

// Asked when the window is closed while the tunnel runs (see CloseGuard). Escape keeps the
// tunnel: the safe answer leaves it as it is.
ChoiceDialog {
    objectName: "closeQuestion"
    title: qsTr("VPN is on. Disconnect it and quit, or keep it on with the window closed?",
                "@title:window close question")
    dismissText: qsTr("Keep VPN on", "@action:button close question")
    confirmText: qsTr("Disconnect and quit", "@action:button close question")
    Component.onCompleted: open()
    onConfirmed: CloseGuard.disconnectAndQuit()
    onDismissed: CloseGuard.keepRunning()
}
