#include "desktop/pages/review_page.h"

#include "desktop/pages/portrait_cards.h"

#include <QApplication>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QPainter>
#include <QTextBlock>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/base/fields.h"
#include "app/base/errors.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/media/video.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/video_plan.h"
#include "app/project/providers.h"
#include "app/project/storage.h"
#include "app/project/user_config.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/constants.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/engine_configs.h"
#include "desktop/focus_keeper.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"
#include "desktop/text_fields.h"
#include "desktop/video_catalog.h"
#include "desktop/widgets/card_rows.h"
#include "desktop/widgets/video_card.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/push_button.h"
#include "desktop/thread_handoff.h"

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

std::pair<QString, bool> eyebrow(int step, const Json& tasks, const Json& joins) {
    bool failed = step == 7 && joins.is_array() && !joins.empty();
    if (step == 7 && tasks.is_array())
        for (const Json& task : tasks)
            if (task.is_object() && app::value::text_or_empty(app::fields::_get(task, "status")) == "failed") failed = true;
    return {QString("第 %1").arg(step) + (failed ? EYEBROW_FAILED : EYEBROW_DONE), failed};
}

QString unconfirmed_advice(const QString& platform) {
    return ADVICE_UNCONFIRMED_HEAD + platform + ADVICE_UNCONFIRMED_TAIL;
}

std::optional<FailureTexts> failure_texts(const Json& tasks, const Json& joins) {
    const std::size_t unjoined = joins.is_array() ? joins.size() : 0;
    const QString join_line =
        unjoined ? QString::fromStdString(app::video_jobs::episode_join_failure(joins.front())) : QString();
    std::vector<const Json*> failed;
    if (tasks.is_array())
        for (const Json& task : tasks)
            if (task.is_object() && app::value::text_or_empty(app::fields::_get(task, "status")) == "failed")
                failed.push_back(&task);
    if (failed.empty()) {
        if (!unjoined) return std::nullopt;
        return FailureTexts{JOIN_FAILED_HEAD + QString::number(unjoined) + JOIN_FAILED_TAIL, join_line,
                            ADVICE_JOIN_RETRY, {}};
    }
    const Json& first = *failed.front();
    const auto text = [&](const char* key) { return QString::fromStdString(app::value::text_or_empty(app::fields::_get(first, key))); };
    const QString reason = text("error").isEmpty() ? QString(UNKNOWN_REASON) : text("error");
    const bool unconfirmed = text("remote_status") == "SUBMISSION_UNCONFIRMED" || reason.contains("提交未确认") ||
                             reason.contains("暂不重复提交");
    QString which = text("clip_id");
    if (which.isEmpty()) which = text("episode");
    if (which.isEmpty()) which = "-";
    const QString count = QString::number(failed.size());
    return FailureTexts{unconfirmed ? "提交待确认 · " + count + " 个片段尚未生成" : "视频生成失败 · " + count + " 个片段未生成",
                        "首个失败：" + which + QChar(0x3000) + reason,
                        unconfirmed ? unconfirmed_advice(QString::fromStdString(app::providers::video_platform(
                                          text("provider_label").toStdString())))
                                    : QString(ADVICE_RETRY),
                        unjoined > 1 ? join_line + QString(JOIN_FAILED_MORE).arg(unjoined) : join_line};
}

QString video_note(const QStringList& labels) {
    for (const QString& label : labels)
        if (label.startsWith("样片"))
            return "已有 " + QString::number(labels.size()) + " 集样片可播放，正在逐集核对剧情和对白；剩余剧集等待确认。";
    return labels.isEmpty() ? NOTE_NONE : NOTE_PLAY;
}

QString rebuild_sample_tip(int n) {
    return "从第4步起按最新规则重做前" + QString::number(n) + "集：剧本→资产与参考图→分镜→样片视频；主线与大纲保留，确认续跑仍待你决定";
}
QString switch_model_tip(int n) { return "选择视频模型，沿用当前分镜与参考素材，只生成前" + QString::number(n) + "集样片视频"; }
QString unread_note(const std::vector<std::size_t>& lines) {
    if (lines.empty()) return {};
    QStringList places;
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) places << QString::number(lines[i] + 1);
    const QString which = places.join("、") + (lines.size() > 5 ? " 等 " + QString::number(lines.size()) + " " : " ");
    return "第 " + which + "行未保存：这些文字不在分镜能读取的格式里（例如在一行中间按了回车），不会写入分镜文件。"
           "请把它并回上一行，或写成「标签：内容」的一行。";
}

QString episode_note(std::size_t line, const QString& episode) {
    return "第 " + QString::number(line + 1) + " 行的集数未保存：这是第 " + episode +
           " 集的分镜，集数以它为准，不会存成别的集，也不会改动别的集的分镜；标题等其余内容照常保存。"
           "要编辑别的集，请在上方选择那一集的分镜文件。";
}

