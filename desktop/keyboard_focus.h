#pragma once
// Keyboard use of the desktop's windows. Once the user moves the focus by
// keyboard, a ring in the theme's colours ("focusRing") follows the control
// that has the focus; a mouse press hides it until the keyboard is used again.
// Editors that take Tab as text hand the focus on with Ctrl+Tab and
// Ctrl+Shift+Tab.
class QFrame;

namespace desktop {

// Installs the watcher once per application; later calls do nothing.
void install_keyboard_focus();
// The ring while it is shown, else nullptr (tests, screenshots).
QFrame* focus_ring();

}  // namespace desktop
