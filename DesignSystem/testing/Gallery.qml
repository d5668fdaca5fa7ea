import QtQuick
import QtQuick.Templates as T
import DesignSystem

// Every control of the design system in every state of its state tables, for the design-system tests
// and their screenshots.
Rectangle {
    id: gallery

    color: Role.canvas
    implicitHeight: page.implicitHeight

    Column {
        id: page
        width: parent.width

        Column {
            id: controls
            x: Token.space.lg
            width: parent.width - 2 * Token.space.lg
            topPadding: Token.space.lg
            spacing: Token.space.sm

            Repeater {
                model: [
                    { name: "primary", kind: ActionAppearance.Primary },
                    { name: "secondary", kind: ActionAppearance.Secondary },
                    { name: "destructive", kind: ActionAppearance.Destructive },
                    { name: "tinted", kind: ActionAppearance.Tinted }
                ]
                delegate: Column {
                    required property var modelData
                    width: controls.width
                    spacing: Token.space.xs
                    Text { text: modelData.name; font: Typography.caption; color: Role.textSecondary }
                    Row {
                    width: controls.width
                    spacing: Token.space.sm
                    ActionButton {
                        objectName: modelData.name + "-normal"
                        width: (controls.width - 2 * Token.space.sm) / 3
                        kind: modelData.kind
                        text: "normal"
                    }
                    ActionButton {
                        objectName: modelData.name + "-pressed"
                        width: (controls.width - 2 * Token.space.sm) / 3
                        kind: modelData.kind
                        text: "pressed"
                        down: true
                    }
                    ActionButton {
                        objectName: modelData.name + "-disabled"
                        width: (controls.width - 2 * Token.space.sm) / 3
                        kind: modelData.kind
                        text: "disabled"
                        enabled: false
                    }
                    }
                }
            }

            ActionButton {
                objectName: "wrapping"
                width: controls.width
                text: "A title far too long for a single line wraps onto a second one and the button grows"
            }

            Row {
                spacing: Token.space.lg
                Repeater {
                    model: [
                        { name: "check-idle", checking: false, enabled: true, bordered: true, caption: "idle" },
                        { name: "check-disabled", checking: false, enabled: false, bordered: true, caption: "disabled" },
                        { name: "check-checking", checking: true, enabled: true, bordered: true, caption: "checking" },
                        { name: "check-checking-disabled", checking: true, enabled: false, bordered: true,
                          caption: "checking, disabled" },
                        { name: "check-unbordered", checking: false, enabled: true, bordered: false,
                          caption: "no ring" }
                    ]
                    delegate: Column {
                        required property var modelData
                        spacing: Token.space.xs
                        Item {
                            width: 48
                            height: 48
                            enabled: modelData.enabled
                            CheckButton {
                                objectName: modelData.name
                                label: "Check proxy"
                                isChecking: modelData.checking
                                bordered: modelData.bordered
                            }
                        }
                        Text {
                            text: modelData.caption
                            width: 60
                            wrapMode: Text.Wrap
                            font: Typography.caption
                            color: Role.textSecondary
                        }
                    }
                }
            }

            InputField {
                objectName: "input"
                width: controls.width
                label: "Proxy address"
                T.TextField { objectName: "inputText"; text: "socks5://proxy.example.net:1080" }
            }

            InputField {
                objectName: "inputLong"
                width: controls.width
                label: "A caption far too long for one line of the field stays on one line and ends in an ellipsis"
                T.TextField {
                    objectName: "inputLongText"
                    text: "a text far longer than its field stays on one line and scrolls inside the box"
                }
            }
        }

        ListView {
            objectName: "cardList"
            width: parent.width
            height: contentHeight
            interactive: false
            model: [
                { top: 16, bottom: 8, text: "First row: 16 above, 8 below" },
                { top: 8, bottom: 8, text: "Middle row: 8 above and below" },
                { top: 8, bottom: 24, text: "Last row: 8 above, 24 below" }
            ]
            delegate: CardRow {
                required property var modelData
                required property int index
                objectName: "cardRow" + index
                topInset: modelData.top
                bottomInset: modelData.bottom
                horizontalInset: 16
                SurfaceCard {
                    width: parent.width
                    emphasized: index === 1
                    Text { text: modelData.text; font: Typography.body; color: Role.textPrimary }
                }
            }
        }
    }
}
