import QtQuick
import DesignSystem

// The bar above a page of a navigation stack: the page's title and, where the stack can go back, a
// back item at the leading edge. It looks like the bar that the profile editor draws for itself.
Rectangle {
    id: bar

    property string title
    property bool showsBack: false
    signal back()

    color: Role.canvas
    implicitHeight: 44

    ToolbarItem {
        objectName: "backButton"
        anchors.left: parent.left
        anchors.leftMargin: Token.space.sm
        anchors.verticalCenter: parent.verticalCenter
        visible: bar.showsBack
        title: qsTr("Back")
        symbol: "chevron.backward"
        onClicked: bar.back()
    }

    Text {
        objectName: "pageTitle"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 2 * 48)
        text: bar.title
        textFormat: Text.PlainText
        font: Typography.button
        color: Role.textPrimary
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