QString length_note(const std::vector<MadeLength>& lengths, std::int64_t shortest, std::int64_t longest) {
    if (lengths.empty()) return {};
    QStringList parts;
    for (std::size_t i = 0; i < lengths.size() && i < 5; ++i)
        parts << "第 " + QString::number(lengths[i].line + 1) + " 行写的 " + lengths[i].written + " 秒会按 " +
                     QString::number(lengths[i].made) + " 秒生成";
    return "所选视频服务只能生成 " + QString::number(shortest) + "-" + QString::number(longest) + " 秒的片段：" +
           parts.join("；") + (lengths.size() > 5 ? "；共 " + QString::number(lengths.size()) + " 个片段" : QString()) +
           "。要用写下的长度，请把时长改到这个范围之内，或把片段拆成两段。";
}

QString board_lack_note(const std::vector<BoardLack>& lacks, std::int64_t episode) {
    if (lacks.empty()) return {};
    QStringList parts;
    for (std::size_t i = 0; i < lacks.size() && i < 5; ++i)
        parts << "第 " + QString::number(lacks[i].line + 1) + " 行：" + lacks[i].mark.section(u'，', 0, 0);
    return "分镜步骤无法采用这一集的分镜（" + parts.join("；") + (lacks.size() > 5 ? "等" : "") +
           "）：下次生成时会按剧本重新规划第 " + QString::number(episode) +
           " 集的整集分镜，你在这里对这一集的修改（改写、顺序、新增的段落）都会被替换。"
           "请为每个片段写上至少一行「镜头1：N秒｜景别」，或删去这一段。";
}

QString approve_tip(int n) { return "已确认前" + QString::number(n) + "集，继续生成剩余集数"; }

}  // namespace review_texts

namespace {

// Where the part of `text` that starts at `from` ends: after its last line
// break, or at the part's length when a line is longer, never between the
// halves of a CR LF pair (each half alone would break the line).
qsizetype part_end(const QString& text, qsizetype from) {
    if (text.size() - from <= ReviewPage::FILL_PART) return text.size();
    const qsizetype limit = from + ReviewPage::FILL_PART;
    const qsizetype newline = text.lastIndexOf(u'\n', limit - 1);
    if (newline >= from) return newline + 1;
    qsizetype end = limit;
    if (text[end - 1] == u'\r') --end;
    return end;
}

// The newest edits of one stack within the bounds (the newest at the back).
void keep_newest(std::vector<EditHistory::Edit>& stack) {
    std::size_t first = stack.size();
    qsizetype characters = 0;
    while (first > 0 && stack.size() - first < BoardHistories::MOST_EDITS) {
        const EditHistory::Edit& edit = stack[first - 1];
        characters += edit.before.size() + edit.after.size();
        if (characters > BoardHistories::MOST_CHARACTERS) break;
        --first;
    }
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

const BoardHistories::Kept* BoardHistories::find(const std::string& path) const {
    for (const auto& [kept_path, kept] : kept_)
        if (kept_path == path) return &kept;
    return nullptr;
}

std::vector<const app::storyboard_text::EarlierBoards*> BoardHistories::earlier_beside(const std::string& path) const {
    std::vector<const app::storyboard_text::EarlierBoards*> out;
    for (const auto& [kept_path, kept] : kept_)
        if (kept_path != path && kept.earlier) out.push_back(kept.earlier.get());
    return out;
}

std::uint64_t BoardHistories::keep(const std::string& path, const QString& text, bool typed,
                                   const EditHistory::Stacks& history, const Json& board, bool board_changed,
                                   const std::shared_ptr<app::storyboard_text::EarlierBoards>& earlier) {
    auto it = std::ranges::find_if(kept_, [&](const auto& entry) { return entry.first == path; });
    const bool known = it != kept_.end();
    if (!known && history.undo.empty() && history.redo.empty()) return 0;
    Kept kept;
    if (known) {
        kept = std::move(it->second);
        kept_.erase(it);
    }
    kept.text = text;
    kept.typed = typed;
    kept.history = history;
    keep_newest(kept.history.undo);
    keep_newest(kept.history.redo);
    if (board_changed || !known) kept.board = board;
    if (earlier) kept.earlier = earlier;
    kept.version = ++version_;
    kept_.emplace_back(path, std::move(kept));
    if (kept_.size() > MOST_BOARDS) kept_.erase(kept_.begin());
    return version_;
}

void BoardHistories::adopt(const BoardHistories& other) {
    for (const auto& [path, kept] : other.kept_) {
        // Typing not yet written stays with the window that holds it (closing it asks about it).
        if (kept.typed) continue;
        std::erase_if(kept_, [&](const auto& entry) { return entry.first == path; });
        kept_.emplace_back(path, kept);
        // New here: the pages this window already has take it when they show the board.
        kept_.back().second.version = ++version_;
    }
    while (kept_.size() > MOST_BOARDS) kept_.erase(kept_.begin());
}

ReviewPage::ReviewPage(MainWindow* window, int step, bool show_back, const ReviewPlace* place)
    : _window(window), _step(step) {
    setObjectName("workspace");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(28, 22, 28, 12);
    root->setSpacing(12);

    const Json joins = step == 7 ? window->_unexplained_joins() : Json();
    const auto [eyebrow_text, failed] = review_texts::eyebrow(step, app::fields::_get(window->state, "tasks"), joins);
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

    if (step == 7) {
        _marks = window->_episode_marks();
        _build_video_results(root, joins);
        return;
    }
    if (step == 5) {
        // The character cards and the asset stills; thumbnails fill in after the page is shown.
        _join_next = portrait_cards::build(*window, root);
        return;
    }
    _build_file_viewer(root, place);
}

namespace {

// Over the editor's text: "未保存" beside each line whose text the board cannot hold.
class UnreadMarks : public QWidget {
public:
    explicit UnreadMarks(QTextEdit* editor) : QWidget(editor->viewport()), editor_(editor) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The theme gives every widget a background: this one must let the text show through.
        setAttribute(Qt::WA_TranslucentBackground);
        setStyleSheet("background: transparent;");
        setFocusPolicy(Qt::NoFocus);
        editor->viewport()->installEventFilter(this);
        const auto follow = [this] { place(); };
        connect(editor->verticalScrollBar(), &QScrollBar::valueChanged, this, follow);
        connect(editor->horizontalScrollBar(), &QScrollBar::valueChanged, this, follow);
        place();
    }
    // Each line (from 0) with the word painted beside it.
    void set_lines(std::vector<std::pair<std::size_t, QString>> lines) {
        lines_ = std::move(lines);
        place();
    }
    // Over the whole view again: a scroll moves the view's children with its text.
    void place() {
        setGeometry(editor_->viewport()->rect());
        raise();
        update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == editor_->viewport() && event->type() == QEvent::Resize) place();
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        if (lines_.empty()) return;
        QPainter painter(this);
        QFont font = editor_->font();
        font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.85));
        painter.setFont(font);
        const QFontMetrics metrics(font);
        for (const auto& [line, mark] : lines_) {
            const int wide = metrics.horizontalAdvance(mark) + 10, high = metrics.height() + 2;
            const QTextBlock block = editor_->document()->findBlockByNumber(static_cast<int>(line));
            if (!block.isValid()) continue;
            QTextCursor end(block);
            end.movePosition(QTextCursor::EndOfBlock);
            const QRect at = editor_->cursorRect(end);
            if (at.bottom() < 0 || at.top() > height()) continue;
            const int x = std::min(at.right() + 10, width() - wide - 4);
            const QRect pill(x, at.center().y() - high / 2, wide, high);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor("#ffb020"));
            painter.drawRoundedRect(pill, 4, 4);
            painter.setPen(QColor("#1a1300"));
            painter.drawText(pill, Qt::AlignCenter, mark);
        }
    }

