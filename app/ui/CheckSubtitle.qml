import QtQuick
import DesignSystem
import TrelkUi

// The one-line caption under the proxy on the home screen's profile card: where the traffic leaves and
// the exit address, green while the check is fresh. Its texts are data: drawn as plain text, as they
// are, and never translated. The address follows the prefix on the same line in a colour of its own,
// and the line is cut short at its end, as one text would be.
Item {
    id: subtitle

    property alias address: caption.address
    property alias country: caption.country
    property alias countryCode: caption.countryCode
    property alias checkedAt: caption.checkedAt
    readonly property alias caption: caption
    // The whole caption as one text.
    readonly property string text: caption.prefix + caption.address

    CheckCaption { id: caption }

    implicitWidth: prefixText.implicitWidth + addressText.implicitWidth
    implicitHeight: Math.max(prefixText.implicitHeight, addressText.implicitHeight)
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: prefixText
        objectName: "captionPrefix"
        width: Math.min(implicitWidth, subtitle.width)
        visible: text !== ""
        text: caption.prefix
        textFormat: Text.PlainText
        font: Typography.caption
        color: Role.textSecondary
        maximumLineCount: 1
        elide: Text.ElideRight
    }
    Text {
        id: addressText
        objectName: "captionAddress"
        x: prefixText.visible ? prefixText.width : 0
        width: Math.min(implicitWidth, subtitle.width - x)
        // A line that the prefix fills leaves no room for it.
        visible: text !== "" && width > 0
        text: caption.address
        textFormat: Text.PlainText
        font: Typography.caption
        color: caption.addressColor
        maximumLineCount: 1
        elide: Text.ElideRight
    }
}
