#pragma once
// The mouse wheel over dropdowns, number boxes and tab strips. Such a control
// takes the wheel only while it has the keyboard focus (the user clicked into
// it or tabbed to it); otherwise the turn goes on to the scroll area around
// it, so that wheeling down a page or the settings column never changes a
// setting or a tab on the way. An open dropdown list is a window of its own and is left alone.

namespace desktop {

// Installs the rule once per application, for the controls that exist and
// every one made later; later calls do nothing.
void install_wheel_guard();

}  // namespace desktop
