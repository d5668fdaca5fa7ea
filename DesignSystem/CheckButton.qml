import QtQuick
import QtQuick.Controls.Basic as Basic
import QtQuick.Templates as T
import DesignSystem

// The round button that starts a proxy check: a globe, or a spinner while the check runs. A running
// check refuses clicks but never dims the button; only the enabled state of where it stands does.
Item {
    id: check

    property string label
    property bool isChecking: false
    property bool bordered: false
    readonly property real diameter: 48
    signal clicked()

    implicitWidth: diameter
    implicitHeight: diameter
    opacity: enabled || isChecking ? 1.0 : 0.4

    T.AbstractButton {
        objectName: "checkControl"
        anchors.fill: parent
        enabled: !check.isChecking
        Accessible.name: check.label
        // The accessibility bridge presses through this action, which the button leaves unhandled.
        Accessible.onPressAction: if (enabled) clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()

        FocusRing { controlRadius: width / 2 }
        onClicked: check.clicked()

        background: Item {
            Rectangle {
                objectName: "checkCircle"
                anchors.fill: parent
                radius: width / 2
                color: Role.surface
            }
            // A 1-point ring centred on the circle's edge.
            Rectangle {
                objectName: "checkRing"
                visible: check.bordered
                x: -0.5
                y: -0.5
                width: parent.width + 1
                height: parent.height + 1
                radius: width / 2
                color: "transparent"
                border.width: 1
                border.color: Role.border
            }
        }

        contentItem: Item {
            SymbolImage {
                objectName: "globe"
                anchors.centerIn: parent
                visible: !check.isChecking
                name: "globe"
                color: Role.tint
                width: Typography.title3Size
                height: Typography.title3Size
            }
            Basic.BusyIndicator {
                objectName: "spinner"
                anchors.centerIn: parent
                visible: check.isChecking
                running: check.isChecking
                palette.dark: Role.tint
            }
        }
    }
}
