import QtQuick
import QtQuick.Controls.Basic as Basic
import QtQuick.Templates as T
import DesignSystem
import TrelkUi

// The uninstall page's three faces, after the uninstaller's state: the confirmation with the choice
// to delete the profiles, the step under way, and the report with the package to remove last. Its
// last button asks the software centre for the app's page and then quits through `quitAction`.
ListPage {
    id: screen

    // The UninstallerObject of the app.
    required property QtObject uninstaller
    // The app's function that ends it.
    required property var quitAction

    readonly property int phase: uninstaller.phase

    title: qsTr("Uninstall Trelk proxy")

    function progressText(phase, step) {
        if (phase === UninstallerObject.WaitingForApproval)
            return qsTr("The system asks you to confirm removing the tunnel helper's access.")
        switch (step) {
        case UninstallerObject.StopTunnel:
        case UninstallerObject.RemoveConfiguration:
            return qsTr("Removing the VPN configuration…")
        case UninstallerObject.RemoveExtension:
            return qsTr("Clearing your tunnel log in the tunnel helper…")
        case UninstallerObject.DeleteProfiles:
            return qsTr("Deleting profiles…")
        default:
            return qsTr("Clearing settings…")
        }
    }

    // The first matching row wins: a failure, then a removal that ends with a restart.
    function reportHeadline() {
        return uninstaller.somethingFailed ? qsTr("Some things weren't removed") : qsTr("Everything is removed")
    }
    function reportDetail() {
        if (uninstaller.somethingFailed)
            return qsTr("Remove what's left by hand: the VPN configuration in /var/lib/trelk-tunneld, the tunnel "
                        + "helper with sudo systemctl disable --now trelk-tunneld.")
        if (uninstaller.finishesAfterRestart)
            return qsTr("The tunnel helper's access goes away after you restart your computer.")
        return qsTr("Nothing of Trelk proxy is left on this computer except the app itself.")
    }

    component DetailText: PageText {
        width: parent.width
        font: Typography.callout
        color: Role.textSecondary
        wrapMode: Text.Wrap
    }
    component RemovedItem: Row {
        id: removed
        property alias text: label.text
        width: parent.width
        spacing: Token.space.sm
        SymbolImage {
            objectName: "removedSymbol"
            name: "minus.circle"
            color: Role.textPrimary
            width: 16
            height: 16
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        PageText {
            id: label
            objectName: "removedText"
            width: removed.width - 16 - Token.space.sm
            font: Typography.body
            color: Role.textPrimary
            wrapMode: Text.Wrap
        }
    }

    // --- Confirmation ---
    CardRow {
        visible: screen.phase === UninstallerObject.Confirming
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        PageText {
            objectName: "confirmIntro"
            width: parent.width
            text: qsTr("Trelk proxy removes everything it added to your computer. Then you remove the app itself "
                       + "with its package.")
            font: Typography.body
            color: Role.textSecondary
            wrapMode: Text.Wrap
        }
    }
    CardRow {
        visible: screen.phase === UninstallerObject.Confirming
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "removedCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.sm
                RemovedItem { objectName: "removedConfiguration"; text: qsTr("The VPN configuration kept by the tunnel helper") }
                RemovedItem { objectName: "removedHelper"; text: qsTr("Your tunnel log kept by the tunnel helper") }
                RemovedItem { objectName: "removedData"; text: qsTr("Settings and caches on this computer") }
            }
        }
    }
    CardRow {
        visible: screen.phase === UninstallerObject.Confirming
        topInset: Token.space.sm
        bottomInset: Token.space.xl
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "profilesCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.xs
                T.CheckBox {
                    id: deleteProfiles
                    objectName: "deleteProfiles"
                    width: parent.width
                    text: qsTr("Also delete my profiles")
                    onToggled: screen.uninstaller.deleteProfiles = checked
                    Accessible.name: text
                    FocusRing { controlRadius: Token.radius.sm }
                    // A press or a toggle through accessibility toggles the box as a click does: the
                    // toolkit's own toggle would set the box alone, not the choice.
                    function toggleAsClicked() {
                        if (!enabled) return
                        toggle()
                        toggled()
                    }
                    Accessible.onPressAction: toggleAsClicked()
                    Accessible.onToggleAction: toggleAsClicked()
                    implicitHeight: Math.max(box.height, checkTitle.implicitHeight)
                    spacing: Token.space.sm
                    indicator: Rectangle {
                        id: box
                        objectName: "checkBox"
                        width: 18
                        height: 18
                        y: (deleteProfiles.height - height) / 2
                        radius: Token.radius.sm / 2
                        color: deleteProfiles.checked ? Role.accent : Role.surface
                        border.width: deleteProfiles.checked ? 0 : 1.5
                        border.color: Role.border
                        SymbolImage {
                            objectName: "checkMark"
                            anchors.centerIn: parent
                            visible: deleteProfiles.checked
                            name: "checkmark"
                            color: Role.onAccent
                            width: 14
                            height: 14
                        }
                    }
                    contentItem: Text {
                        id: checkTitle
                        objectName: "deleteProfilesTitle"
                        leftPadding: box.width + deleteProfiles.spacing
                        text: deleteProfiles.text
                        font: Typography.body
                        color: Role.textPrimary
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.Wrap
                    }
                }
                // The box shows the uninstaller's choice whoever changed it, a click included.
                Binding {
                    target: deleteProfiles
                    property: "checked"
                    value: screen.uninstaller.deleteProfiles
                }
                DetailText {
                    objectName: "profilesNote"
                    text: qsTr("Profiles are kept in your keyring on this computer. Deleting them removes them "
                               + "for good.")
                }
            }
        }
    }

    // --- Progress ---
    CardRow {
        visible: screen.phase === UninstallerObject.Working || screen.phase === UninstallerObject.WaitingForApproval
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "progressCard"
            width: parent.width
            Row {
                width: parent.width
                spacing: Token.space.md
                Basic.BusyIndicator {
                    id: spinner
                    objectName: "spinner"
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 24
                    implicitHeight: 24
                    running: true
                    palette.dark: Role.tint
                }
                PageText {
                    objectName: "progressText"
                    width: parent.width - spinner.width - Token.space.md
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.progressText(screen.phase, screen.uninstaller.step)
                    font: Typography.body
                    color: Role.textPrimary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    // --- Report ---
    CardRow {
        visible: screen.phase === UninstallerObject.Finished
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "reportCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.sm
                PageText {
                    objectName: "reportHeadline"
                    width: parent.width
                    text: screen.reportHeadline()
                    font: Typography.button
                    color: Role.textPrimary
                    wrapMode: Text.Wrap
                }
                DetailText {
                    objectName: "reportDetail"
                    text: screen.reportDetail()
                }
            }
        }
    }
    CardRow {
        visible: screen.phase === UninstallerObject.Finished
        topInset: Token.space.sm
        bottomInset: Token.space.xl
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "lastStepCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.xs
                PageText {
                    objectName: "lastStepTitle"
                    width: parent.width
                    text: qsTr("Last step")
                    font: Typography.button
                    color: Role.textPrimary
                }
                DetailText {
                    objectName: "lastStepText"
                    text: qsTr("Remove the Trelk proxy package to finish, in your software centre or with this "
                               + "command:")
                }
                // Data, not translated; selectable so that it can be copied.
                TextEdit {
                    objectName: "command"
                    width: parent.width
                    text: "sudo apt purge trelk-proxy"
                    font: Typography.monoCallout
                    color: Role.textPrimary
                    selectionColor: Role.tintSurface
                    selectedTextColor: Role.textPrimary
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    wrapMode: TextEdit.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    bar: [
        ActionButton {
            objectName: "uninstallButton"
            visible: screen.phase === UninstallerObject.Confirming
            text: qsTr("Uninstall")
            kind: ActionAppearance.Destructive
            onClicked: screen.uninstaller.start()
        },
        ActionButton {
            objectName: "quitButton"
            visible: screen.phase === UninstallerObject.Finished
            text: qsTr("Open Software Centre and Quit")
            kind: ActionAppearance.Primary
            onClicked: {
                Links.open(Links.softwareCentre)
                screen.quitAction()
            }
        }
    ]
}
