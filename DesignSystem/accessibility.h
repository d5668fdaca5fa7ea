// What the desktop's accessibility bridge reads of the Quick items, beyond what Qt 6.4 reports.
#pragma once

namespace trelk::design {

// Installs the interfaces through which screen readers and voice control see every window's items: Qt's
// own, with the disabled state that Qt 6.4 leaves out. Call once the application object exists; installing
// again changes nothing.
void installAccessibility();

}  // namespace trelk::design
