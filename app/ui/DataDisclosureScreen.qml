import QtQuick
import QtQuick.Layouts
import DesignSystem
import TrelkUi

// What happens to what the user enters: an introduction and four cards. During onboarding the page
// ends in "Continue"; opened from the account page it has no button.
ListPage {
    id: screen

    // A function to call from "Continue", or null for a page without the button. What it gives back,
    // when it is a text that is not empty, is the error shown above the button.
    property var continueAction: null
    property string continueError: ""

    title: qsTr("Your data")

    component DisclosureCard: SurfaceCard {
        id: card
        property string symbol
        property string heading
        property string text

        width: parent.width

        Row {
            width: parent.width
            spacing: Token.space.md

            // The text column of every card starts at the same place whatever the symbol's width.
            Item {
                width: 22
                height: symbolImage.height
                SymbolImage {
                    id: symbolImage
                    objectName: "cardSymbol"
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: card.symbol
                    color: Role.tint
                    width: 18
                    height: 18
                    Accessible.ignored: true
                }
            }
            Column {
                width: parent.width - 22 - Token.space.md
                spacing: Token.space.xs
                PageText {
                    objectName: "cardTitle"
                    width: parent.width
                    text: card.heading
                    font: Typography.button
                    color: Role.textPrimary
                    wrapMode: Text.Wrap
                }
                PageText {
                    objectName: "cardText"
                    width: parent.width
                    text: card.text
                    font: Typography.callout
                    color: Role.textSecondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    CardRow {
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        PageText {
            objectName: "introduction"
            width: parent.width
            text: qsTr("Trelk proxy works without an account and doesn't collect anything. Here is what happens "
                       + "to what you enter.")
            font: Typography.body
            color: Role.textSecondary
            wrapMode: Text.Wrap
        }
    }
    CardRow {
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        DisclosureCard {
            objectName: "keyringCard"
            symbol: "key"
            heading: qsTr("Kept in your keyring")
            text: qsTr("Proxy addresses, usernames and passwords are kept in your desktop's keyring, encrypted "
                       + "with your login password, on this computer only. The tunnel helper keeps a copy of the "
                       + "connected proxy's settings that only the system administrator can read.")
        }
    }
    CardRow {
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        DisclosureCard {
            objectName: "trackingCard"
            symbol: "eye.slash"
            heading: qsTr("No analytics or tracking")
            text: qsTr("No ads, no analytics. Besides your proxy, the app talks to three kinds of outside "
                       + "services: four public address services, asked through your proxy when you check it and "
                       + "each time you connect, to find the address your traffic leaves from; a public DNS "
                       + "resolver, asked through your proxy while connected, for the lookups the app doesn't "
                       + "answer itself; and our update server, when the app checks for updates. We don't "
                       + "collect contact info, identifiers, usage data or diagnostics.")
        }
    }
    CardRow {
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        DisclosureCard {
            objectName: "updatesCard"
            symbol: "arrow.down.circle"
            heading: qsTr("Checks for updates")
            text: qsTr("Trelk proxy checks whether a new version is out, automatically only if you allow it. "
                       + "Nothing about this computer or your proxies is sent.")
        }
    }
    CardRow {
        topInset: Token.space.sm
        bottomInset: Token.space.xl
        horizontalInset: Token.space.lg
        DisclosureCard {
            objectName: "trafficCard"
            symbol: "arrow.left.arrow.right"
            heading: qsTr("Traffic goes to your proxy")
            text: qsTr("While connected, your traffic goes through the proxy you set up and never through our "
                       + "servers. The app doesn't keep a history of the sites you visit.")
        }
    }

    bar: [
        PageText {
            objectName: "continueError"
            Layout.fillWidth: true
            visible: screen.continueAction !== null && screen.continueError !== ""
            text: screen.continueError
            textFormat: Text.PlainText
            font: Typography.caption
            color: Role.danger
            wrapMode: Text.Wrap
        },
        ActionButton {
            objectName: "continueButton"
            visible: screen.continueAction !== null
            text: qsTr("Continue")
            kind: ActionAppearance.Primary
            onClicked: {
                const error = screen.continueAction()
                screen.continueError = typeof error === "string" ? error : ""
            }
        }
    ]
}
