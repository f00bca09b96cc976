#pragma once
// "打开工程": lists every project with its progress, status, text cost and
// last update; opens the chosen one in this window, in a new window, or
// reveals its folder. Opening itself is the calling window's business.
#include <QDialog>
#include <QTableWidget>
#include <optional>
#include <vector>

#include "desktop/project_scan.h"

class QLabel;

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
    QLabel* empty_label = nullptr;

    // Reads the projects folder again and shows what it holds now.
    void _fill_table();

public slots:
    void _accept_here();
    void _accept_new();
    void _browse();

private:
    // The selected folder when it can still be opened; otherwise says why,
    // reads the list again and yields nothing.
    std::optional<QString> _openable_selection();

signals:
    void openHere(const QString& folder);
    void openNew(const QString& folder);
};

}  // namespace desktop
