import QtQuick
import QtQuick.Controls.Basic
import Karvo

// The application's root: the background, the wordmark while start-up has not routed yet, the
// screen of the current route, and the sheets and dialogs over it.
Item {
    id: root
    objectName: "root"

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.backgroundTop }
            GradientStop { position: 1.0; color: Theme.background }
        }
    }

    // Shown from the first frame until the stored subscription has been restored.
    Wordmark {
        anchors.centerIn: parent
        visible: Router.route === ""
    }

    Loader {
        id: page
        objectName: "page"
        anchors.fill: parent
        focus: true
        sourceComponent: {
            switch (Router.route) {
            case "/consent": return consent
            case "/loading": return loading
            case "/key": return key
            case "/": return home
            case "/report": return report
            default: return null
            }
        }
    }

    Component { id: consent; ConsentScreen {} }
    Component { id: loading; LoadingScreen { onFinished: Router.loadingFinished() } }
    Component { id: key; KeyFrame {} }
    Component { id: report; ReportFrame {} }
    Component {
        id: home
        HomeFrame {
            onOpenMenu: root.openMenu()
            onOpenServers: root.openServers()
            // Development fixtures may ask for an overlay to be open.
            Component.onCompleted: {
                const overlay = Shell.harnessOverlay
                if (overlay === "menu" || overlay.startsWith("changeKey")) root.openMenu()
                if (overlay === "servers") root.openServers()
                if (overlay.startsWith("changeKey")) Shell.changeKey.start()
                if (overlay === "changeKeyFailure") Shell.changeKey.confirm()
            }
        }
    }

    // The sheets and dialogs are made when first opened, so that the first frame does not wait
    // for them.
    function openMenu() { if (menuLoader.item) menuLoader.item.open(); else menuLoader.active = true }
    function openServers() { if (serverLoader.item) serverLoader.item.open(); else serverLoader.active = true }
    Loader {
        id: menuLoader
        active: false
        sourceComponent: MenuSheet { onChooseCountry: root.openServers() }
        onLoaded: item.open()
    }
    Loader {
        id: serverLoader
        active: false
        sourceComponent: ServerSheet {}
        onLoaded: item.open()
    }
    Loader { active: menuLoader.active; sourceComponent: ChangeKeyDialogs {} }

    // Closing the window while the tunnel runs asks first what to do with the tunnel. Escape
    // keeps it: the safe answer leaves the tunnel as it is.
    Loader {
        active: CloseGuard.asking
        sourceComponent: ChoiceDialog {
            objectName: "closeQuestion"
            title: qsTr("VPN is on. Disconnect it and quit, or keep it on with the window closed?",
                        "@title:window close question")
            dismissText: qsTr("Keep VPN on", "@action:button close question")
            confirmText: qsTr("Disconnect and quit", "@action:button close question")
            Component.onCompleted: open()
            onConfirmed: CloseGuard.disconnectAndQuit()
            onDismissed: CloseGuard.keepRunning()
        }
    }

    // A route change closes what was open over the previous screen.
    Connections {
        target: Router
        function onRouteChanged() {
            if (Router.route === "/") return
            if (menuLoader.item) menuLoader.item.close()
            if (serverLoader.item) serverLoader.item.close()
        }
    }
}
