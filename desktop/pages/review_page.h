#pragma once
// The review page of one finished step: a header (where the step stands, its
// title, the way back to the live progress) over the step's body. Steps 1, 4
// and 6 get the file viewer: a selector over the step's stored files above
// one text view; on step 6 a board shows as editable storyboard text that is
// merged back and saved 700 ms after the last change.
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/edit_history.h"
#include "desktop/review_files.h"
#include "desktop/video_signature.h"

class QFileSystemWatcher;
class QTextDocument;
class QTextEdit;
class QVBoxLayout;
class QLabel;

namespace desktop {

class CardRows;
class MainWindow;
class IconComboBox;

// A frameless vertical scroller added to `root` with stretch 1; returns the
// layout of its content widget, which resizes with it.
QVBoxLayout* scrolling_body(QVBoxLayout* root, int spacing, const QString& name);

namespace review_texts {
inline constexpr const char* BACK = "返回进度";
inline constexpr const char* EYEBROW_DONE = " 步  /  已完成结果";
inline constexpr const char* EYEBROW_FAILED = " 步  /  生成失败";
inline constexpr const char* SAVED = "已保存";
inline constexpr const char* SAVE_FAILED_TITLE = "分镜未保存";
inline constexpr const char* SAVE_FAILED = "分镜修改未能保存：";
inline constexpr const char* SAVE_KEPT = "\n输入的文字仍保留在编辑框中，下次修改时会再次保存。";
inline constexpr const char* SWITCH_KEPT = "\n输入的文字仍保留在编辑框中，请先修正或撤销这处修改再切换文件。";
inline constexpr const char* CLOSE_KEPT =
    "\n关闭窗口会丢掉这处修改。保留窗口时，输入的文字仍在编辑框中，可以修正或撤销后再关闭。";
inline constexpr const char* DISCARD_AND_CLOSE = "放弃修改并关闭";
inline constexpr const char* KEEP_WINDOW = "保留窗口";
inline constexpr const char* UNKNOWN_REASON = "未知原因";
inline constexpr const char* ADVICE_UNCONFIRMED_HEAD =
    "这是提交超时后的防重复扣费保护，不是内容质量问题；提示词或参考图已变化时，点右上「重试生成」会自动放行旧标记并只补失败片段；内容未变时请先在 ";
inline constexpr const char* ADVICE_UNCONFIRMED_TAIL = " 平台核对是否已创建任务。";
inline constexpr const char* ADVICE_RETRY = "原因已修复时可点右上「重试生成」，只补失败片段；已成功的片段自动复用。";
// Episodes whose clips were all made but could not be joined.
inline constexpr const char* JOIN_FAILED_HEAD = "成片合成失败 · ";
inline constexpr const char* JOIN_FAILED_TAIL = " 集未能合成";
inline constexpr const char* JOIN_FAILED_MORE = "；共 %1 集未能合成";
inline constexpr const char* ADVICE_JOIN_RETRY =
    "片段都已保留。原因排除后点右上「重试生成」，只重新合成成片，不会重新提交片段，也不会再次扣费。";
inline constexpr const char* NOTE_PLAY = "点击卡片播放已生成视频。";
inline constexpr const char* NOTE_NONE = "还没有可播放的视频。";
inline constexpr const char* NOTE_READING = "正在读取视频…";
inline constexpr const char* REBUILD_SAMPLE = "重生样片";
inline constexpr const char* SWITCH_MODEL = "换模型重生视频";
inline constexpr const char* APPROVE = "确认续跑";
// Beside a storyboard line whose text the board cannot hold.
inline constexpr const char* UNREAD_MARK = "未保存";
// Beside a header line whose episode is not the board's.
inline constexpr const char* EPISODE_MARK = "集数未保存";
// Beside a length the chosen video service cannot make: "按 N 秒生成".
inline constexpr const char* LENGTH_MARK = "按 %1 秒生成";
// Beside the header line of a block the storyboard step cannot take up, so
// that it plans the whole episode anew: what the block lacks.
inline constexpr const char* NO_SHOTS_MARK = "缺镜头行，整集会重新规划";
inline constexpr const char* NO_CLIP_ID_MARK = "缺片段编号，整集会重新规划";
inline constexpr const char* NOT_A_CLIP_MARK = "片段无效，整集会重新规划";
inline constexpr const char* NO_CLIPS_MARK = "没有片段，整集会重新规划";
// The failure panel of the step-7 body: headline, detail line and advice;
// `join`, under the detail of failed clips, tells of episodes not joined.
struct FailureTexts {
    QString headline, detail, advice, join;
    bool operator==(const FailureTexts&) const = default;
};
// The advice under an unconfirmed submission, naming the platform of the clip's video service.
QString unconfirmed_advice(const QString& platform);
// Empty when no task failed and no episode failed to join; `joins` are the
// failed manifest records of episodes whose clips were all made.
std::optional<FailureTexts> failure_texts(const app::Json& tasks, const app::Json& joins = app::Json());
// The note over the video grid, from the labels of the playable videos.
QString video_note(const QStringList& labels);
// Under the storyboard editor: which lines (from 0) hold text that is not saved; empty for none.
QString unread_note(const std::vector<std::size_t>& lines);
// Under it too: the header line (from 0) whose episode number is not the board's `episode`.
QString episode_note(std::size_t line, const QString& episode);
// And the length lines (from 0) of clips the video service makes at another
// length (written, made at), for a service making `shortest`-`longest` seconds.
struct MadeLength {
    std::size_t line = 0;
    QString written;
    std::int64_t made = 0;
    bool operator==(const MadeLength&) const = default;
};
QString length_note(const std::vector<MadeLength>& lengths, std::int64_t shortest, std::int64_t longest);
// And the lines (from 0) of the blocks the storyboard step cannot take up
// (each with its mark above), for the board of `episode`: why, and that the
// step plans the episode anew over the edits made here.
struct BoardLack {
    std::size_t line = 0;
    QString mark;
    bool operator==(const BoardLack&) const = default;
};
QString board_lack_note(const std::vector<BoardLack>& lacks, std::int64_t episode);
// Tooltips of the pilot decision buttons for n sample episodes.
QString rebuild_sample_tip(int n);
QString switch_model_tip(int n);
QString approve_tip(int n);
// Step title; steps without one read "第 N 步".
QString step_title(int step);
// The header's eyebrow line and whether it reports a failure (on step 7, a
// failed clip or an episode of `joins` not joined).
std::pair<QString, bool> eyebrow(int step, const app::Json& tasks, const app::Json& joins = app::Json());
}  // namespace review_texts

// Where the user was in a file viewer, for a page built in its place: the
// file shown, its text and the edits that can be undone in it, the caret and
// selection, how far it was scrolled, whether the text had the focus.
struct ReviewPlace {
    QString file;        // the selector's entry
    QString text;        // as the view held it, typed edits written
    app::Json board;     // the board that text was written as; null for a file that is not one
    EditHistory::Stacks history;
    // The boards the editor held, by their texts: undo and paste give back their hidden fields.
    std::shared_ptr<app::storyboard_text::EarlierBoards> earlier;
    int anchor = 0, position = 0;
    int scrolled = 0;
    bool focused = false;
};

// The undo and redo of each board a window's step-6 pages showed, with the
// text and the board they belong to. The window keeps them (its pages are
// built anew on every visit) and hands them to the window that takes its
// place: a board shown again, on whatever page, has its history back.
class BoardHistories {
public:
    struct Kept {
        QString text;        // the editor's text
        app::Json board;     // the board that text was last read or saved as
        bool typed = false;  // the text holds typing not yet saved onto `board`
        EditHistory::Stacks history;
        std::shared_ptr<app::storyboard_text::EarlierBoards> earlier;
        std::uint64_t version = 0;  // new each time a page keeps it
    };
    // Boards kept, the one left longest ago dropped first; the newest edits
    // each stack keeps, by count and by the characters they hold.
    static constexpr std::size_t MOST_BOARDS = 16;
    static constexpr std::size_t MOST_EDITS = 1000;
    static constexpr qsizetype MOST_CHARACTERS = 1 << 20;

