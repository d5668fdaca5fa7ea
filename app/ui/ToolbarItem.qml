import QtQuick
import QtQuick.Templates as T
import DesignSystem

// A toolbar button: its symbol, with its title as the accessible name and the tooltip, as desktop
// toolbars show their items.
T.ToolButton {
    id: item

    property string title
    property string symbol

    implicitWidth: 32
    implicitHeight: 32
    Accessible.name: title
    // The accessibility bridge presses through this action, which the button leaves unhandled.
    Accessible.onPressAction: if (enabled) clicked()
    focusPolicy: Qt.TabFocus

    contentItem: SymbolImage {
        name: item.symbol
        color: Role.tint
        width: 16
        height: 16
    }
    background: Rectangle {
        radius: Token.radius.sm
        color: item.down ? Role.tintSurface : "transparent"
    }
}
