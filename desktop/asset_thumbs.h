#pragma once
// The memory layer in front of the disk thumbnail cache: within one run each
// thumbnail version is read from disk once. Pictures are read and decoded on
// a worker; the GUI thread only turns them into pixmaps and keeps them.
#include <QPixmap>
#include <QString>
#include <functional>

#include "desktop/constants.h"

class QObject;

namespace desktop {

// The thumbnail of the file's current version when this run has it in
// memory, else null; reads no picture. GUI thread.
QPixmap _asset_thumb_if_loaded(const QString& path, double width = ASSET_THUMB_W);
// Reads the thumbnail (from the disk cache, or decoded and stored there) on a
// worker, one picture at a time in the order asked, then on the GUI thread
// keeps it in memory and hands it to `show` if `receiver` still exists.
// For a file that cannot be read or decoded `unreadable` is called instead,
// if given and `receiver` still exists.
void _asset_thumb_later(QObject* receiver, const QString& path, double width, std::function<void(const QPixmap&)> show,
                        std::function<void()> unreadable = {});

}  // namespace desktop
