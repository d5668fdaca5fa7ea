import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import DesignSystem
import TrelkUi

// The home screen: the selected profile, its proxy check and the tunnel button, all in one panel on
// the bottom edge of the page. It reads the model and calls nothing itself: every control goes
// through the actions below, which the root view connects.
Rectangle {
    id: screen

    required property ModelObject model

    // Actions.
    signal toggle()
    signal selectProfile(string profileID)
    signal openProfiles()
    signal openProfileSettings()
    signal openAccount()
    // The proxy check: function(profileID, receiver) that checks and then calls
    // receiver.checkFinished(state, message) (see ModelObject.checkProxy).
    property var checkProxy: function(profileID, receiver) {}

    // The screen's own check: "idle", "checking", "success" or "error" with its message.
    property string checkState: "idle"
    property string checkMessage: ""

    readonly property var selected: model.selectedProfile
    readonly property bool hasSelection: selected.profileID !== undefined
    readonly property bool hasProxy: hasSelection && selected.hasProxy
    // The page's navigation title.
    readonly property string title: hasSelection ? selected.name : qsTr("Trelk proxy")

    function runCheck() {
        if (!screen.hasProxy) return
        screen.checkState = "checking"
        screen.checkMessage = ""
        screen.checkProxy(screen.selected.profileID, screen)
    }

    function checkFinished(state, message) {
        screen.checkMessage = message
        screen.checkState = state
    }

    color: Role.canvas

    HomeToolbar {
        id: toolbar
        objectName: "homeToolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        settings: screen.hasSelection
            ? { label: qsTr("Profile settings for %1").arg(screen.selected.name),
                action: function() { screen.openProfileSettings() } }
            : null
        onOpenProfiles: screen.openProfiles()
        onOpenAccount: screen.openAccount()
    }

    Rectangle {
        objectName: "contentPanel"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: content.implicitHeight + Token.space.md
        color: Role.canvas

        ColumnLayout {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: Token.space.lg
            anchors.rightMargin: Token.space.lg
            spacing: Token.space.sm

            PageText {
                objectName: "errorMessage"
                Layout.fillWidth: true
                visible: text !== ""
                text: screen.model.errorMessage
                textFormat: Text.PlainText
                font: Typography.caption
                color: Role.danger
                wrapMode: Text.Wrap
            }
            PageText {
                objectName: "failureDetail"
                Layout.fillWidth: true
                visible: text !== ""
                text: screen.model.failureDetail
                textFormat: Text.PlainText
                font: Typography.caption
                color: Role.danger
                wrapMode: Text.Wrap
            }
            PageText {
                objectName: "checkError"
                Layout.fillWidth: true
                visible: screen.checkState === "error"
                text: screen.checkMessage
                textFormat: Text.PlainText
                font: Typography.caption
                color: Role.danger
                wrapMode: Text.Wrap
            }

            Item {
                objectName: "profileCard"
                Layout.fillWidth: true
                visible: screen.hasProxy
                implicitHeight: cardButton.implicitHeight

                T.AbstractButton {
                    id: cardButton
                    objectName: "profileCardButton"
                    anchors.fill: parent
                    implicitHeight: card.implicitHeight
                    // What the card shows, read as one: the texts inside a button are not read apart.
                    Accessible.name: [headline.text, description.text, caption.visible ? caption.text : ""]
                        .filter(t => t !== "").join(", ")
                    Accessible.description: qsTr("Opens the profile settings")
                    Accessible.onPressAction: if (enabled) clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()

                    FocusRing { controlRadius: Token.radius.lg }
                    onClicked: screen.openProfileSettings()

                    contentItem: SurfaceCard {
                        id: card
                        RowLayout {
                            width: parent.width
                            spacing: Token.space.md
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: Token.space.xxs
                                Text {
                                    id: headline
                                    objectName: "proxyHeadline"
                                    Layout.fillWidth: true
                                    text: screen.hasProxy ? screen.selected.headline : ""
                                    textFormat: Text.PlainText
                                    font: Typography.button
                                    color: Role.textPrimary
                                    elide: Text.ElideRight
                                }
                                Text {
                                    id: description
                                    objectName: "proxyDescription"
                                    Layout.fillWidth: true
                                    text: screen.hasProxy ? screen.selected.description : ""
                                    textFormat: Text.PlainText
                                    font: Typography.monoCaption
                                    color: Role.textSecondary
                                    elide: Text.ElideRight
                                }
                                CheckSubtitle {
                                    id: caption
                                    objectName: "checkCaption"
                                    Layout.fillWidth: true
                                    readonly property var check: screen.selected.lastCheck
                                    visible: check !== undefined
                                    address: check ? check.address : ""
                                    country: check ? check.country : ""
                                    countryCode: check ? check.countryCode : ""
                                    checkedAt: check ? check.checkedAt : 0
                                    // Read as part of the card's name.
                                    Accessible.ignored: true
                                }
                            }
                            // Keeps the texts clear of the check button lying over it.
                            Item {
                                objectName: "checkPlaceholder"
                                implicitWidth: 48
                                implicitHeight: 48
                                Accessible.ignored: true
                            }
                        }
                    }
                    background: null
                }

                // A running check takes no presses, and they do not reach the card beneath either.
                MouseArea {
                    anchors.fill: checkButton
                    acceptedButtons: Qt.AllButtons
                }
                CheckButton {
                    id: checkButton
                    objectName: "checkButton"
                    anchors.right: parent.right
                    anchors.rightMargin: Token.space.lg
                    anchors.verticalCenter: parent.verticalCenter
                    label: qsTr("Check proxy")
                    isChecking: screen.checkState === "checking"
                    bordered: false
                    onClicked: screen.runCheck()
                }
            }

            ColumnLayout {
                objectName: "addProxyPrompt"
                Layout.fillWidth: true
                visible: !screen.hasProxy
                spacing: Token.space.sm

                PageText {
                    objectName: "addProxyText"
                    Layout.fillWidth: true
                    text: qsTr("Add a proxy to this profile to connect.")
                    font: Typography.callout
                    color: Role.textSecondary
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    objectName: "addProxyButton"
                    text: qsTr("Add proxy")
                    kind: ActionAppearance.Secondary
                    onClicked: screen.openProfileSettings()
                }
            }

            ActionButton {
                objectName: "tunnelButton"
                text: screen.model.tunnelTitle
                kind: screen.model.tunnelDestructive ? ActionAppearance.Destructive : ActionAppearance.Primary
                enabled: screen.model.tunnelEnabled
                onClicked: screen.toggle()
            }
        }
    }
}
