import QtQuick
import QtQuick.Templates as T
import DesignSystem

// A one-line text field for an InputField box: no bezel of its own, its prompt in the secondary text
// colour while it is empty, its title as the accessible name. Return does nothing.
T.TextField {
    id: field

    property string title

    selectByMouse: true
    selectionColor: Role.tintSurface
    selectedTextColor: Role.textPrimary
    placeholderTextColor: Role.textSecondary
    verticalAlignment: TextInput.AlignVCenter
    Accessible.name: title
    // The toolkit keeps the name of a password field empty, so that nothing of its text can leak
    // through it; there the title is the description.
    readonly property string hint: echoMode === TextInput.Normal ? placeholderText : title
    Accessible.description: hint
    // When a screen reader starts, the toolkit gives the field its prompt as the description once;
    // the field's own hint comes back.
    Accessible.onDescriptionChanged: {
        if (Accessible.description !== hint) Accessible.description = Qt.binding(() => hint)
    }

    Text {
        objectName: "prompt"
        anchors.fill: parent
        visible: field.length === 0 && field.preeditText.length === 0
        text: field.placeholderText
        font: field.font
        color: field.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
