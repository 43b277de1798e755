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
            onOpenMenu: menuSheet.open()
            onOpenServers: serverSheet.open()
            // Development fixtures may ask for an overlay to be open.
            Component.onCompleted: {
                const overlay = Shell.harnessOverlay
                if (overlay === "menu" || overlay.startsWith("changeKey")) menuSheet.open()
                if (overlay === "servers") serverSheet.open()
                if (overlay.startsWith("changeKey")) Shell.changeKey.start()
                if (overlay === "changeKeyFailure") Shell.changeKey.confirm()
            }
        }
    }

    MenuSheet { id: menuSheet; onChooseCountry: serverSheet.open() }
    ServerSheet { id: serverSheet }
    ChangeKeyDialogs {}

    // A route change closes what was open over the previous screen.
    Connections {
        target: Router
        function onRouteChanged() {
            if (Router.route !== "/") { menuSheet.close(); serverSheet.close() }
        }
    }
}
