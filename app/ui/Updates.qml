import QtQuick
import DesignSystem
import TrelkUi

// The updates window's page: what the last check found (or that one runs), what is new in a newer
// version, and once, the question whether the app may check by itself every day. The button below
// opens a newer version's download page, or starts a check while one can start.
ListPage {
    id: screen

    // The app's updater (UpdatesObject).
    required property var updates

    readonly property int face: updates.face

    title: qsTr("Software updates")

    CardRow {
        topInset: Token.space.lg
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "statusCard"
            width: parent.width

            Row {
                width: parent.width
                spacing: Token.space.md

                Item {
                    width: 22
                    height: statusSymbol.height
                    SymbolImage {
                        id: statusSymbol
                        objectName: "statusSymbol"
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: screen.face === UpdatesObject.UpToDate ? "checkmark.circle.fill"
                            : screen.face === UpdatesObject.CheckFailed ? "xmark.circle.fill"
                            : "arrow.down.circle"
                        color: screen.face === UpdatesObject.UpToDate ? Role.success
                            : screen.face === UpdatesObject.CheckFailed ? Role.danger : Role.tint
                        width: 18
                        height: 18
                        Accessible.ignored: true
                    }
                }
                Column {
                    width: parent.width - 22 - Token.space.md
                    spacing: Token.space.xs
                    Text {
                        objectName: "statusTitle"
                        textFormat: Text.PlainText
                        width: parent.width
                        text: {
                            switch (screen.face) {
                            case UpdatesObject.Checking:
                                return qsTr("Checking for updates…")
                            case UpdatesObject.UpToDate:
                                return qsTr("Trelk proxy is up to date")
                            case UpdatesObject.UpdateAvailable:
                                return qsTr("Trelk proxy %1 is available").arg(screen.updates.newestVersion)
                            case UpdatesObject.CheckFailed:
                                return qsTr("Couldn't check for updates")
                            default:
                                return qsTr("Check for updates")
                            }
                        }
                        font: Typography.button
                        color: Role.textPrimary
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    PageText {
                        objectName: "statusText"
                        textFormat: Text.PlainText
                        width: parent.width
                        // A failed check's reason is the updater's own text, shown as it is.
                        text: {
                            const current = screen.updates.currentVersion
                            const build = screen.updates.currentBuild
                            switch (screen.face) {
                            case UpdatesObject.Checking:
                                return qsTr("Looking for a version newer than %1 (%2).").arg(current).arg(build)
                            case UpdatesObject.UpToDate:
                                return qsTr("Version %1 (%2) is the newest version.").arg(current).arg(build)
                            case UpdatesObject.UpdateAvailable:
                                return qsTr("Version %1 (%2) is out. You have version %3 (%4).")
                                    .arg(screen.updates.newestVersion).arg(screen.updates.newestBuild)
                                    .arg(current).arg(build)
                            case UpdatesObject.CheckFailed:
                                return screen.updates.errorText
                            default:
                                return qsTr("You have Trelk proxy %1 (%2).").arg(current).arg(build)
                            }
                        }
                        font: Typography.callout
                        color: screen.face === UpdatesObject.CheckFailed ? Role.danger : Role.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    CardRow {
        visible: screen.face === UpdatesObject.UpdateAvailable && screen.updates.notes !== ""
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "notesCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.xs
                Text {
                    objectName: "notesTitle"
                    width: parent.width
                    text: qsTr("What's new")
                    font: Typography.button
                    color: Role.textPrimary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                PageText {
                    objectName: "notesText"
                    width: parent.width
                    text: screen.updates.notes
                    textFormat: Text.PlainText
                    font: Typography.callout
                    color: Role.textSecondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    CardRow {
        visible: !screen.updates.consentAsked
        topInset: Token.space.sm
        bottomInset: Token.space.sm
        horizontalInset: Token.space.lg
        SurfaceCard {
            objectName: "consentCard"
            width: parent.width
            Column {
                width: parent.width
                spacing: Token.space.sm
                Text {
                    objectName: "consentTitle"
                    width: parent.width
                    text: qsTr("Check for updates automatically?")
                    font: Typography.button
                    color: Role.textPrimary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                PageText {
                    objectName: "consentText"
                    width: parent.width
                    text: qsTr("Trelk proxy can check once a day whether a new version is out. Only the app's "
                               + "name and version are sent, nothing about this computer or your proxies.")
                    font: Typography.callout
                    color: Role.textSecondary
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    objectName: "allowButton"
                    text: qsTr("Check Automatically")
                    kind: ActionAppearance.Tinted
                    onClicked: screen.updates.setAutomaticChecks(true)
                }
                ActionButton {
                    objectName: "declineButton"
                    text: qsTr("Don't Check")
                    kind: ActionAppearance.Secondary
                    onClicked: screen.updates.setAutomaticChecks(false)
                }
            }
        }
    }

    CardRow {
        visible: screen.updates.consentAsked
        topInset: Token.space.sm
        bottomInset: Token.space.xl
        horizontalInset: Token.space.lg
        PageText {
            objectName: "scheduleText"
            width: parent.width
            text: screen.updates.automaticChecks ? qsTr("Trelk proxy checks for updates once a day.")
                                                 : qsTr("Trelk proxy checks for updates only when you ask.")
            font: Typography.caption
            color: Role.textSecondary
            wrapMode: Text.Wrap
        }
    }

    bar: [
        ActionButton {
            objectName: "downloadButton"
            visible: screen.face === UpdatesObject.UpdateAvailable
            text: qsTr("Open Download Page")
            kind: ActionAppearance.Primary
            Accessible.description: qsTr("Opens the page of the new version in your browser")
            onClicked: Links.open(screen.updates.downloadPage)
        },
        ActionButton {
            objectName: "checkButton"
            enabled: screen.updates.canCheck
            text: qsTr("Check for Updates…")
            kind: screen.face === UpdatesObject.UpdateAvailable ? ActionAppearance.Secondary
                                                                : ActionAppearance.Primary
            onClicked: screen.updates.checkForUpdates()
        }
    ]
}
