#pragma once
// The step-5 body of the review page: one card per character with its locked
// portrait and actions, then the scene and prop still sections. Building it
// replaces the window's card registries, so later results find these cards.
#include <functional>

class QVBoxLayout;

namespace desktop {

class MainWindow;

namespace portrait_cards {

// Adds the scrolling step-5 body to `root` with the first row of character
// cards, and schedules the other rows, then the still sections (one a turn,
// after the page is shown), and the filling of the thumbnails not cached yet.
// The result joins the next of those parts at once (a part joined so is not
// joined again later) and is false when none is left.
std::function<bool()> build(MainWindow& w, QVBoxLayout* root);

}  // namespace portrait_cards
}  // namespace desktop
