// What screen readers see of the toolkit's windows: each window with its
// title, and below it the controls a pupil uses with their roles and names
// (layouts and spacers are left out of the tree).
#pragma once

// Registers the toolkit's accessibility with Qt; idempotent. UI thread,
// after the application object exists (window creation calls it).
void install_toolkit_accessibility();