    // Valid until the next keep or adopt.
    const Kept* find(const std::string& path) const;
    // What the editor holds of each kept board but the file `path`: a clip cut
    // from one of them and pasted into that board is the clip it was.
    std::vector<const app::storyboard_text::EarlierBoards*> earlier_beside(const std::string& path) const;
    // What a page now shows of the board file `path`; `board` is copied only
    // when `board_changed` or nothing is kept for it yet. A board nothing is
    // kept for and that has no edit to undo or redo is not kept. The version
    // kept, 0 for none.
    std::uint64_t keep(const std::string& path, const QString& text, bool typed, const EditHistory::Stacks& history,
                       const app::Json& board, bool board_changed,
                       const std::shared_ptr<app::storyboard_text::EarlierBoards>& earlier);
    // Takes every board `other` keeps, for the window that takes `other`'s
    // window's place; typing not yet saved stays there.
    void adopt(const BoardHistories& other);

private:
    std::vector<std::pair<std::string, Kept>> kept_;  // the one kept longest ago first
    std::uint64_t version_ = 0;
};

class ReviewPage : public QWidget {
    Q_OBJECT
public:
    // `place`: a page built in place of another opens where the user was in it.
    ReviewPage(MainWindow* window, int step, bool show_back, const ReviewPlace* place = nullptr);

