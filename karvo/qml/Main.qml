import QtQuick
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

    // Each screen is compiled when its route is first shown, not with this file: the first frame
    // waits only for the screen it shows.
    Loader {
        id: page
        objectName: "page"
        anchors.fill: parent
        focus: true
        source: {
            switch (Router.route) {
            case "/consent": return "features/consent/ConsentScreen.qml"
            case "/loading": return "features/loading/LoadingScreen.qml"
            case "/key": return "features/frames/KeyFrame.qml"
            case "/": return "features/frames/HomeFrame.qml"
            case "/report": return "features/frames/ReportFrame.qml"
            default: return ""
            }
        }
        onLoaded: {
            if (Router.route !== "/") return
            // Development fixtures may ask for an overlay to be open.
            const overlay = Shell.harnessOverlay
            if (overlay === "menu" || overlay.startsWith("changeKey")) root.openMenu()
            if (overlay === "servers") root.openServers()
            if (overlay.startsWith("changeKey")) Shell.changeKey.start()
            if (overlay === "changeKeyFailure") Shell.changeKey.confirm()
        }
    }
    Connections {
        target: page.item
        ignoreUnknownSignals: true
        function onFinished() { Router.loadingFinished() }
        function onOpenMenu() { root.openMenu() }
        function onOpenServers() { root.openServers() }
    }

    // The sheets and dialogs are made when first opened, so that the first frame does not wait
    // for them.
    function openMenu() { if (menuLoader.item) menuLoader.item.open(); else menuLoader.active = true }
    function openServers() { if (serverLoader.item) serverLoader.item.open(); else serverLoader.active = true }
    Loader {
        id: menuLoader
        active: false
        source: "features/sheets/MenuSheet.qml"
        onLoaded: { item.chooseCountry.connect(root.openServers); item.open() }
    }
    Loader {
        id: serverLoader
        active: false
        source: "features/sheets/ServerSheet.qml"
        onLoaded: item.open()
    }
    Loader { active: menuLoader.active; source: "features/sheets/ChangeKeyDialogs.qml" }

    // Closing the window while the tunnel runs asks first what to do with the tunnel. Escape
    // keeps it: the safe answer leaves the tunnel as it is.
    Loader {
        active: CloseGuard.asking
        source: "features/shell/CloseQuestion.qml"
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
