import QtQuick
import Karvo

// The change-key flow's two dialogs, following the flow's step: the confirmation, and after a
// failed removal the offer to try again.
Item {
    id: root

    ChoiceDialog {
        id: confirm
        objectName: "changeKeyConfirm"
        title: qsTr("Change key", "@title:window change key dialog")
        dismissText: qsTr("Close", "@action:button")
        confirmText: qsTr("Change key", "@action:button change key dialog")
        onConfirmed: Shell.changeKey.confirm()
        onDismissed: Shell.changeKey.close()
    }
    ChoiceDialog {
        id: failure
        objectName: "changeKeyFailure"
        title: qsTr("Couldn’t remove the key from secure storage", "@title:window change key failure")
        dismissText: qsTr("Close", "@action:button")
        confirmText: qsTr("Try again", "@action:button")
        onConfirmed: Shell.changeKey.confirm()
        onDismissed: Shell.changeKey.close()
    }

    function follow() {
        const step = Shell.changeKey.step
        if (step === ChangeKeyFlow.Confirming) confirm.open(); else if (confirm.opened) { confirm._answered = true; confirm.close() }
        if (step === ChangeKeyFlow.Failed) failure.open(); else if (failure.opened) { failure._answered = true; failure.close() }
    }
    Connections {
        target: Shell.changeKey
        function onStepChanged() { root.follow() }
    }
    Component.onCompleted: follow()
}
