import QtQuick
import Karvo

// The frame of the key screen ("/key"): the language switch and the wordmark. The key entry
// itself is built on top of this frame.
Item {
    objectName: "keyFrame"
    LanguageSwitch { anchors { left: parent.left; top: parent.top; margins: 16 } }
    Wordmark { anchors.centerIn: parent; anchors.verticalCenterOffset: -120 }
}