    // A long read-only text goes into the view a part of about this many
    // characters per turn of the event loop; a line is kept whole unless it is
    // longer than a part.
    static constexpr qsizetype FILL_PART = 16384;

    int step() const { return _step; }
    IconComboBox* selector() const { return _selector; }
    QTextEdit* viewer() const { return _viewer; }
    // Under the editor: the lines whose text is not saved, hidden when there are none.
    QLabel* unread_label() const { return _unread_label; }
    QTimer* save_timer() const { return _save_timer; }
    // Whether the shown text is still going into the view.
    bool filling() const { return !_fill_text.isEmpty(); }
    const std::vector<review_files::Entry>& files() const { return _files; }
    const app::Json& board_assets() const { return _board_assets; }

    // Shows the selector's current entry, after writing a pending edit.
    void display();
    // Writes the edit of the shown board now; false when it could not be written.
    // `tell`: a failure is explained to the user (a background caller stays silent).
    bool flush_storyboard(bool notify = false, bool tell = true);
    // Before the window closes: writes the edit, or asks whether to close
    // without one that cannot be written. Whether the window may close;
    // `give_up`: the user chose to lose the edit, which give_up_edit does
    // once the close goes ahead.
    bool close_storyboard(bool& give_up);
    void give_up_edit();
    void on_text_changed();
    // Puts the scroller of a page built again at `value`, as the page it
    // replaces (`before`, may be null) was, with a view `view_height` high:
    // the parts this page puts off to later turns join now, as far down as
    // that place needs, and step 7 shows the cards `before` showed until its
    // own list is read, so that its first paint is already there.
    void keep_place(int value, int view_height, const ReviewPage* before);
    // Where the user is in the file viewer; empty on a page without one.
    std::optional<ReviewPlace> place() const;
    // Shows the board file as it now is, unless typing is not yet saved:
    // another writer's change goes into the text at its own place.
    void _follow_board_file();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Pending {
        std::filesystem::path path;
        app::Json board;
        bool loading = false;
        // Typed since the board was shown or last written: the view may differ from its render.
        bool typed = false;
    };
    void _build_file_viewer(QVBoxLayout* root, const ReviewPlace* place);
    // Puts the caret and selection, and the scroller once its range allows.
    void _take_place(const ReviewPlace& place);
    void _select(int anchor, int position);
    // `joins`: the failed episode joins to tell beside the failed clips.
    void _build_video_results(QVBoxLayout* root, const app::Json& joins);
    // Shows these episode videos as the step-7 cards, in place of any shown.
    void _place_videos(const std::vector<VideoEntry>& videos);
    void _tell_failure(const QString& reason, bool switching);
    void _fill_part();
    void _stop_filling();
    // Puts the text of the current board in place of the view's as the edits
    // that differ: the caret, selection, scroll place and the user's undo keep to their text.
    void _show_board_text(const QString& text);
    // Marks the lines of the board's text that the board cannot hold, and says so under the editor.
    void _mark_unread();
    // Remembers the board now shown or written, for undo and paste to give it back.
    void _remember_board(const std::string& typed = {});
    // The window keeps what the editor shows of its board, undo and redo along.
    void _keep_history();
    // The shown board's text and history as the window last kept them, when
    // another page (or this one before) kept them since this page took them.
    void _take_kept();

