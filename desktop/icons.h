#pragma once
// Every picture on the desktop's widgets: the brand mark, the control glyphs
// of buttons and combo boxes, and the painted line icons.
#include <QIcon>
#include <QString>
#include <filesystem>

namespace desktop {

QIcon app_icon(int size = 64, bool light = false);
// Loads Qt's image plugins on a worker, once per process, from the next turn of
// the event loop: the first picture of unknown format read on the GUI thread
// would otherwise load them all there.
void load_image_plugins_early();
QIcon control_icon(const QString& name, int size = 15, bool dark = false);
QIcon icon(const QString& name, const QString& color = "#eef2ef", int size = 22);

// The folder holding one "<name>.png" per glyph (with "@2x"/"@3x" variants).
const std::filesystem::path& _CONTROL_ICON_DIR();
// The glyph names this program ships.
const QStringList& control_glyph_names();
// Paints one control glyph into a square image of `px` pixels (white on transparent).
QImage draw_control_glyph(const QString& name, int px);

}  // namespace desktop
