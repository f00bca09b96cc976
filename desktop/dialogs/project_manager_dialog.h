#pragma once
// "打开工程": lists every project with its progress, status, text cost and
// last update; opens the chosen one in this window, in a new window, or
// reveals its folder. Opening itself is the calling window's business.
#include <QDialog>
#include <QTableWidget>
#include <optional>
#include <vector>

#include "desktop/project_scan.h"

namespace desktop {

class ProjectManagerDialog : public QDialog {
    Q_OBJECT
public:
    explicit ProjectManagerDialog(QWidget* parent = nullptr, const QString& current_folder = QString());
    static std::vector<ProjectRow> scan_projects();
    std::optional<QString> _selected();

    QString current_folder;
    QTableWidget* table = nullptr;
    std::vector<ProjectRow> _rows;

public slots:
    void _accept_here();
    void _accept_new();
    void _browse();

signals:
    void openHere(const QString& folder);
    void openNew(const QString& folder);
};

}  // namespace desktop
