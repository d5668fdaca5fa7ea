import QtQuick

// A text that a page shows for the user to read. A plain text item is not in the accessibility tree
// (Qt 6.4 puts an item there only once it has accessible content); this one is, as static text named by
// what it shows, so a screen reader reads it where it stands in the page.
Text {
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
