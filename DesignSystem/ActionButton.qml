import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import DesignSystem

// A full-width text button of one of four kinds. It is disabled only through the enabled state it
// inherits; pressing fades its fill to the pressed fill, and nothing else animates.
T.Button {
    id: control

    property int kind: ActionAppearance.Primary
    // 0 unpressed, 1 pressed: the fill lies between the two fills by this much.
    property real pressedness: control.down ? 1 : 0

    Behavior on pressedness {
        NumberAnimation {
            objectName: "pressFade"
            duration: Token.duration.fast * 1000
            easing.type: Easing.Bezier
            easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
    }

    Layout.fillWidth: true
    implicitWidth: parent ? parent.width : implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    topPadding: Token.space.md
    bottomPadding: Token.space.md
    leftPadding: Token.space.lg
    rightPadding: Token.space.lg
    font: Typography.button
    opacity: enabled ? 1.0 : 0.4
    // Qt's controls name themselves after their text only while a screen reader is already active.
    Accessible.name: text
    // The accessibility bridge presses through this action, which the button leaves unhandled.
    Accessible.onPressAction: if (enabled) clicked()
    // Space clicks as every button does; Return and Enter too.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    FocusRing { controlRadius: Token.radius.lg }

    ActionAppearance {
        id: look
        kind: control.kind
    }

    // The fill `t` of the way from one fill to the other. The colours mix in proportion to their
    // opacity, so from a transparent fill only the pressed fill's opacity grows: the fade never passes
    // through the black that a transparent colour's channels hold.
    function mix(from, to, t) {
        if (t <= 0) return from
        if (t >= 1) return to
        const a = from.a + (to.a - from.a) * t
        if (a <= 0) return from
        const channel = (f, g) => (f * from.a * (1 - t) + g * to.a * t) / a
        return Qt.rgba(channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b), a)
    }

    contentItem: Text {
        objectName: "title"
        text: control.text
        font: control.font
        color: look.foreground
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: ContinuousRectangle {
        objectName: "fill"
        radius: Token.radius.lg
        fillColor: control.mix(look.fill, look.pressedFill, control.pressedness)
        strokeColor: Role.border
        strokeWidth: look.hasOutline ? 1.5 : 0
    }
}
