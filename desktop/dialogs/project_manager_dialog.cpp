#include "desktop/dialogs/project_manager_dialog.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include "app/base/value.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/seams.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/dialog_title_bar.h"

namespace desktop {

namespace {

// The text a cell of width `width` shows for a folder path: the whole path
// when it fits, else its end with the folder's own name (copies of a project
// differ only there), the name itself cut in the middle when even it is too wide.
QString folder_cell_text(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width) return path;
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || metrics.horizontalAdvance(QStringLiteral("…") + name) > width)
        return metrics.elidedText(name.isEmpty() ? path : name, Qt::ElideMiddle, width);
    return metrics.elidedText(path, Qt::ElideLeft, width);
}

// Draws the "项目目录" cells through folder_cell_text.
class FolderCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // One line: a path wrapped at its separators would show its start and lose the name.
        option->features &= ~QStyleOptionViewItem::WrapText;
        option->textElideMode = Qt::ElideLeft;
        const QWidget* widget = option->widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        // The room the style leaves for the text: its text area less the text margins.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const int room = style->subElementRect(QStyle::SE_ItemViewItemText, option, widget).width() - 2 * margin;
        option->text = folder_cell_text(option->text, option->fontMetrics, room);
    }
};

}  // namespace

std::vector<ProjectRow> ProjectManagerDialog::scan_projects() { return desktop::scan_projects(); }

ProjectManagerDialog::ProjectManagerDialog(QWidget* parent, const QString& current) : QDialog(parent), current_folder(current) {
    make_modal_surface(this);
    setMinimumSize(880, 560);
    resize(940, 600);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 14);
    root->addWidget(new DialogTitleBar(this, "打开工程"));
    auto* intro = new QLabel("每个窗口独立服务一个工程；双击工程可直接在当前窗口加载，也可新开窗口同时处理多个工程。");
    intro->setObjectName("muted");
    intro->setWordWrap(true);
    root->addWidget(intro);
    table = new QTableWidget(0, 6);
    table->setHorizontalHeaderLabels({"工程名称", "进度", "状态", "文本成本", "最近更新", "项目目录"});
    table->setTabKeyNavigation(false);  // Tab leaves the table, as it leaves any other control
    table->setAccessibleName("工程列表");
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    const int widths[] = {110, 100, 120, 110, 240};
    for (int c = 1; c <= 5; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Interactive);
        table->setColumnWidth(c, widths[c - 1]);
    }
    table->setItemDelegateForColumn(5, new FolderCellDelegate(table));
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(table, &QTableWidget::cellDoubleClicked, this, [this] { _accept_here(); });
    root->addWidget(table, 1);
    empty_label = new QLabel("还没有工程。请先导入小说创建项目。");
    empty_label->setObjectName("muted");
    root->addWidget(empty_label);
    _fill_table();
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(18, 0, 18, 0);
    auto* tip = new QLabel("提示：停止后未做完的工程仍保留全部检查点，打开即可继续。");
    tip->setObjectName("muted");
    footer->addWidget(tip);
    footer->addStretch();
    auto* browse = dialog_button("查看目录", {"folder"}, 0);
    connect(browse, &::QPushButton::clicked, this, &ProjectManagerDialog::_browse);
    auto* cancel = dialog_button("取消", {"close"}, 0);
    connect(cancel, &::QPushButton::clicked, this, &QDialog::reject);
    auto* open_new = dialog_button("新窗打开", {"external"}, 0);
    connect(open_new, &::QPushButton::clicked, this, &ProjectManagerDialog::_accept_new);
    auto* open_here = dialog_button("本窗打开", {"folder", true}, 0);
    open_here->setObjectName("primary");
    // Enter on a row opens it here, as a double click does, instead of pressing
    // the first button that takes it (the title bar's close).
    open_here->setDefault(true);
    connect(open_here, &::QPushButton::clicked, this, &ProjectManagerDialog::_accept_here);
    for (auto* b : {browse, cancel, open_new, open_here}) footer->addWidget(b);
    root->addLayout(footer);
}

void ProjectManagerDialog::_fill_table() {
    _rows = scan_projects();
    table->clearContents();
    table->setRowCount(static_cast<int>(_rows.size()));
    int current_index = -1;
    for (int r = 0; r < static_cast<int>(_rows.size()); ++r) {
        const ProjectRow& row = _rows[static_cast<std::size_t>(r)];
        const QString folder = QString::fromStdString(row.folder);
        const QStringList cells = {
            QString::fromStdString(row.title),
            QString("第%1步 · %2%").arg(row.step).arg(row.progress),
            QString::fromStdString(row.status),
            QString("¥%1（%2次）").arg(QString::fromStdString(app::value::fixed(row.cost, 3))).arg(row.calls),
            QString::fromStdString(row.updated),
            folder,
        };
        const bool current_row = folder == current_folder;
        if (current_row && current_index < 0) current_index = r;
        for (int c = 0; c < 6; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (current_row) {
                item->setBackground(QColor("#2a3a1f"));
                item->setToolTip("当前窗口正在打开的工程");
            }
            table->setItem(r, c, item);
        }
        // The folder cell may show only the path's end: its tooltip holds all of it.
        QTableWidgetItem* path_item = table->item(r, 5);
        path_item->setToolTip(current_row ? folder + "\n当前窗口正在打开的工程" : folder);
    }
    // The row marked as this window's project starts as the selection, so what looks chosen is chosen.
    table->clearSelection();
    table->setCurrentCell(-1, -1);
    if (current_index >= 0) table->selectRow(current_index);
    empty_label->setVisible(_rows.empty());
}

std::optional<QString> ProjectManagerDialog::_selected() {
    const int row = table->currentRow();
    if (row < 0 || row >= static_cast<int>(_rows.size())) {
        notice(this, "未选择工程", "请先在列表中选择一个工程。");
        return std::nullopt;
    }
    return QString::fromStdString(_rows[static_cast<std::size_t>(row)].folder);
}

std::optional<QString> ProjectManagerDialog::_openable_selection() {
    auto folder = _selected();
    if (!folder) return std::nullopt;
    if (const auto problem = unopenable_project(folder->toStdString())) {
        _fill_table();
        notice(this, PROJECT_GONE_TITLE, QString::fromStdString(*problem) + "\n\n工程列表已重新读取，请重新选择。");
        return std::nullopt;
    }
    return folder;
}

void ProjectManagerDialog::_accept_here() {
    if (auto folder = _openable_selection()) {
        emit openHere(*folder);
        accept();
    }
}

void ProjectManagerDialog::_accept_new() {
    if (auto folder = _openable_selection()) {
        emit openNew(*folder);
        accept();
    }
}

void ProjectManagerDialog::_browse() {
    auto folder = _selected();
    if (!folder) return;
    if (!opener().open(*folder))
        notice(this, "打开失败", "系统无法打开文件夹：" + *folder);
}

}  // namespace desktop
