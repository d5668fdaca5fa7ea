import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Basic
import QtQuick.Templates as T
import DesignSystem
import TrelkUi

// The page on which a profile is created or edited: its name, the kind and address of its proxy with an
// optional login, a check of the proxy as typed, saving and deleting. Everything it shows comes from the
// editor; what saving, checking, deleting and cancelling do is the editor's callbacks'.
Rectangle {
    id: page

    required property ProfileEditorObject editor
    readonly property string title: editor.isNew ? qsTr("New profile") : qsTr("Profile")
    // While something is unsaved the page is left only through Cancel, Create/Save or Delete.
    readonly property bool hidesBackButton: editor.hasUnsavedChanges
    // The navigation stack's back button was pressed.
    signal back()

    readonly property var fields: [nameField, addressField, portField, loginField, passwordField]

    color: Role.canvas
    implicitHeight: navigationBar.height + scroll.contentHeight + bottomBar.implicitHeight
    focus: true

    Rectangle {
        id: navigationBar
        objectName: "navigationBar"
        width: parent.width
        height: 44
        color: Role.canvas
        z: 1

        ToolbarItem {
            objectName: "backButton"
            anchors.left: parent.left
            anchors.leftMargin: Token.space.sm
            anchors.verticalCenter: parent.verticalCenter
            visible: !page.hidesBackButton
            title: qsTr("Back")
            symbol: "chevron.backward"
            onClicked: page.back()
        }

        // The cancellation-action place.
        T.ToolButton {
            id: cancelItem
            objectName: "cancelItem"
            anchors.left: parent.left
            anchors.leftMargin: Token.space.sm
            anchors.verticalCenter: parent.verticalCenter
            visible: page.editor.hasUnsavedChanges
            implicitWidth: contentItem.implicitWidth + 2 * Token.space.sm
            implicitHeight: 32
            text: qsTr("Cancel")
            focusPolicy: Qt.TabFocus
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: page.editor.cancel()

            FocusRing { controlRadius: Token.radius.sm }

            contentItem: Text {
                objectName: "cancelTitle"
                text: cancelItem.text
                font: Typography.body
                color: Role.textSecondary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: Token.radius.sm
                color: cancelItem.down ? Role.tintSurface : "transparent"
            }
        }

        Text {
            objectName: "pageTitle"
            anchors.centerIn: parent
            text: page.title
            font: Typography.button
            color: Role.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Flickable {
        id: scroll
        objectName: "scroll"
        anchors.top: navigationBar.bottom
        anchors.bottom: bottomBar.top
        width: parent.width
        contentWidth: width
        contentHeight: content.implicitHeight + 2 * Token.space.lg
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        // Scrolling by the user puts the keyboard away at once.
        onMovementStarted: page.editor.focusedField = -1

        Basic.ScrollBar.vertical: Basic.ScrollBar {
            objectName: "scrollIndicator"
            // Shown at once, without the fade-out that would outlast a layout pass, whenever the
            // page scrolls.
            policy: Basic.ScrollBar.AlwaysOn
            visible: scroll.contentHeight > scroll.height
        }

        NumberAnimation {
            id: scrollAnimation
            objectName: "scrollAnimation"
            target: scroll
            property: "contentY"
            duration: Token.duration.standard * 1000
            easing.type: Easing.InOutQuad
        }

        ColumnLayout {
            id: content
            x: Token.space.lg
            y: Token.space.lg
            width: scroll.width - 2 * Token.space.lg
            spacing: Token.space.xl

            InputField {
                objectName: "nameInput"
                label: qsTr("Name")
                FormTextField {
                    id: nameField
                    objectName: "nameField"
                    title: qsTr("Name")
                    placeholderText: qsTr("Profile name")
                    text: page.editor.draftName
                    onTextEdited: page.editor.draftName = text
                }
            }

            ColumnLayout {
                objectName: "proxySection"
                Layout.fillWidth: true
                spacing: Token.space.md

                Text {
                    objectName: "proxyHeader"
                    text: qsTr("Proxy")
                    font: Typography.button
                    color: Role.textPrimary
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }

                // The segmented picker of the kind; its title is for accessibility only.
                Item {
                    id: picker
                    objectName: "kindPicker"
                    Layout.fillWidth: true
                    implicitHeight: 32
                    Accessible.role: Accessible.Grouping
                    Accessible.name: qsTr("Type")

                    ContinuousRectangle {
                        anchors.fill: parent
                        radius: Token.radius.sm
                        fillColor: Role.surface
                        strokeColor: Role.border
                        strokeWidth: 1
                    }

                    Row {
                        anchors.fill: parent
                        anchors.margins: 2
                        Repeater {
                            // Proxy kinds are shown by their fixed names, never translated.
                            model: ["SOCKS5", "HTTP", "HTTPS"]
                            // A radio button, as the toolkit reports it whatever role is asked for: a
                            // click on the picked one leaves it picked. The pick is the editor's kind.
                            delegate: T.RadioButton {
                                id: segment
                                required property string modelData
                                required property int index
                                objectName: "kind" + modelData
                                width: parent.width / 3
                                height: parent.height
                                text: modelData
                                checked: page.editor.kind === index
                                focusPolicy: Qt.TabFocus
                                // Qt's controls name themselves and report their state only while a
                                // screen reader is already active.
                                Accessible.name: text
                                Accessible.checked: checked
                                // The accessibility bridge offers a toggle and a press; each picks as a
                                // click does, where the toolkit's own toggle would check the segment alone.
                                Accessible.onPressAction: if (enabled) clicked()
                                Accessible.onToggleAction: if (enabled) clicked()
                                Keys.onReturnPressed: clicked()
                                Keys.onEnterPressed: clicked()

                                FocusRing { controlRadius: Token.radius.sm - 2 }
                                onClicked: page.editor.kind = index

                                background: Rectangle {
                                    radius: Token.radius.sm - 2
                                    color: segment.checked ? Role.tintSurface : "transparent"
                                }
                                contentItem: Text {
                                    text: segment.text
                                    font: Typography.caption
                                    color: segment.checked ? Role.textPrimary : Role.textSecondary
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                }
                            }
                        }
                    }
                }

                InputField {
                    objectName: "addressInput"
                    label: qsTr("Address")
                    FormTextField {
                        id: addressField
                        objectName: "addressField"
                        title: qsTr("Address")
                        placeholderText: qsTr("127.0.0.1:1080")
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                        text: page.editor.host
                        onTextEdited: page.editor.host = text
                    }
                }

                InputField {
                    objectName: "portInput"
                    label: qsTr("Port")
                    FormTextField {
                        id: portField
                        objectName: "portField"
                        title: qsTr("Port")
                        placeholderText: qsTr("required")
                        text: page.editor.portText
                        onTextEdited: page.editor.portText = text
                    }
                }

                InputField {
                    objectName: "loginInput"
                    label: qsTr("Login")
                    FormTextField {
                        id: loginField
                        objectName: "loginField"
                        title: qsTr("Login")
                        placeholderText: qsTr("optional")
                        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        text: page.editor.username
                        onTextEdited: page.editor.username = text
                    }
                }

                InputField {
                    objectName: "passwordInput"
                    label: qsTr("Password")
                    FormTextField {
                        id: passwordField
                        objectName: "passwordField"
                        title: qsTr("Password")
                        placeholderText: qsTr("optional")
                        // Shown only as bullets; copying and dragging out of it are refused.
                        echoMode: TextInput.Password
                        inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                        Accessible.passwordEdit: true
                        text: page.editor.password
                        onTextEdited: page.editor.password = text
                    }
                }
            }

            // The check's result or error; empty while idle or checking. The page scrolls to it when a
            // check starts.
            Item {
                id: ipInfo
                objectName: "ipInfo"
                Layout.fillWidth: true
                implicitHeight: resultCard.visible ? resultCard.implicitHeight
                                                   : errorCard.visible ? errorCard.implicitHeight : 0

                SurfaceCard {
                    id: resultCard
                    objectName: "resultCard"
                    width: parent.width
                    visible: page.editor.checkState === ProfileEditorObject.Success

                    Column {
                        width: parent.width
                        spacing: Token.space.sm

                        ResultRow {
                            objectName: "ipRow"
                            visible: page.editor.resultHasIp
                            label: qsTr("IP")
                            value: page.editor.resultAddress
                        }
                        ResultRow {
                            objectName: "locationRow"
                            visible: page.editor.resultHasIp && page.editor.resultLocation !== ""
                            label: qsTr("Location")
                            value: page.editor.resultLocation
                        }
                        ResultRow {
                            objectName: "networkRow"
                            visible: page.editor.resultHasIp && page.editor.resultNetwork !== ""
                            label: qsTr("Network")
                            value: page.editor.resultNetwork
                        }
                        ResultRow {
                            objectName: "udpRow"
                            visible: page.editor.resultUdp !== undefined
                            label: qsTr("UDP")
                            value: page.editor.resultUdp === true ? qsTr("supported") : qsTr("not supported")
                            symbol: page.editor.resultUdp === true ? "checkmark.circle.fill" : "xmark.circle.fill"
                            symbolColor: page.editor.resultUdp === true ? Role.tint : Role.danger
                        }
                    }
                }

                SurfaceCard {
                    id: errorCard
                    objectName: "errorCard"
                    width: parent.width
                    visible: page.editor.checkState === ProfileEditorObject.Error

                    Column {
                        width: parent.width
                        spacing: Token.space.xs
                        PageText {
                            objectName: "checkFailedTitle"
                            width: parent.width
                            text: qsTr("Check failed")
                            font: Typography.button
                            color: Role.danger
                        }
                        PageText {
                            objectName: "checkErrorText"
                            width: parent.width
                            text: page.editor.checkError
                            textFormat: Text.PlainText
                            font: Typography.caption
                            color: Role.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }

    // Pinned under the scroll area, which ends above it.
    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        anchors.bottom: parent.bottom
        width: parent.width
        implicitHeight: bar.implicitHeight + Token.space.md
        height: implicitHeight
        color: Role.canvas

        ColumnLayout {
            id: bar
            x: Token.space.lg
            width: parent.width - 2 * Token.space.lg
            spacing: Token.space.sm

            PageText {
                objectName: "validationLine"
                Layout.fillWidth: true
                visible: page.editor.validationMessage !== ""
                text: page.editor.validationMessage
                textFormat: Text.PlainText
                font: Typography.caption
                color: Role.danger
                wrapMode: Text.Wrap
            }

            PageText {
                objectName: "saveErrorLine"
                Layout.fillWidth: true
                visible: page.editor.hasSaveError
                text: page.editor.saveError
                textFormat: Text.PlainText
                font: Typography.caption
                color: Role.danger
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: Token.space.sm

                ActionButton {
                    objectName: "saveButton"
                    Layout.fillWidth: true
                    kind: ActionAppearance.Primary
                    text: page.editor.isNew ? qsTr("Create") : qsTr("Save")
                    enabled: page.editor.canSave
                    onClicked: page.editor.save()
                }

                Item {
                    objectName: "checkHolder"
                    implicitWidth: checkButton.implicitWidth
                    implicitHeight: checkButton.implicitHeight
                    enabled: page.editor.formValid
                    CheckButton {
                        id: checkButton
                        objectName: "checkButton"
                        label: qsTr("Check proxy")
                        isChecking: page.editor.checkState === ProfileEditorObject.Checking
                        bordered: true
                        onClicked: page.editor.runCheck()
                    }
                }
            }

            ActionButton {
                objectName: "deleteButton"
                Layout.fillWidth: true
                visible: page.editor.canDelete
                kind: ActionAppearance.Destructive
                text: qsTr("Delete profile")
                onClicked: page.editor.requestDelete()
            }
        }
    }

    // The delete confirmation, over the whole page while it is presented.
    Rectangle {
        id: deleteAlert
        objectName: "deleteAlert"
        anchors.fill: parent
        z: 2
        visible: page.editor.confirmingDelete
        color: Qt.rgba(Role.canvas.r, Role.canvas.g, Role.canvas.b, 0.85)
        Accessible.role: Accessible.AlertMessage
        Accessible.name: qsTr("Delete profile?")
        Accessible.description: alertMessage.text

        onVisibleChanged: if (visible) alertCard.forceActiveFocus()

        // The page below takes no input while the alert is shown.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: wheel => wheel.accepted = true
        }

        SurfaceCard {
            id: alertCard
            objectName: "alertCard"
            anchors.centerIn: parent
            width: parent.width - 2 * Token.space.xl
            focus: true
            Keys.onEscapePressed: page.editor.dismissDelete()
            // Tab goes round the alert's two buttons and never to the page below it. Keys rather than
            // KeyNavigation here: the card's KeyNavigation would make itself the Cancel button's way back.
            Keys.onTabPressed: alertCancel.forceActiveFocus(Qt.TabFocusReason)
            Keys.onBacktabPressed: alertDelete.forceActiveFocus(Qt.BacktabFocusReason)

            Column {
                width: parent.width
                spacing: Token.space.md
                Text {
                    objectName: "alertTitle"
                    width: parent.width
                    text: qsTr("Delete profile?")
                    font: Typography.button
                    color: Role.textPrimary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Text {
                    id: alertMessage
                    objectName: "alertMessage"
                    width: parent.width
                    text: qsTr("This profile will be removed. You can't undo this.")
                    font: Typography.callout
                    color: Role.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Row {
                    width: parent.width
                    spacing: Token.space.sm
                    ActionButton {
                        id: alertCancel
                        objectName: "alertCancel"
                        KeyNavigation.backtab: alertDelete
                        width: (parent.width - Token.space.sm) / 2
                        kind: ActionAppearance.Secondary
                        text: qsTr("Cancel")
                        onClicked: page.editor.dismissDelete()
                    }
                    ActionButton {
                        id: alertDelete
                        objectName: "alertDelete"
                        KeyNavigation.tab: alertCancel
                        width: (parent.width - Token.space.sm) / 2
                        kind: ActionAppearance.Destructive
                        text: qsTr("Delete")
                        onClicked: page.editor.confirmDelete()
                    }
                }
            }
        }
    }

    // The fields report their focus; the editor takes it away only when a check starts.
    Connections {
        target: page.editor
        function onFocusedFieldChanged() {
            if (page.editor.focusedField === -1 && page.fields.some(f => f.activeFocus)) page.forceActiveFocus()
        }
        function onCheckStateChanged() {
            if (page.editor.checkState === ProfileEditorObject.Checking) page.scrollToResults()
        }
    }
    Repeater {
        model: page.fields.length
        delegate: Item {
            required property int index
            readonly property bool focused: page.fields[index].activeFocus
            onFocusedChanged: {
                if (focused) page.editor.focusedField = index
                else if (page.editor.focusedField === index) page.editor.focusedField = -1
            }
        }
    }

    // Animated, with the results area's bottom edge at the bottom of the visible part.
    function scrollToResults() {
        const bottom = content.y + ipInfo.y + ipInfo.height
        const target = Math.max(0, Math.min(bottom - scroll.height, scroll.contentHeight - scroll.height))
        scrollAnimation.stop()
        scrollAnimation.from = scroll.contentY
        scrollAnimation.to = target
        scrollAnimation.start()
    }

    component ResultRow: RowLayout {
        id: row
        property string label
        property string value
        property string symbol
        property color symbolColor: Role.tint
        width: parent ? parent.width : implicitWidth
        spacing: Token.space.sm
        Accessible.role: Accessible.StaticText
        Accessible.name: label + ", " + value

        Text {
            objectName: row.objectName + "Label"
            Layout.preferredWidth: 80
            Layout.alignment: Qt.AlignLeft | Qt.AlignBaseline
            text: row.label
            font: Typography.caption
            color: Role.textSecondary
        }
        // An answer too long for the card wraps inside it.
        Text {
            objectName: row.objectName + "Value"
            Layout.alignment: Qt.AlignLeft | Qt.AlignBaseline
            Layout.fillWidth: true
            Layout.maximumWidth: Math.ceil(implicitWidth)
            text: row.value
            textFormat: Text.PlainText
            font: Typography.body
            color: Role.textPrimary
            wrapMode: Text.Wrap
        }
        SymbolImage {
            objectName: row.objectName + "Symbol"
            visible: row.symbol !== ""
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 16
            implicitHeight: 16
            name: row.symbol
            color: row.symbolColor
            Accessible.ignored: true
        }
        Item { Layout.fillWidth: true }
    }
}
