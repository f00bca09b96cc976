#pragma once
// The production road of the screenshot program: a real production run by the
// window against the loopback services, rendered at each of its pages.
#include <QString>

namespace screenshots {

// Runs the event loop for `ms`: workers hand their results back through it.
void settle(int ms);

// Renders every page of the road into `out_dir`; with `docs_dir`, also the two
// README images ("running.png", "overview.png") there.
void render_production_road(const QString& out_dir, const QString& docs_dir);

}  // namespace screenshots
