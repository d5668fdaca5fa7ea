import QtQuick
import QtQuick.Layouts
import DesignSystem

// The home screen's toolbar: profiles at the leading edge; at the trailing edge the settings item when
// one is given (its label is the caller's text) and then the account item.
Rectangle {
    id: bar

    // Absent, or { label: text, action: function }.
    property var settings: null
    signal openProfiles()
    signal openAccount()

    color: Role.canvas
    implicitHeight: 44

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Token.space.sm
        anchors.rightMargin: Token.space.sm
        spacing: Token.space.xs

        ToolbarItem {
            objectName: "profilesItem"
            title: qsTr("Profiles")
            symbol: "list.bullet"
            onClicked: bar.openProfiles()
        }
        Item { Layout.fillWidth: true }
        ToolbarItem {
            objectName: "settingsItem"
            visible: bar.settings !== null
            title: bar.settings ? bar.settings.label : ""
            symbol: "gearshape"
            onClicked: bar.settings.action()
        }
        ToolbarItem {
            objectName: "accountItem"
            title: qsTr("Account")
            symbol: "person.crop.circle"
            onClicked: bar.openAccount()
        }
    }
}
