#pragma once
// The production road of the screenshot program: a real production run by the
// window against the loopback services, rendered at each of its pages.
#include <QSize>
#include <QString>

class QWidget;

namespace screenshots {

// Runs the event loop for `ms`: workers hand their results back through it.
void settle(int ms);

// From now on project windows keep the size they opened at on this screen, as
// a user's do, instead of the size the pictures are usually made at.
void keep_opened_size();
// Gives a project window the size of a picture: `size`, or the one it opened at.
void size_window(QWidget* w, const QSize& size);

// Renders every page of the road into `out_dir`; with `docs_dir`, also the two
// README images ("running.png", "overview.png") there.
void render_production_road(const QString& out_dir, const QString& docs_dir);

}  // namespace screenshots
