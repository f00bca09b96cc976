#include "desktop/pages/review_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/main_window.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/push_button.h"

namespace desktop {

using app::Json;
namespace stdfs = std::filesystem;

namespace review_texts {

QString step_title(int step) {
    switch (step) {
        case 1: return "小说与统一改名";
        case 2: return "剧情发展";
        case 4: return "逐集剧本";
        case 5: return "角色与场景资产";
        case 6: return "导演分镜与分镜脚本";
        case 7: return "视频任务与逐集成片";
        default: return QString("第 %1 步").arg(step);
    }
}

std::pair<QString, bool> eyebrow(int step, const Json& tasks) {
    bool failed = false;
    if (step == 7 && tasks.is_array())
        for (const Json& task : tasks)
            if (task.is_object() && app::value::text_or_empty(app::fields::_get(task, "status")) == "failed") failed = true;
    return {QString("第 %1").arg(step) + (failed ? EYEBROW_FAILED : EYEBROW_DONE), failed};
}

}  // namespace review_texts

ReviewPage::ReviewPage(MainWindow* window, int step, bool show_back) : _window(window), _step(step) {
    setObjectName("workspace");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(28, 22, 28, 12);
    root->setSpacing(12);

    const auto [eyebrow_text, failed] = review_texts::eyebrow(step, app::fields::_get(window->state, "tasks"));
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* eyebrow = new QLabel(eyebrow_text);
    eyebrow->setObjectName(failed ? "bad" : "good");
    auto* title = new QLabel(review_texts::step_title(step));
    title->setObjectName("title");
    titles->addWidget(eyebrow);
    titles->addWidget(title);
    header->addLayout(titles);
    header->addStretch();
    if (show_back) {
        auto* back = new QPushButton(review_texts::BACK, nullptr, ButtonGlyph{"back"});
        back->setObjectName("backButton");
        connect(back, &::QPushButton::clicked, window, [w = _window] {
            if (w) w->show_live_progress();
        });
        header->addWidget(back);
    }
    root->addLayout(header);

    if (step == 5 || step == 7) {
        auto* note = new QLabel(review_texts::BODY_PENDING);
        note->setObjectName("muted");
        note->setWordWrap(true);
        root->addWidget(note);
        root->addStretch();
        return;
    }
    _build_file_viewer(root);
}

void ReviewPage::_build_file_viewer(QVBoxLayout* root) {
    _project_root = stdfs::path(app::value::text_or_empty(app::fields::_get(_window->state, "folder")));
    _files = review_files::catalogue(_project_root, _step);
    _selector = new IconComboBox("file");
    for (const auto& entry : _files)
        _selector->addItem(QString::fromStdString(entry.label), QString::fromStdString(entry.path.string()));
    root->addWidget(_selector);
    _viewer = new QTextEdit;
    _viewer->setLineWrapMode(QTextEdit::WidgetWidth);
    _viewer->setReadOnly(true);
    _viewer->setAcceptRichText(false);
    root->addWidget(_viewer, 1);
    if (_step == 6) _board_assets = app::storyboard_text::load_assets(_project_root);
    _save_timer = new QTimer(_viewer);
    _save_timer->setSingleShot(true);
    connect(_save_timer, &QTimer::timeout, this, [this] { flush_storyboard(true); });
    connect(_viewer, &QTextEdit::textChanged, this, &ReviewPage::on_text_changed);
    connect(_selector, &QComboBox::currentIndexChanged, this, [this](int) { display(); });
    display();
}

void ReviewPage::on_text_changed() {
    if (_pending.loading || _pending.path.empty()) return;
    _save_timer->start(700);
}

bool ReviewPage::flush_storyboard(bool notify) {
    if (_pending.path.empty() || _pending.board.is_null()) return true;
    const std::string text = _viewer->toPlainText().toStdString();
    try {
        if (text == app::storyboard_text::render(_pending.board, _board_assets)) return true;
        const Json merged = app::storyboard_text::apply_edits(_pending.board, text, _board_assets);
        // The save changes the board's size and with it the step's signature;
        // when nothing else changed, the page on screen stays current and the
        // in-place refresh must not rebuild it under the user's cursor.
        const Json before = _window ? _window->_review_signature(6) : Json();
        app::storyboard_text::save_board(_project_root, _pending.path, merged);
        _pending.board = merged;
        _failure_told = false;
        if (_window) _window->_note_own_review_change(6, before);
    } catch (const std::exception& error) {
        _tell_failure(QString::fromUtf8(error.what()), !notify);
        return false;
    }
    if (notify && _window) _window->_flash_saved(this, review_texts::SAVED);
    return true;
}

void ReviewPage::_tell_failure(const QString& reason, bool switching) {
    // A refused switch is always explained: the selector stays where it was.
    if (!switching && _failure_told) return;
    _failure_told = true;
    notice(_window ? static_cast<QWidget*>(_window) : this, review_texts::SAVE_FAILED_TITLE,
           review_texts::SAVE_FAILED + reason + (switching ? review_texts::SWITCH_KEPT : review_texts::SAVE_KEPT));
}

void ReviewPage::display() {
    if (!flush_storyboard(false)) {
        // Leaving now would replace the unsaved text; stay on its board.
        const QSignalBlocker block(_selector);
        _selector->setCurrentIndex(_shown_index);
        return;
    }
    _save_timer->stop();
    _shown_index = _selector->currentIndex();
    const QVariant data = _selector->currentData();
    const stdfs::path path = data.isValid() ? stdfs::path(data.toString().toStdString()) : stdfs::path();
    const auto shown = review_files::show(_step, path, _board_assets);
    _pending = Pending{};
    _pending.path = shown.path;
    _pending.board = shown.board;
    _pending.loading = true;
    _viewer->setReadOnly(shown.read_only);
    _viewer->setPlainText(QString::fromUtf8(shown.text));
    // A board whose text could not be rendered keeps `loading`: nothing typed is saved.
    _pending.loading = shown.render_failed;
}

}  // namespace desktop
