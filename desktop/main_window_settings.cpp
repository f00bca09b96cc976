// The right-hand column. The run controls, regeneration actions and
// production settings come with the settings column; the shell places the
// column with its two project-switch entries.
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"

namespace desktop {

QWidget* MainWindow::_rightbar() {
    auto* column = new QFrame;
    column->setObjectName("rightbar");
    column->setFixedWidth(330);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(10, 18, 10, 10);
    auto* switches = new QHBoxLayout;
    switches->addStretch();
    new_project_button = new QPushButton(icon("newproject"), "");
    new_project_button->setFixedSize(46, 46);
    new_project_button->setIconSize(QSize(22, 22));
    new_project_button->setToolTip("新建项目（旧项目的视频仍保留在项目目录中，可自行查看）");
    connect(new_project_button, &::QPushButton::clicked, this, [this] { _new_project(); });
    open_project_button = new QPushButton(icon("folder"), "");
    open_project_button->setFixedSize(46, 46);
    open_project_button->setIconSize(QSize(22, 22));
    open_project_button->setToolTip("打开工程：加载之前未做完的项目；可新开窗口多工程并行");
    connect(open_project_button, &::QPushButton::clicked, this, [this] { _open_project(); });
    switches->addWidget(new_project_button);
    switches->addWidget(open_project_button);
    layout->addLayout(switches);
    auto* panel = _panel();
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(14, 12, 14, 12);
    auto* heading = new QLabel("生成设置");
    heading->setObjectName("section");
    panel_layout->addWidget(heading);
    auto* note = new QLabel("运行控制、生成设置与运行状态尚未接入此窗口。");
    note->setObjectName("muted");
    note->setWordWrap(true);
    panel_layout->addWidget(note);
    layout->addWidget(panel);
    layout->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setObjectName("rightbarScroll");
    scroll->setWidget(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedWidth(330);
    return scroll;
}

void MainWindow::_refresh_step_actions() {}
void MainWindow::_refresh_cost_label() {}
void MainWindow::_sync_video_output_controls() {}

void MainWindow::open_config() {
    HostBlur blur(this);
    ModelDialog dialog(this);
    dialog.exec();
}

}  // namespace desktop