private:
    QTextEdit* editor_;
    std::vector<std::pair<std::size_t, QString>> lines_;
};

}  // namespace

void ReviewPage::_build_file_viewer(QVBoxLayout* root, const ReviewPlace* place) {
    _project_root = stdfs::path(app::value::text_or_empty(app::fields::_get(_window->state, "folder")));
    if (_step == 6) {
        _histories = _window->_board_histories();
        // The service the next run sends the clips to, for the lengths it makes.
        _video_mode = video_mode_for(
            app::value::text_or_empty(app::fields::_get(app::fields::_get(app::user_config::load(CONFIG()).data, "video"),
                                                        "provider")));
    }
    _files = review_files::catalogue(_project_root, _step);
    _selector = new IconComboBox("file");
    _selector->setAccessibleName("查看文件");
    set_focus_key(_selector, "reviewFile");
    for (const auto& entry : _files)
        _selector->addItem(QString::fromStdString(entry.label), QString::fromStdString(entry.path.string()));
    // The file the user was on, when it is still there; else the first.
    if (const int carried = place ? _selector->findData(place->file) : -1; carried >= 0) _selector->setCurrentIndex(carried);
    root->addWidget(_selector);
    _viewer = new TextEdit;
    _viewer->setLineWrapMode(QTextEdit::WidgetWidth);
    _viewer->setAccessibleName("文件内容");
    set_focus_key(_viewer, "reviewText");
    _viewer->setReadOnly(true);
    _viewer->setAcceptRichText(false);
    _history = new EditHistory(_viewer);
    root->addWidget(_viewer, 1);
    _unread_label = new QLabel;
    _unread_label->setObjectName("bad");
    _unread_label->setWordWrap(true);
    _unread_label->setAccessibleName("未保存的行");
    _unread_label->hide();
    root->addWidget(_unread_label);
    _unread_marks = new UnreadMarks(_viewer);
    _unread_timer = new QTimer(this);
    _unread_timer->setSingleShot(true);
    _unread_timer->setInterval(120);
    connect(_unread_timer, &QTimer::timeout, this, &ReviewPage::_mark_unread);
    if (_step == 6) _board_assets = app::storyboard_text::load_assets(_project_root);
    _save_timer = new QTimer(_viewer);
    _save_timer->setSingleShot(true);
    connect(_save_timer, &QTimer::timeout, this, [this] {
        // Another window's save that came during the quiet period shows now.
        if (flush_storyboard(true)) _follow_board_file();
    });
    _fill_timer = new QTimer(this);
    _fill_timer->setSingleShot(true);
    _fill_timer->setInterval(0);
    connect(_fill_timer, &QTimer::timeout, this, &ReviewPage::_fill_part);
    connect(_viewer, &QTextEdit::textChanged, this, &ReviewPage::on_text_changed);
    connect(_selector, &QComboBox::currentIndexChanged, this, [this](int) { display(); });
    // A place carried over is taken once the view's text is laid out that far;
    // the user scrolling or typing first has the last word.
    QScrollBar* bar = _viewer->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        if (!_carried_scroll || max < *_carried_scroll) return;
        bar->setValue(*std::exchange(_carried_scroll, std::nullopt));
    });
    connect(bar, &QScrollBar::actionTriggered, this, [this] { _carried_scroll.reset(); });
    if (_step == 6) {
        // Another window on the project may save the board on screen.
        _board_watch = new QFileSystemWatcher(this);
        connect(_board_watch, &QFileSystemWatcher::fileChanged, this, &ReviewPage::_follow_board_file);
        connect(_board_watch, &QFileSystemWatcher::directoryChanged, this, &ReviewPage::_follow_board_file);
    }
    display();
    if (place) _take_place(*place);
}

