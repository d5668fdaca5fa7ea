import QtQuick
import DesignSystem
import TrelkUi

// The one-line caption under the proxy on the home screen's profile card: where the traffic leaves and
// the exit address, green while the check is fresh. Its texts are data and never translated.
Text {
    id: subtitle

    property alias address: caption.address
    property alias country: caption.country
    property alias countryCode: caption.countryCode
    property alias checkedAt: caption.checkedAt
    readonly property alias caption: caption

    CheckCaption { id: caption }

    text: caption.styledText
    textFormat: Text.StyledText
    font: Typography.caption
    color: Role.textSecondary
    maximumLineCount: 1
    elide: Text.ElideRight
}
