import QtQuick
import QtQuick.Templates as T
import DesignSystem
import TrelkUi

// The account page: the app's version and build with the update command after it, the way to the
// data page, the maker's four pages and the way to uninstall. It keeps nothing; the two navigation
// rows ask the caller to show a page.
ListPage {
    id: screen

    // As the information property list gives them, the dash where it has none.
    property string version: AppBundle.version
    property string buildNumber: AppBundle.buildNumber
    // The app's updater (UpdatesObject): the window's own "Check for Updates…", for desktops without
    // a tray; without one the row is not shown.
    property var updates: null
    signal showDataDisclosure()
    signal showUninstall()

    title: qsTr("Account")

    // A row of the links card or the uninstall card: symbol, title and the rest of the row, all of
    // it taking the click.
    component LinkRow: T.AbstractButton {
        id: row
        property string symbol
        property color tone: Role.textPrimary
        property color symbolTone: Role.tint

        width: parent.width
        implicitHeight: Math.max(rowSymbol.height, rowTitle.implicitHeight)
        Accessible.name: text
        Accessible.onPressAction: if (enabled) clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        focusPolicy: Qt.TabFocus
        opacity: enabled ? 1.0 : 0.4

        contentItem: Item {
            Item {
                width: 22
                height: parent.height
                SymbolImage {
                    id: rowSymbol
                    objectName: "rowSymbol"
                    anchors.centerIn: parent
                    name: row.symbol
                    color: row.symbolTone
                    width: 18
                    height: 18
                    Accessible.ignored: true
                }
            }
            Text {
                id: rowTitle
                objectName: "rowTitle"
                x: 22 + Token.space.md
                width: parent.width - x
                anchors.verticalCenter: parent.verticalCenter
                text: row.text
                font: Typography.body
                color: row.tone
                wrapMode: Text.Wrap
            }
        }
        background: Item {}
        FocusRing { controlRadius: Token.radius.sm }
    }

    component Divider: Rectangle {
        width: parent.width
        height: 1
        color: Role.border
    }

    CardRow {
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "versionCard"
            width: parent.width
            Item {
                width: parent.width
                height: Math.max(versionLabel.implicitHeight, versionText.implicitHeight)
                PageText {
                    id: versionLabel
                    objectName: "versionLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Version")
                    font: Typography.body
                    color: Role.textPrimary
                }
                PageText {
                    id: versionText
                    objectName: "versionText"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("%1 (%2)").arg(screen.version).arg(screen.buildNumber)
                    font: Typography.monoCallout
                    color: Role.textSecondary
                }
            }
        }
    }
    CardRow {
        visible: screen.updates !== null
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "updatesCard"
            width: parent.width
            LinkRow {
                objectName: "checkForUpdatesRow"
                enabled: screen.updates !== null && screen.updates.canCheck
                symbol: "arrow.down.circle"
                text: qsTr("Check for Updates…")
                onClicked: screen.updates.checkForUpdates()
            }
        }
    }
    CardRow {
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "linksCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.md
                LinkRow {
                    objectName: "yourDataRow"
                    symbol: "lock.shield"
                    text: qsTr("Your data")
                    onClicked: screen.showDataDisclosure()
                }
                Divider {}
                LinkRow {
                    objectName: "privacyRow"
                    symbol: "hand.raised"
                    text: qsTr("Privacy policy")
                    onClicked: Links.open(Links.privacyPolicy)
                }
                Divider {}
                LinkRow {
                    objectName: "termsRow"
                    symbol: "doc.text"
                    text: qsTr("Terms of service")
                    onClicked: Links.open(Links.terms)
                }
                Divider {}
                LinkRow {
                    objectName: "supportRow"
                    symbol: "envelope"
                    text: qsTr("Support")
                    onClicked: Links.open(Links.support)
                }
                Divider {}
                LinkRow {
                    objectName: "communityRow"
                    symbol: "paperplane"
                    text: qsTr("Telegram group")
                    onClicked: Links.open(Links.community)
                }
            }
        }
    }
    CardRow {
        topInset: Token.space.sm
        bottomInset: Token.space.xl
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "uninstallCard"
            width: parent.width
            LinkRow {
                objectName: "uninstallRow"
                symbol: "trash"
                text: qsTr("Uninstall Trelk proxy…")
                tone: Role.danger
                symbolTone: Role.danger
                onClicked: screen.showUninstall()
            }
        }
    }
}
