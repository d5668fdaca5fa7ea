import QtQuick
import QtQuick.Templates as T
import DesignSystem

// A toolbar button: its symbol, with its title as the accessible name and as the tooltip that hovering
// or the keyboard focus shows, as desktop toolbars show their items.
T.ToolButton {
    id: item

    property string title
    property string symbol

    implicitWidth: 32
    implicitHeight: 32
    Accessible.name: title
    // The accessibility bridge presses through this action, which the button leaves unhandled.
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    focusPolicy: Qt.TabFocus
    // Hovering shows the title whatever the desktop says of hover effects.
    hoverEnabled: true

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
    FocusRing { controlRadius: Token.radius.sm }

    T.ToolTip {
        id: tip
        objectName: "toolTip"
        // The pointer shows it after a pause, as a passing pointer should not; the focus at once.
        visible: item.visualFocus || item.hovered
        delay: item.visualFocus ? 0 : 600
        // It follows the item alone and never takes Escape or a press from the page.
        closePolicy: T.Popup.NoAutoClose
        x: (item.width - width) / 2
        y: item.height + Token.space.xs
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        margins: Token.space.xs
        padding: Token.space.xs
        leftPadding: Token.space.sm
        rightPadding: Token.space.sm
        // The title may hold a profile's name: plain text.
        text: item.title

        contentItem: Text {
            objectName: "toolTipText"
            text: tip.text
            textFormat: Text.PlainText
            font: Typography.caption
            color: Role.textPrimary
        }
        background: Rectangle {
            radius: Token.radius.sm
            color: Role.surface
            border.width: 1
            border.color: Role.border
        }
    }
}
