// What screen readers see of the toolkit's windows: each window with its
// title, and below it the controls a pupil uses with their roles and names
// (layouts and spacers are left out of the tree). The application lists
// only windows that take the focus and hold widgets: a window that never
// takes it is a part of its owner (a floating twin of an owner's button),
// or, with the property "lumo_read_in_owner", read inside its owner (a
// notice). A window with the property "lumo_embedded_in" (a QObject* to a
// control's widget) is read where that control is. Child windows (WS_CHILD)
// follow the same rules inside their parent's tree: a message box is a node
// of its own there. Labels with the skin
// attribute accessiblerole="alert" are alerts, announced when their text is set.
#pragma once

// Registers the toolkit's accessibility with Qt; idempotent. UI thread,
// after the application object exists (window creation calls it).
void install_toolkit_accessibility();
