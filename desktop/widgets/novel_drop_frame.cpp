/*
 * Accepts a drag only when all local files in it are novel files, and hands on the dropped ones'
 * paths in one signal.
 */
#include "desktop/widgets/novel_drop_frame.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace desktop {

bool is_novel_file(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf('.');
    if (dot <= 0) return false;  // no dot, or only a leading one: no suffix
    // Only the last suffix counts: "a.txt.zip" gives ".zip" and is refused, "A.TXT" gives ".txt"
    // and passes.
    const QString suffix = name.mid(dot).toLower();
    return suffix == ".txt" || suffix == ".md" || suffix == ".docx";
}

NovelDropFrame::NovelDropFrame(QWidget* parent) : QFrame(parent) { setAcceptDrops(true); }

void NovelDropFrame::dragEnterEvent(QDragEnterEvent* event) {
    QStringList local;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) local << url.toLocalFile();
    if (local.isEmpty()) return;
    // One wrong local file refuses the whole drag; URLs that are not local were passed over above.
    for (const QString& p : local)
        if (!is_novel_file(p)) return;
    event->acceptProposedAction();
}

void NovelDropFrame::dropEvent(QDropEvent* event) {
    QStringList paths;
    // The drop filters file by file again, and emits nothing when no novel file is left.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile() && is_novel_file(url.toLocalFile())) paths << url.toLocalFile();
    if (paths.isEmpty()) return;
    emit filesDropped(paths);
    event->acceptProposedAction();
}

}  // namespace desktop
