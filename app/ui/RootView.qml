import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import DesignSystem
import TrelkUi

// The main window's content: the uninstall page, the onboarding disclosure, the tunnel helper's page
// or the main stack on the navigator's path, whichever RootViewObject.content says, with the
// edit-conflict alert over it. It tells the view when the window shows it and which phase the window
// is in; every action goes to the view.
Rectangle {
    id: root

    required property RootViewObject view

    // Shown while the window is; background while it is minimized, active while it has the focus.
    readonly property bool windowShown: Window.visibility !== Window.Hidden
    readonly property int phase: Window.active ? RootViewObject.Active
        : Window.visibility === Window.Minimized ? RootViewObject.Background : RootViewObject.Inactive

    function sync() {
        if (root.windowShown) {
            root.view.appear()
            root.view.setScenePhase(root.phase)
        } else {
            root.view.disappear()
        }
    }
    onWindowShownChanged: sync()
    onPhaseChanged: sync()
    Component.onCompleted: {
        sync()
        syncAlert()
    }
    Component.onDestruction: root.view.disappear()

    color: Role.canvas
    implicitWidth: 400
    implicitHeight: 720

    // A content of one page in a stack of its own: its title above it and no way back.
    component SinglePage: ColumnLayout {
        id: single
        default property alias page: holder.data
        readonly property Item shown: holder.children.length > 0 ? holder.children[0] : null
        spacing: 0
        NavigationBar {
            objectName: "navigationBar"
            Layout.fillWidth: true
            title: single.shown && single.shown.title !== undefined ? single.shown.title : ""
        }
        Item {
            id: holder
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    Loader {
        id: content
        objectName: "content"
        anchors.fill: parent
        sourceComponent: {
            switch (root.view.content) {
            case RootViewObject.Uninstall:
                return uninstallContent
            case RootViewObject.Onboarding:
                return onboardingContent
            case RootViewObject.TunnelHelper:
                return helperContent
            default:
                return mainContent
            }
        }
    }

    Component {
        id: uninstallContent
        SinglePage {
            objectName: "uninstallContent"
            UninstallScreen {
                anchors.fill: parent
                uninstaller: root.view.uninstaller
                quitAction: function() { root.view.quit() }
            }
        }
    }

    Component {
        id: onboardingContent
        SinglePage {
            objectName: "onboardingContent"
            DataDisclosureScreen {
                anchors.fill: parent
                continueAction: function() { return root.view.acceptDisclosure() }
            }
        }
    }

    Component {
        id: helperContent
        SinglePage {
            objectName: "helperContent"
            SystemExtensionScreen {
                anchors.fill: parent
                activationState: root.view.activation.state
                userName: root.view.activation.userName
                onRetry: root.view.retryActivation()
            }
        }
    }

    Component {
        id: mainContent
        Item {
            objectName: "mainContent"
            readonly property Item page: stack.currentItem
            // The editor draws its own bar, with its own back item and title.
            readonly property bool pageHasBar: page !== null && page.drawsOwnBar === true

            NavigationBar {
                id: bar
                objectName: "navigationBar"
                width: parent.width
                visible: !parent.pageHasBar
                title: parent.page && parent.page.title !== undefined ? parent.page.title : ""
                showsBack: stack.canGoBack
                onBack: stack.goBack()
            }

            PageStack {
                id: stack
                objectName: "mainStack"
                anchors.top: bar.visible ? bar.bottom : parent.top
                anchors.bottom: parent.bottom
                width: parent.width
                navigator: root.view.navigator
                home: homePage
                pageFor: function(destination) {
                    switch (destination.kind) {
                    case "account": return accountPage
                    case "dataDisclosure": return disclosurePage
                    case "profiles": return profilesPage
                    case "editProfile":
                    case "newProfile": return editorPage
                    case "uninstall": return uninstallPage
                    }
                    return null
                }
            }

            Component {
                id: homePage
                ProfileScreen {
                    objectName: "homePage"
                    model: root.view.model
                    checkProxy: function(profileID, receiver) { root.view.model.checkProxy(profileID, receiver) }
                    onToggle: root.view.toggle()
                    onSelectProfile: (profileID) => root.view.selectProfile(profileID)
                    onOpenProfiles: root.view.openProfiles()
                    onOpenProfileSettings: root.view.openProfileSettings()
                    onOpenAccount: root.view.openAccount()
                }
            }
            Component {
                id: accountPage
                AccountScreen {
                    objectName: "accountPage"
                    property var destination
                    updates: root.view.updates
                    onShowDataDisclosure: root.view.navigator.push("dataDisclosure")
                    onShowUninstall: root.view.navigator.push("uninstall")
                }
            }
            Component {
                id: disclosurePage
                DataDisclosureScreen {
                    objectName: "disclosurePage"
                    property var destination
                }
            }
            Component {
                id: profilesPage
                ProfilesScreen {
                    objectName: "profilesPage"
                    property var destination
                    profiles: root.view.model.profiles
                    selectedProfileID: root.view.listedSelection
                    onSelect: (profileID) => root.view.selectFromList(profileID)
                    onNewProfile: root.view.newProfile()
                    onRefresh: root.view.refresh()
                }
            }
            Component {
                id: uninstallPage
                UninstallScreen {
                    objectName: "uninstallPage"
                    property var destination
                    uninstaller: root.view.uninstaller
                    quitAction: function() { root.view.quit() }
                }
            }
            // The editor's page keeps its editor, and with it what was typed, for as long as the
            // profile is in the library; without it the page is empty.
            Component {
                id: editorPage
                Item {
                    id: holder
                    objectName: "editorPage"
                    property var destination
                    readonly property bool present: destination !== undefined
                        && (destination.kind === "newProfile"
                            || root.view.profileIDs.indexOf(destination.profileID) >= 0)
                    readonly property bool drawsOwnBar: editorLoader.item !== null
                    // While something is unsaved the editor is left only through its own buttons.
                    readonly property bool refusesBack: editorLoader.item !== null
                        && editorLoader.item.hidesBackButton
                    readonly property string title: editorLoader.item ? editorLoader.item.title : ""

                    Loader {
                        id: editorLoader
                        anchors.fill: parent
                        active: holder.present
                        sourceComponent: ProfileEditorScreen {
                            id: editorScreen
                            objectName: "editorScreen"
                            editor: root.view.editorFor(holder.destination, editorScreen)
                            onBack: stack.goBack()
                        }
                    }
                }
            }
        }
    }

    // The alert is open while the navigator holds a conflict.
    function syncAlert() {
        if (root.view.navigator.showingConflict) alert.open()
        else alert.close()
    }
    Connections {
        target: root.view.navigator
        function onConflictChanged() { root.syncAlert() }
    }

    // A save that lost the race against another writer, until the user decides.
    T.Popup {
        id: alert
        objectName: "conflictAlert"
        parent: root
        anchors.centerIn: parent
        width: Math.min(root.width - 2 * Token.space.xl, 320)
        modal: true
        dim: true
        // The keyboard answers it too: shown, it has the focus, on its first button, and Tab goes round
        // its two buttons, never to the page below.
        focus: true
        // Escape answers as the button with the cancel role does; the alert closes when the conflict
        // is gone.
        closePolicy: T.Popup.NoAutoClose
        padding: Token.space.lg
        // The template sizes nothing by itself.
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        onClosed: root.view.conflictDismissed()

        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.3) }
        background: Rectangle {
            objectName: "alertBackground"
            radius: Token.radius.xl
            color: Role.surface
            border.color: Role.border
            border.width: 1
        }

        contentItem: ColumnLayout {
            spacing: Token.space.md
            Accessible.role: Accessible.AlertMessage
            Accessible.name: alertTitle.text
            Accessible.description: alertMessage.text
            Text {
                id: alertTitle
                objectName: "alertTitle"
                Layout.fillWidth: true
                text: qsTr("Changed elsewhere")
                font: Typography.button
                color: Role.textPrimary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                id: alertMessage
                objectName: "alertMessage"
                Layout.fillWidth: true
                text: qsTr("This entry was changed in another place while you were editing it.")
                font: Typography.callout
                color: Role.textSecondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            ActionButton {
                id: overwriteButton
                objectName: "overwriteButton"
                focus: true
                KeyNavigation.backtab: discardButton
                Layout.fillWidth: true
                text: qsTr("Overwrite")
                kind: ActionAppearance.Primary
                onClicked: root.view.overwriteConflict()
            }
            ActionButton {
                id: discardButton
                objectName: "discardButton"
                KeyNavigation.tab: overwriteButton
                Layout.fillWidth: true
                text: qsTr("Discard")
                kind: ActionAppearance.Secondary
                onClicked: root.view.discardConflict()
            }
            Shortcut {
                sequences: [StandardKey.Cancel]
                enabled: alert.opened
                onActivated: root.view.discardConflict()
            }
        }
    }
}