std::optional<ReviewPlace> ReviewPage::place() const {
    if (!_viewer) return std::nullopt;
    ReviewPlace out;
    out.file = _selector->currentData().toString();
    out.text = _viewer->toPlainText();
    if (!_pending.path.empty()) out.board = _pending.board;
    out.history = _history->stacks();
    out.earlier = _earlier;
    out.focused = window()->focusWidget() == _viewer;
    const QTextCursor cursor = _viewer->textCursor();
    out.anchor = _carried_caret ? _carried_caret->first : cursor.anchor();
    out.position = _carried_caret ? _carried_caret->second : cursor.position();
    out.scrolled = _carried_scroll.value_or(_viewer->verticalScrollBar()->value());
    return out;
}

void ReviewPage::_take_place(const ReviewPlace& place) {
    if (_selector->currentData().toString() != place.file) return;  // gone: the page starts at its first file
    // The board's text as the user left it, its undo and redo along: a saved
    // text need not read as its board's render.
    const bool board = !place.board.is_null() && !_pending.board.is_null() && !_pending.loading;
    const QString fresh = _viewer->toPlainText();
    if (board) {
        if (fresh != place.text) {
            const bool loading = std::exchange(_pending.loading, true);
            _viewer->setPlainText(place.text);
            _pending.loading = loading;
        }
        _history->take(place.history);
        if (place.earlier) {
            _earlier = place.earlier;
            _remember_board();
        }
        _unread_timer->start();
    }
    if (filling())
        _carried_caret = {place.anchor, place.position};
    else
        _select(place.anchor, place.position);
    QScrollBar* bar = _viewer->verticalScrollBar();
    if (bar->maximum() >= place.scrolled)
        bar->setValue(place.scrolled);
    else
        _carried_scroll = place.scrolled;
    // Saved by another writer since that text was shown: their change comes in at its own place.
    if (board && place.board != _pending.board) _show_board_text(fresh);
    if (board) _keep_history();
}

void ReviewPage::_select(int anchor, int position) {
    const int last = std::max(0, _viewer->document()->characterCount() - 1);
    QTextCursor selection(_viewer->document());
    selection.setPosition(std::clamp(anchor, 0, last));
    selection.setPosition(std::clamp(position, 0, last), QTextCursor::KeepAnchor);
    _viewer->setTextCursor(selection);
}

void ReviewPage::keep_place(int value, int view_height, const ReviewPage* before) {
    auto* area = findChild<QScrollArea*>();
    QWidget* body = area ? area->widget() : nullptr;
    if (!body || value <= 0) return;
    if (_video_grid && !_videos && before && before->_videos) _place_videos(*before->_videos);
    const auto height = [body] {
        // A widget joining a shown page is shown on a later turn and takes no
        // room until then: shown here, as it would be there, it counts now.
        for (QWidget* child : body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isHidden() && !child->testAttribute(Qt::WA_WState_ExplicitShowHide)) child->show();
        // What joined has changed the nested layouts, not yet the sizes cached for the body.
        if (body->layout()) body->layout()->invalidate();
        // As tall as it is at its width: the rows of cards there may be fewer to a row than at the widest.
        return body->hasHeightForWidth() ? body->heightForWidth(body->width()) : body->sizeHint().height();
    };
    for (int tall = height(); tall < value + view_height && _join_next && _join_next();) tall = height();
    // The scroller takes its range from what joined now, not on the next
    // turn, or the value would be cut to what the page first had.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(area, &request);
    area->verticalScrollBar()->setValue(value);
}

