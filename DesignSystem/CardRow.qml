import QtQuick

// A row of a plain list that holds a card with chosen insets: above, below, and one inset for both
// sides. It draws no background and no separators, so the list's background shows around it.
Item {
    id: row

    property real topInset: 0
    property real bottomInset: 0
    property real horizontalInset: 0
    default property alias content: inner.data

    width: ListView.view ? ListView.view.width : (parent ? parent.width : 0)
    implicitHeight: topInset + inner.height + bottomInset

    Item {
        id: inner
        objectName: "cardRowContent"
        x: row.horizontalInset
        y: row.topInset
        width: row.width - 2 * row.horizontalInset
        height: childrenRect.height
    }
}
