import QtQuick
import QtQuick.Window
import DesignSystem
import TrelkUi

// The updates window: the updates page at the app's width and the height it asks for. It comes
// forward by itself whenever the updater asks for it (the user's check, a newer version found by
// the schedule); closing it only hides it.
Window {
    id: window

    // The app's updater (UpdatesObject).
    required property var updates

    title: qsTr("Trelk proxy updates")
    width: 400
    minimumWidth: 400
    maximumWidth: 400
    height: page.implicitHeight
    minimumHeight: page.implicitHeight
    color: Role.canvas

    Updates {
        id: page
        objectName: "updatesPage"
        anchors.fill: parent
        updates: window.updates
    }

    Connections {
        target: window.updates
        function onWindowRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }
}
