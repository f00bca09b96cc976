// Draws the control glyph images at 1x, 2x and 3x into the given folder.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "desktop/icons.h"

// Renders every name from control_glyph_names() to PNG, ending with 2 when no folder is given and
// 1 at the first image that cannot be saved.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: draw_glyphs <folder>\n");
        return 2;
    }
    // Must precede the QGuiApplication, which picks its platform while being built; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    for (const QString& name : desktop::control_glyph_names()) {
        for (int scale : {1, 2, 3}) {
            const QString suffix = scale == 1 ? QString() : QString("@%1x").arg(scale);
            const QImage img = desktop::draw_control_glyph(name, 15 * scale);
            if (!img.save(folder + "/" + name + suffix + ".png", "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
                return 1;
            }
        }
    }
    return 0;
}
