import QtQuick
import DesignSystem

// The ring that shows which control has the keyboard focus: a tint line just outside the control's
// edge, drawn only for focus that the keyboard gave, as a click shows where it went already. Placed
// as the control's child; `controlRadius` is the control's corner radius.
Rectangle {
    property real controlRadius: 0
    readonly property real gap: 3

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -gap
    radius: controlRadius > 0 ? controlRadius + gap : 0
    color: "transparent"
    border.width: 2
    border.color: Role.tint
    visible: parent && parent.visualFocus === true
    Accessible.ignored: true
}