QVBoxLayout* scrolling_body(QVBoxLayout* root, int spacing, const QString& name) {
    auto* scroll = new QScrollArea;
    scroll->setAccessibleName(name);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    auto* content = new QVBoxLayout(body);
    content->setSpacing(spacing);
    scroll->setWidget(body);
    root->addWidget(scroll, 1);
    return content;
}

void ReviewPage::_build_video_results(QVBoxLayout* root, const Json& joins) {
    const stdfs::path folder(app::value::text_or_empty(app::fields::_get(_window->state, "folder")));
    QVBoxLayout* content = scrolling_body(root, 12, QString::fromStdString(STEP_NAMES().at(7)));
    // Clips still running remotely after the local job stopped: the banner leads the body.
    if (const app::Json detached = _window->_detached_remote_running(); !detached.empty())
        _window->_add_review_wait_banner(content, detached);
    if (const auto failure = review_texts::failure_texts(app::fields::_get(_window->state, "tasks"), joins)) {
        QFrame* panel = _window->_panel();
        panel->setObjectName("errorPanel");
        auto* lines = new QVBoxLayout(panel);
        lines->setContentsMargins(12, 10, 12, 10);
        lines->setSpacing(4);
        auto* headline = new QLabel(failure->headline);
        headline->setObjectName("bad");
        headline->setStyleSheet("font-weight:750;font-size:14px");
        auto* detail = new QLabel(failure->detail);
        detail->setObjectName("bad");
        detail->setWordWrap(true);
        auto* advice = new QLabel(failure->advice);
        advice->setObjectName("muted");
        advice->setWordWrap(true);
        lines->addWidget(headline);
        lines->addWidget(detail);
        if (!failure->join.isEmpty()) {
            auto* join = new QLabel(failure->join);
            join->setObjectName("bad");
            join->setWordWrap(true);
            lines->addWidget(join);
        }
        lines->addWidget(advice);
        content->addWidget(panel);
    }
    auto* note = new QLabel(review_texts::NOTE_READING);
    note->setObjectName("muted");
    note->setWordWrap(true);
    content->addWidget(note);
    if (app::value::text_or_empty(app::fields::_get(_window->state, "status_state")) == "awaiting_approval") {
        const int n = _window->_pilot_episode_count();
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addStretch();
        auto* rebuild = new QPushButton(icon("regenerate", "#c8ff24", 15), review_texts::REBUILD_SAMPLE);
        rebuild->setObjectName("assetAction");
        rebuild->setToolTip(review_texts::rebuild_sample_tip(n));
        connect(rebuild, &::QPushButton::clicked, _window, [w = _window] { if (w) w->_regen_sample_rebuild(); });
        // The whole seven-character face must show: Qt's own button.
        auto* switch_model = new ::QPushButton(icon("regenerate", "#c8ff24", 15), review_texts::SWITCH_MODEL);
        switch_model->setObjectName("assetAction");
        switch_model->setToolTip(review_texts::switch_model_tip(n));
        connect(switch_model, &::QPushButton::clicked, _window, [w = _window] { if (w) w->_switch_model_regen_video(); });
        auto* approve = new QPushButton(review_texts::APPROVE, nullptr, ButtonGlyph{"play", true});
        approve->setObjectName("approveAction");
        approve->setToolTip(review_texts::approve_tip(n));
        connect(approve, &::QPushButton::clicked, _window, [w = _window] { if (w) w->_approve_pilot(); });
        row->addWidget(rebuild);
        row->addWidget(switch_model);
        row->addWidget(approve);
        content->addLayout(row);
    }
    auto* grid = new CardRows(3);
    grid->setSpacing(14);
    grid->set_spread(true);
    content->addLayout(grid);
    content->addStretch();
    _video_grid = grid;
    _video_note = note;

    // Listing the episode videos makes missing covers with ffmpeg: a worker
    // reads them and the cards are placed when the list arrives.
    handoff::Guarded<ReviewPage> page(this);
    handoff::start_on_pool([folder, page]() mutable {
        std::vector<VideoEntry> videos;
        try {
            videos = video_catalog::episode_videos(folder);
        } catch (const std::exception&) {
            // An unreadable folder has no playable video.
        }
        handoff::post_to_gui([videos = std::move(videos), carried = std::move(page)] {
            const QPointer<ReviewPage> page = carried.get();
            if (!page) return;
            const auto same = [](const VideoEntry& a, const VideoEntry& b) {
                return a.episode == b.episode && a.path == b.path && a.cover == b.cover && a.kind == b.kind;
            };
            // Cards taken over from the page this one replaced stay as they are when nothing changed.
            if (page->_videos && std::ranges::equal(*page->_videos, videos, same)) return;
            QScrollBar* bar = page->findChild<QScrollArea*>()->verticalScrollBar();
            const int at = bar->value();
            page->_place_videos(videos);
            // What the user was looking at stays in view while the cards change.
            if (at > 0) page->keep_place(at, 0, nullptr);
        });
    });
}