    QPointer<MainWindow> _window;
    int _step;
    std::vector<review_files::Entry> _files;
    IconComboBox* _selector = nullptr;
    QTextEdit* _viewer = nullptr;
    EditHistory* _history = nullptr;  // the viewer's undo and redo
    std::shared_ptr<app::storyboard_text::EarlierBoards> _earlier;
    // The window's histories of the boards, the version of the shown board's
    // this page last took or kept, and whether its board changed since.
    std::shared_ptr<BoardHistories> _histories;
    std::uint64_t _kept_version = 0;
    bool _board_unkept = true;
    // The lines not saved, the header line of another episode and the
    // lengths the video service makes otherwise: marked in the text, painted
    // beside it and told under it.
    std::vector<std::size_t> _unread;
    std::optional<std::size_t> _episode_line;
    std::vector<review_texts::MadeLength> _made_lengths;
    // The blocks that make the storyboard step plan the episode anew, likewise.
    std::vector<review_texts::BoardLack> _board_lacks;
    // The chosen video service, as the window's settings name it when the page is built.
    std::string _video_mode;
    QLabel* _unread_label = nullptr;
    QWidget* _unread_marks = nullptr;
    QTimer* _unread_timer = nullptr;
    std::filesystem::path _project_root;
    app::Json _board_assets = app::Json::object();
    Pending _pending;
    QTimer* _save_timer = nullptr;
    // The entry on screen, to go back to when leaving it would drop an unsaved edit.
    int _shown_index = -1;
    // A failed autosave is told once until a save succeeds again.
    bool _failure_told = false;
    QString _save_error;  // why the last write of the edit failed
    // The text being filled in, how much of it is in, and the copy of the
    // view's document it goes into, which replaces the view's once whole.
    QString _fill_text;
    qsizetype _filled = 0;
    QTextDocument* _filling = nullptr;
    QTimer* _fill_timer = nullptr;
    // The shown board's file and folder, on step 6.
    QFileSystemWatcher* _board_watch = nullptr;
    // Joins the next part the step-5 body put off; false when none is left.
    std::function<bool()> _join_next;
    // The step-7 grid, its note and the videos its cards show, once listed.
    CardRows* _video_grid = nullptr;
    QLabel* _video_note = nullptr;
    std::optional<std::vector<VideoEntry>> _videos;  // as listed, before the old-version mark
    // The episodes whose video on disk is older than their current clips, as the page was built.
    EpisodeMarks _marks;  // the old versions and the episodes not judged yet, as the page was built
    // The caret carried over for a text still filling in, and the scroll
    // place the view takes as soon as its text is laid out that far.
    std::optional<std::pair<int, int>> _carried_caret;
    std::optional<int> _carried_scroll;
};

}  // namespace desktop
