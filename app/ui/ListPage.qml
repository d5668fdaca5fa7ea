import QtQuick
import QtQuick.Layouts
import DesignSystem

// The build that the list pages share: the canvas behind everything, a plain scrolling list of card
// rows with no background of its own, and the page's buttons in a bar pinned under the list, padded
// 16 at the sides and 8 below. The page asks for the height of all its rows, so a window
// that fits it shows the whole list.
Rectangle {
    id: page

    // The title that the navigation stack shows above the page.
    property string title
    default property alias rows: column.data
    property alias bar: barColumn.data

    color: Role.canvas
    implicitHeight: column.implicitHeight + barArea.height

    Flickable {
        id: list
        objectName: "list"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: barArea.top
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            width: list.width
        }
    }

    Item {
        id: barArea
        objectName: "bottomBar"
        readonly property bool filled: barColumn.visibleChildren.length > 0
        anchors.bottom: parent.bottom
        width: parent.width
        // At the usual distance from the list, and nothing at all without buttons.
        height: filled ? Token.space.sm + barColumn.implicitHeight + Token.space.sm : 0

        ColumnLayout {
            id: barColumn
            x: Token.space.lg
            y: Token.space.sm
            width: parent.width - 2 * Token.space.lg
            spacing: Token.space.sm
        }
    }
}
