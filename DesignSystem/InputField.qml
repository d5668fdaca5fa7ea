import QtQuick
import QtQuick.Layouts
import DesignSystem

// A one-line caption over any text-entry item, which it places in a bordered, rounded surface box and
// gives the body font and the primary text colour.
Column {
    id: input

    property string label
    default property Item field

    Layout.fillWidth: true
    spacing: Token.space.xs

    Text {
        objectName: "inputCaption"
        width: parent.width
        text: input.label
        font: Typography.caption
        color: Role.textSecondary
        maximumLineCount: 1
        elide: Text.ElideRight
    }

    Item {
        id: box
        objectName: "inputBox"
        width: parent.width
        implicitHeight: (input.field ? input.field.height : 0) + 20
        // A field shows that typing goes to it however it got the focus: a click puts the caret there too.
        readonly property bool visualFocus: input.field !== null && input.field.activeFocus

        ContinuousRectangle {
            anchors.fill: parent
            radius: Token.radius.md
            fillColor: Role.surface
            strokeColor: Role.border
            strokeWidth: 1
        }
        FocusRing { controlRadius: Token.radius.md }
    }

    onFieldChanged: {
        if (!field) return
        field.parent = box
        field.x = Token.space.md
        field.y = 10
        field.width = Qt.binding(() => box.width - 2 * Token.space.md)
    }
    Binding { target: input.field; property: "font"; value: Typography.body; when: input.field !== null }
    Binding { target: input.field; property: "color"; value: Role.textPrimary; when: input.field !== null }
    Binding { target: input.field; property: "clip"; value: true; when: input.field !== null }
    // Text fields without a style of their own have no implicit height: one line of their text is it.
    Binding {
        target: input.field
        property: "height"
        value: input.field && ("contentHeight" in input.field) ? input.field.contentHeight
                                                                  : (input.field ? input.field.implicitHeight : 0)
        when: input.field !== null
    }
}
