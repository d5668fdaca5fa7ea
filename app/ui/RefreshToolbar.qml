import QtQuick
import QtQuick.Layouts
import DesignSystem

// The profile list's toolbar: one refresh item at the trailing edge, also on Ctrl+R while the toolbar
// is shown.
Rectangle {
    id: bar

    signal refresh()

    color: Role.canvas
    implicitHeight: 44

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Token.space.sm
        anchors.rightMargin: Token.space.sm

        Item { Layout.fillWidth: true }
        ToolbarItem {
            id: refreshItem
            objectName: "refreshItem"
            title: qsTr("Refresh")
            symbol: "arrow.clockwise"
            onClicked: bar.refresh()

            Shortcut {
                objectName: "refreshShortcut"
                sequences: ["Ctrl+R"]
                enabled: refreshItem.visible && refreshItem.enabled
                onActivated: refreshItem.clicked()
            }
        }
    }
}
