import QtQuick
import DesignSystem
import TrelkUi

// The page shown while the tunnel helper is neither being reached nor ready: one card that says what
// the system waits for or what went wrong, the set-up guide while the helper still has to be let
// in, and a retry. A pure function of `activationState`.
ListPage {
    id: screen

    // ActivationObject.State.
    property int activationState: ActivationObject.Failed
    // The account the administrator adds to the helper's group, shown verbatim in the command.
    property string userName
    signal retry()

    readonly property bool needsApproval: activationState === ActivationObject.NeedsApproval

    title: qsTr("Tunnel helper")

    function headline(state) {
        switch (state) {
        case ActivationObject.NeedsApproval:
            return qsTr("Allow the tunnel helper")
        case ActivationObject.NeedsApplicationsFolder:
            return qsTr("Install the Trelk proxy package")
        case ActivationObject.NeedsReboot:
            return qsTr("Restart your computer")
        default:
            return qsTr("The tunnel helper didn't start")
        }
    }

    function explanation(state) {
        switch (state) {
        case ActivationObject.NeedsApproval:
            return qsTr("Trelk proxy routes traffic through a tunnel helper, which an administrator lets in once: "
                        + "start it with sudo systemctl enable --now trelk-tunneld and add your account to its "
                        + "group with sudo usermod -aG trelk %1, then log out and in again.").arg(screen.userName)
        case ActivationObject.NeedsApplicationsFolder:
            return qsTr("The tunnel helper is installed only with the trelk-proxy package. Install the package, "
                        + "open Trelk proxy from your apps and try again.")
        case ActivationObject.NeedsReboot:
            return qsTr("The system will finish setting up the tunnel helper after a restart.")
        case ActivationObject.Failed:
            return qsTr("The system couldn't start the tunnel helper Trelk proxy needs to connect. Try again. "
                        + "If it keeps failing, reinstall Trelk proxy.")
        default:
            return ""
        }
    }

    CardRow {
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg

        SurfaceCard {
            objectName: "messageCard"
            width: parent.width

            Column {
                width: parent.width
                spacing: Token.space.sm

                PageText {
                    objectName: "messageTitle"
                    width: parent.width
                    text: screen.headline(screen.activationState)
                    font: Typography.button
                    color: Role.textPrimary
                    wrapMode: Text.Wrap
                }
                PageText {
                    objectName: "messageText"
                    width: parent.width
                    visible: text !== ""
                    text: screen.explanation(screen.activationState)
                    textFormat: Text.PlainText
                    font: Typography.callout
                    color: Role.textSecondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    bar: [
        ActionButton {
            objectName: "openGuide"
            visible: screen.needsApproval
            text: qsTr("Open set-up guide")
            kind: ActionAppearance.Primary
            onClicked: Links.open(Links.helperGuide)
        },
        ActionButton {
            objectName: "tryAgain"
            text: qsTr("Try again")
            kind: ActionAppearance.Primary
            onClicked: screen.retry()
        }
    ]
}
