import QtQuick
import DesignSystem

// The container of every card: its content padded 16 on all sides, as wide as the card is laid out,
// the content at the leading edge; a surface fill with a 1-point border, or a tinted fill without one.
Item {
    id: card

    property bool emphasized: false
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * Token.space.lg
    implicitHeight: holder.childrenRect.height + 2 * Token.space.lg

    ContinuousRectangle {
        objectName: "cardShape"
        anchors.fill: parent
        radius: Token.radius.xl
        fillColor: card.emphasized ? Role.tintSurface : Role.surface
        strokeColor: Role.border
        strokeWidth: card.emphasized ? 0 : 1
    }

    Item {
        id: holder
        objectName: "cardContent"
        x: Token.space.lg
        y: Token.space.lg
        width: card.width - 2 * Token.space.lg
        height: childrenRect.height
    }
}