void ReviewPage::_place_videos(const std::vector<VideoEntry>& videos) {
    while (QLayoutItem* item = _video_grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QStringList labels;
    for (std::size_t i = 0; i < videos.size(); ++i) {
        const VideoEntry& v = videos[i];
        const QString kind = QString::fromStdString(live_video_kind(v.episode, v.kind, _marks));
        labels << kind;
        _video_grid->addWidget(video_episode_card(v.episode, QString::fromStdString(v.path),
                                                  QString::fromStdString(v.cover), kind),
                               Qt::AlignTop);
    }
    _video_note->setText(review_texts::video_note(labels));
    _videos = videos;
}

void ReviewPage::on_text_changed() {
    if (_pending.loading || _pending.path.empty()) return;
    _carried_scroll.reset();
    _pending.typed = true;
    _save_timer->start(700);
    _unread_timer->start();
    _keep_history();
}

void ReviewPage::_keep_history() {
    if (!_histories || _pending.path.empty() || _pending.board.is_null() || _pending.loading) return;
    if (const std::uint64_t version =
            _histories->keep(_pending.path.string(), _viewer->toPlainText(), _pending.typed, _history->stacks(),
                             _pending.board, _board_unkept, _earlier)) {
        _kept_version = version;
        _board_unkept = false;
    }
}

void ReviewPage::_take_kept() {
    if (!_histories || _pending.path.empty() || _pending.board.is_null() || _pending.loading || _pending.typed) return;
    const BoardHistories::Kept* found = _histories->find(_pending.path.string());
    if (!found || found->version == _kept_version) return;
    const BoardHistories::Kept kept = *found;
    _kept_version = kept.version;
    _show_board_text(kept.text);
    _history->take(kept.history);
    if (kept.earlier) _earlier = kept.earlier;
    if (kept.typed) {
        // Typing not yet saved when it was kept: it goes onto the board it was typed on, as any typing does.
        _pending.board = kept.board;
        _board_unkept = true;
        _pending.typed = true;
        _save_timer->start(700);
    } else {
        // The kept text is set against the file as it is now: this page's own
        // board can be behind it (its watch not yet told of the other page's
        // last save), and shown, that older board would undo that save.
        try {
            if (Json now = app::storage::read_json(_pending.path); now.is_object()) _pending.board = std::move(now);
        } catch (const std::exception&) {
            // Caught mid-write or damaged: the board this page has stands.
        }
        if (kept.board != _pending.board) {
            // The file changed since (another window, a run): the change comes into
            // the text as another writer's save does on screen, and the edits it
            // overlaps can no longer be undone.
            try {
                _show_board_text(QString::fromStdString(app::storyboard_text::render(_pending.board, _board_assets)));
            } catch (const std::exception&) {
                // A board that cannot be shown was never put in the view.
            }
        }
    }
    _remember_board();
}

void ReviewPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Back on screen after another page of the window edited the board meanwhile.
    _take_kept();
}

void ReviewPage::_remember_board(const std::string& typed) {
    if (_pending.board.is_null()) return;
    if (!_earlier) _earlier = std::make_shared<app::storyboard_text::EarlierBoards>();
    _earlier->add(_pending.board, _board_assets, typed);
    // A block cut from another board this window showed, saved there, and pasted here is itself.
    if (_histories) _earlier->take_beside(_histories->earlier_beside(_pending.path.string()), _board_assets);
}

