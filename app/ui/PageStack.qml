import QtQuick
import QtQuick.Templates as T

// The main window's page stack: the home page at the bottom and one page for each destination of the
// navigator's path. The navigator alone says what is shown: going back writes the shortened path back
// through the path's setter, and the stack follows the path it then holds.
T.StackView {
    id: stack

    // The NavigatorObject whose path is shown.
    required property QtObject navigator
    // Makes the page for a destination ({ kind, profileID }): a Component whose item declares
    // `property var destination`, which the stack sets as it creates the page.
    property var pageFor: function(destination) { return null }
    // The page under every destination.
    property Component home

    // The destinations of the pages above the home page, as last synchronised.
    property var shown: []

    // Whether back navigation may leave the page on top: there is a page above the home page, and it
    // does not hold the user on it (a page says so through `refusesBack`, as the editor does while
    // something is unsaved). The drawn back item, the Back key and the mouse's back button all ask this.
    readonly property bool canGoBack: shown.length > 0
        && !(currentItem !== null && currentItem.refusesBack === true)

    // One page back, as the platform's back navigation does it; nothing where canGoBack is false.
    function goBack() {
        if (!stack.canGoBack) return
        const path = currentPath()
        if (path.length > 0) stack.navigator.path = path.slice(0, path.length - 1)
    }

    // A copy of the navigator's path: reading the property again gives the path as it is then.
    function currentPath() {
        const path = stack.navigator.path
        const copy = []
        for (let i = 0; i < path.length; ++i) copy.push({ kind: path[i].kind, profileID: path[i].profileID })
        return copy
    }

    function samePage(a, b) {
        return a.kind === b.kind && (a.profileID || "") === (b.profileID || "")
    }

    // Keeps the pages of the path's common beginning and replaces the rest.
    function follow() {
        const path = currentPath()
        let kept = 0
        while (kept < shown.length && kept < path.length && samePage(shown[kept], path[kept])) ++kept
        if (kept < shown.length) {
            // The home page, when there is one, lies under the destinations' pages.
            const last = kept - 1 + (stack.home ? 1 : 0)
            if (last < 0) stack.clear(T.StackView.Immediate)
            else stack.pop(stack.get(last), T.StackView.Immediate)
        }
        for (let i = kept; i < path.length; ++i) {
            const page = stack.pageFor(path[i]) || blank
            stack.push(page, { destination: path[i] }, T.StackView.Immediate)
        }
        shown = path
    }

    // A destination without a page of its own shows an empty page.
    Component {
        id: blank
        Item { property var destination }
    }

    Component.onCompleted: {
        if (stack.home) stack.push(stack.home, {}, T.StackView.Immediate)
        follow()
    }

    Connections {
        target: stack.navigator
        function onPathChanged() { stack.follow() }
    }

    Shortcut {
        objectName: "backShortcut"
        sequences: [StandardKey.Back]
        enabled: stack.canGoBack
        onActivated: stack.goBack()
    }

    TapHandler {
        objectName: "backButtonHandler"
        acceptedButtons: Qt.BackButton
        onTapped: stack.goBack()
    }
}
