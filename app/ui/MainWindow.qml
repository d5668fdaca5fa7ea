import QtQuick
import QtQuick.Window
import DesignSystem

// The main window: the application's one window, a fixed 400 points wide, at least 560 high and 720
// at first. Closing it only hides it; the application lives on in the tray.
Window {
    id: window
    objectName: "mainWindow"

    // The root view, made by the application each time the window opens.
    property Item content: null
    onContentChanged: {
        if (content) {
            content.parent = window.contentItem
            content.anchors.fill = window.contentItem
        }
    }

    title: qsTr("Trelk proxy")
    width: 400
    minimumWidth: 400
    maximumWidth: 400
    height: 720
    minimumHeight: 560
    color: Role.canvas

    // Quit, wherever the focus is in the window: the model stops a running tunnel as the
    // application ends.
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }
}
