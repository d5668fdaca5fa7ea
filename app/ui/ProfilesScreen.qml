import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import DesignSystem
import TrelkUi

// The profile list: every profile in the order given, the selected one marked, a refresh item in the
// toolbar and "New profile" pinned below the list. A pure function of its inputs; what a row, the
// refresh and the button lead to is the actions' business.
Rectangle {
    id: screen

    // The rows, as ModelObject.profiles gives them: "profileID", "name", "hasProxy", "description".
    property var profiles: null
    // The identifier marked as selected; empty marks none.
    property string selectedProfileID: ""
    // The page's navigation title.
    readonly property string title: qsTr("Profiles")

    signal select(string profileID)
    signal newProfile()
    signal refresh()

    color: Role.canvas

    RefreshToolbar {
        id: toolbar
        objectName: "refreshToolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        onRefresh: screen.refresh()
    }

    ListView {
        id: list
        objectName: "profileList"
        anchors.top: toolbar.bottom
        anchors.bottom: bottomBar.top
        anchors.left: parent.left
        anchors.right: parent.right
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: screen.profiles

        delegate: CardRow {
            id: row
            required property int index
            required property string profileID
            required property string name
            required property bool hasProxy
            required property string description
            readonly property bool selected: screen.selectedProfileID !== ""
                && profileID === screen.selectedProfileID

            objectName: "profileRow" + index
            topInset: index === 0 ? Token.space.lg : Token.space.xs
            bottomInset: Token.space.sm
            horizontalInset: Token.space.lg

            T.AbstractButton {
                objectName: "profileButton"
                width: parent.width
                implicitHeight: label.implicitHeight + 2 * Token.space.md
                Accessible.role: Accessible.Button
                Accessible.name: row.name
                Accessible.description: subtitle.text
                Accessible.selectable: true
                Accessible.selected: row.selected
                Accessible.onPressAction: if (enabled) clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()

                FocusRing { controlRadius: Token.radius.lg }
                onClicked: screen.select(row.profileID)

                background: null
                contentItem: Item {
                    RowLayout {
                        id: label
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: Token.space.md

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: Token.space.xxs
                            Text {
                                objectName: "profileName"
                                Layout.fillWidth: true
                                text: row.name
                                textFormat: Text.PlainText
                                font: Typography.button
                                color: Role.textPrimary
                                elide: Text.ElideRight
                            }
                            Text {
                                id: subtitle
                                objectName: "profileSubtitle"
                                Layout.fillWidth: true
                                text: row.hasProxy ? row.description : qsTr("No proxy")
                                textFormat: Text.PlainText
                                font: Typography.monoCaption
                                color: Role.textSecondary
                                elide: Text.ElideRight
                            }
                        }
                        SymbolImage {
                            objectName: "selectedMark"
                            visible: row.selected
                            name: "checkmark.circle.fill"
                            color: Role.tint
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: newButton.implicitHeight + Token.space.md
        color: Role.canvas

        ActionButton {
            id: newButton
            objectName: "newProfileButton"
            x: Token.space.lg
            width: parent.width - 2 * Token.space.lg
            text: qsTr("New profile")
            kind: ActionAppearance.Primary
            onClicked: screen.newProfile()
        }
    }
}
