pragma Singleton
import QtQml

// Spacings and radii in points, durations in seconds. QML keeps capitalised names for types, so the
// groups read `Token.space.md`, `Token.radius.lg`, `Token.duration.fast`.
QtObject {
    readonly property QtObject space: QtObject {
        readonly property real xxs: 2
        readonly property real xs: 4
        readonly property real sm: 8
        readonly property real md: 12
        readonly property real lg: 16
        readonly property real xl: 24
        readonly property real xxl: 32
    }
    readonly property QtObject radius: QtObject {
        readonly property real sm: 6
        readonly property real md: 10
        readonly property real lg: 16
        readonly property real xl: 22
    }
    readonly property QtObject duration: QtObject {
        readonly property real fast: 0.15
        readonly property real standard: 0.25
    }
}
