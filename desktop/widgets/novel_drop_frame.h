#pragma once
// Drop target of the import page: takes dragged local novel files.
#include <QFrame>
#include <QStringList>

namespace desktop {

// Whether a file name has one of the novel suffixes (".txt", ".md", ".docx", any case).
bool is_novel_file(const QString& path);

class NovelDropFrame : public QFrame {
    Q_OBJECT
public:
    explicit NovelDropFrame(QWidget* parent = nullptr);

signals:
    void filesDropped(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

}  // namespace desktop