void ReviewPage::_mark_unread() {
    app::storyboard_text::TextNotes notes;
    if (!_pending.path.empty() && !_pending.board.is_null() && !_pending.loading)
        notes = app::storyboard_text::text_notes(_pending.board, _viewer->toPlainText().toStdString(), _board_assets,
                                                 _earlier.get());
    // A length the chosen service does not make is made at the nearest it does: told where it is typed.
    std::vector<review_texts::MadeLength> lengths;
    for (const auto& [line, length] : notes.lengths)
        if (const auto made = app::media::length_made_otherwise(_video_mode, length))
            lengths.push_back({line, QString::fromStdString(app::value::text_form(length)), *made});
    // A block the storyboard step cannot take up makes it plan the episode anew: told where it stands.
    std::vector<review_texts::BoardLack> lacks;
    const std::int64_t episode = app::value::to_int(app::fields::_get(notes.board, "episode")).value_or(0);
    for (const auto& fault : app::pipeline::writer_board_faults(notes.board, episode)) {
        namespace bf = app::pipeline::board_fault;
        const char* mark = fault.kind == bf::NO_SHOTS     ? review_texts::NO_SHOTS_MARK
                           : fault.kind == bf::NO_CLIP_ID ? review_texts::NO_CLIP_ID_MARK
                           : fault.kind == bf::NOT_A_CLIP ? review_texts::NOT_A_CLIP_MARK
                                                          : review_texts::NO_CLIPS_MARK;
        // A block's own fault beside its header line; the board's beside the episode's.
        const std::size_t line = fault.clip && *fault.clip < notes.clip_lines.size() ? notes.clip_lines[*fault.clip] : 0;
        if (std::none_of(lacks.begin(), lacks.end(), [&](const auto& l) { return l.line == line; }))
            lacks.push_back({line, mark});
    }
    if (notes.unread == _unread && notes.episode_line == _episode_line && lengths == _made_lengths &&
        lacks == _board_lacks)
        return;
    _unread = std::move(notes.unread);
    _episode_line = notes.episode_line;
    _made_lengths = std::move(lengths);
    _board_lacks = std::move(lacks);
    std::vector<std::pair<std::size_t, QString>> marked;
    for (const std::size_t line : _unread) marked.emplace_back(line, review_texts::UNREAD_MARK);
    if (_episode_line) marked.emplace_back(*_episode_line, review_texts::EPISODE_MARK);
    for (const auto& length : _made_lengths)
        marked.emplace_back(length.line, QString(review_texts::LENGTH_MARK).arg(length.made));
    for (const auto& lack : _board_lacks) marked.emplace_back(lack.line, lack.mark);
    QList<QTextEdit::ExtraSelection> marks;
    for (const auto& [line, word] : marked) {
        const QTextBlock block = _viewer->document()->findBlockByNumber(static_cast<int>(line));
        if (!block.isValid()) continue;
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(block);
        mark.cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        mark.format.setBackground(QColor(255, 176, 32, 60));
        mark.format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
        mark.format.setUnderlineColor(QColor("#ffb020"));
        marks << mark;
    }
    _viewer->setExtraSelections(marks);
    QStringList notes_shown;
    if (const QString unread = review_texts::unread_note(_unread); !unread.isEmpty()) notes_shown << unread;
    if (_episode_line)
        notes_shown << review_texts::episode_note(
            *_episode_line, QString::fromStdString(app::value::text_form(app::fields::_get(_pending.board, "episode"))));
    if (const auto range = app::media::length_range(_video_mode))
        if (const QString made = review_texts::length_note(_made_lengths, range->shortest, range->longest); !made.isEmpty())
            notes_shown << made;
    if (const QString lack = review_texts::board_lack_note(
            _board_lacks, app::value::to_int(app::fields::_get(_pending.board, "episode")).value_or(0));
        !lack.isEmpty())
        notes_shown << lack;
    const QString note = notes_shown.join("\n");
    _unread_label->setText(note);
    _unread_label->setVisible(!note.isEmpty());
    _viewer->setAccessibleDescription(note);
    static_cast<UnreadMarks*>(_unread_marks)->set_lines(std::move(marked));
}

bool ReviewPage::flush_storyboard(bool notify, bool tell) {
    if (_pending.path.empty() || _pending.board.is_null()) return true;
    const std::string text = _viewer->toPlainText().toStdString();
    // Only typing here is kept for the window: a page merely shown keeps
    // nothing over what another page of the window did to the board since.
    const bool typed = _pending.typed;
    try {
        if (text == app::storyboard_text::render(_pending.board, _board_assets)) {
            _save_timer->stop();  // nothing is left for it to write
            _pending.typed = false;
            if (typed) _keep_history();
            return true;
        }
        bool newer = false;
        // Only what this text changed goes onto the board as it is now on
        // disk: another window's save since this one read it stays.
        const Json saved = app::storyboard_text::save_edits(_project_root, _pending.path, _pending.board, text,
                                                            _board_assets, &newer, _earlier.get());
        _pending.board = saved;
        _board_unkept = true;
        // Saved from this text: undo and redo bring it back, and this board with it.
        _remember_board(newer ? std::string() : text);
        _pending.typed = false;
        _failure_told = false;
        // The save changes the board's size and with it the step's signature:
        // what this page wrote it already shows, and is no cause to rebuild it.
        if (_window) _window->_note_own_review_change(6, _pending.path);
        // Built on another's save, the board is no longer what the view shows.
        if (newer) _show_board_text(QString::fromStdString(app::storyboard_text::render(saved, _board_assets)));
    } catch (const std::exception& error) {
        _save_error = QString::fromUtf8(app::error_text(error));
        // A project gone from its path is told once by the window, not at every autosave.
        if (tell && notify && _window && dynamic_cast<const app::FolderGone*>(&error) && _window->_tell_if_project_gone())
            return false;
        if (tell) _tell_failure(_save_error, !notify);
        return false;
    }
    _save_timer->stop();
    if (typed) _keep_history();
    if (notify && _window) _window->_flash_saved(this, review_texts::SAVED);
    return true;
}

bool ReviewPage::close_storyboard(bool& give_up) {
    give_up = false;
    if (flush_storyboard(false, false)) return true;
    if (!confirm_discard(_window ? static_cast<QWidget*>(_window) : this, review_texts::SAVE_FAILED_TITLE,
                         review_texts::SAVE_FAILED + _save_error + review_texts::CLOSE_KEPT,
                         review_texts::DISCARD_AND_CLOSE, review_texts::KEEP_WINDOW))
        return false;
    give_up = true;
    return true;
}

void ReviewPage::give_up_edit() {
    // The board shows what its file holds, and nothing is left to write.
    _save_timer->stop();
    _pending.typed = false;
    _failure_told = false;
    try {
        _show_board_text(QString::fromStdString(app::storyboard_text::render(_pending.board, _board_assets)));
        _keep_history();
    } catch (const std::exception&) {
        _pending = Pending{};
    }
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
    _stop_filling();
    _carried_caret.reset();
    _carried_scroll.reset();
    _shown_index = _selector->currentIndex();
    const QVariant data = _selector->currentData();
    const stdfs::path path = data.isValid() ? stdfs::path(data.toString().toStdString()) : stdfs::path();
    const auto shown = review_files::show(_step, path, _board_assets);
    _pending = Pending{};
    _pending.path = shown.path;
    _pending.board = shown.board;
    _pending.loading = true;
    _viewer->setReadOnly(shown.read_only);
    QString text = QString::fromUtf8(shown.text);
    // A script index or a novel runs to hundreds of thousands of characters:
    // the view shows its start now and gets the whole a part per turn. An
    // editable board is always put in whole, so what is saved is what was shown.
    const qsizetype first = shown.read_only ? part_end(text, 0) : text.size();
    if (first < text.size()) {
        _viewer->setPlainText(text.first(first));
        _fill_text = std::move(text);
        _filled = first;
        _fill_timer->start();
    } else {
        _viewer->setPlainText(text);
    }
    _history->reset();
    // A board whose text could not be rendered keeps `loading`: nothing typed is saved.
    _pending.loading = shown.render_failed;
    _earlier.reset();
    _remember_board();
    _kept_version = 0;
    _board_unkept = true;
    _take_kept();
    _mark_unread();
    if (_board_watch) {
        if (const QStringList watched = _board_watch->files() + _board_watch->directories(); !watched.isEmpty())
            _board_watch->removePaths(watched);
        // The folder too: a save replaces the file, and the file's own watch goes with the old one.
        if (!_pending.board.is_null())
            _board_watch->addPaths({QString::fromStdString(_pending.path.string()),
                                    QString::fromStdString(_pending.path.parent_path().string())});
    }
}

void ReviewPage::_follow_board_file() {
    if (_pending.path.empty() || _pending.board.is_null() || _pending.loading) return;
    const QString file = QString::fromStdString(_pending.path.string());
    if (!_board_watch->files().contains(file)) _board_watch->addPath(file);
    // Typing not yet saved goes onto the file with its own save.
    if (_save_timer->isActive()) return;
    try {
        // A saved text need not read as the render of its board (spaces, "16 秒"): only typing since counts.
        if (_pending.typed &&
            _viewer->toPlainText().toStdString() != app::storyboard_text::render(_pending.board, _board_assets))
            return;
        const Json now = app::storage::read_json(_pending.path);
        if (!now.is_object() || now == _pending.board) return;
        const QString text = QString::fromStdString(app::storyboard_text::render(now, _board_assets));
        _pending.board = now;
        _board_unkept = true;
        _remember_board();
        _show_board_text(text);
    } catch (const std::exception&) {
        // Caught mid-write or damaged: the view keeps the board it has.
    }
}

void ReviewPage::_show_board_text(const QString& text) {
    const bool loading = std::exchange(_pending.loading, true);
    _history->apply_outside(text);
    _pending.loading = loading;
    _unread_timer->start();
}

void ReviewPage::_stop_filling() {
    _fill_timer->stop();
    delete std::exchange(_filling, nullptr);
    _fill_text.clear();
    _filled = 0;
}

void ReviewPage::_fill_part() {
    if (!_filling) {
        // Added to in the view's own document, the text would be laid out
        // again up to each part; a copy of it has no layout until it is shown.
        _filling = _viewer->document()->clone(_viewer);
        _filling->setUndoRedoEnabled(false);
    }
    const qsizetype end = part_end(_fill_text, _filled);
    QTextCursor at_end(_filling);
    at_end.movePosition(QTextCursor::End);
    at_end.insertText(_fill_text.sliced(_filled, end - _filled));
    _filled = end;
    if (_filled < _fill_text.size()) {
        _fill_timer->start();
        return;
    }
    // Whole: it takes the place of the shown start, where the view was
    // scrolled and what was selected in it staying as they were.
    const int scrolled = _viewer->verticalScrollBar()->value();
    const QTextCursor shown = _viewer->textCursor();
    // A caret carried over from the page this one replaced may lie past the start that was shown.
    const auto [anchor, position] = std::exchange(_carried_caret, std::nullopt).value_or(
        std::pair{shown.anchor(), shown.position()});
    QTextDocument* whole = std::exchange(_filling, nullptr);
    QTextDocument* start = _viewer->document();
    whole->setUndoRedoEnabled(start->isUndoRedoEnabled());
    whole->setModified(false);
    // The view deletes a document it made itself; one filled here goes here.
    const bool own = start->parent() == _viewer;
    _viewer->setDocument(whole);
    if (own) delete start;
    _history->reset();
    _select(anchor, position);
    _viewer->verticalScrollBar()->setValue(scrolled);
    _stop_filling();
}

}  // namespace desktop
