// Paste, middle click, drop and an input method's commit into the desktop's
// multi-line fields, with the clipboard and the primary selection as a user's
// desktop leaves them. These run under X11, on an Xvfb of the test's own: the
// offscreen platform has no clipboard, so Qt's paste there never meets a
// source with no formats (nothing copied yet, or its program gone), the one
// that ended the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextCursor>
#include <QWindow>
#include <QtTest/QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/dialogs/image_dialogs.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop/pages/running_page.h"
#include "desktop/text_fields.h"
#include "tests/desktop/desktop_fixtures.h"
#include "tests/desktop/seam_fakes.h"
#include "tests/support/child_process.h"

// Failures show the texts, not their bytes.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;

namespace {

// The formats a source offers, each with its bytes.
using Formats = std::vector<std::pair<std::string, std::string>>;

// The name another program offers a format under on X11.
std::string x_target(const std::string& format) { return format == "text/plain" ? "UTF8_STRING" : format; }

xcb_atom_t atom_of(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

// Runs in the child: takes the clipboard and the primary selection, says so
// on `ready`, then answers for them with `formats` until it is ended; with no
// formats it quits as soon as it owns them, as a program closed after a copy.
int own_selections(const Formats& formats, int ready) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 10;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selections[] = {atom_of(c, "CLIPBOARD"), XCB_ATOM_PRIMARY};
    const xcb_atom_t targets = atom_of(c, "TARGETS");
    std::vector<xcb_atom_t> offered;
    for (const auto& [format, bytes] : formats) offered.push_back(atom_of(c, x_target(format)));
    for (const xcb_atom_t selection : selections) xcb_set_selection_owner(c, window, selection, XCB_CURRENT_TIME);
    for (const xcb_atom_t selection : selections) {
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        const bool mine = owner && owner->owner == window;
        std::free(owner);
        if (!mine) return 11;
    }
    const char one = 1;
    if (::write(ready, &one, 1) != 1) return 12;
    if (formats.empty()) {
        xcb_disconnect(c);
        return 0;
    }
    // A text larger than one request goes in parts, each once the requestor
    // has taken the last (X11's incremental transfer).
    const xcb_atom_t incr = atom_of(c, "INCR");
    constexpr std::size_t PART = 256 * 1024;
    struct Transfer {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE, type = XCB_NONE;
        const std::string* bytes = nullptr;
        std::size_t sent = 0;
    } transfer;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_PROPERTY_NOTIFY) {
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (transfer.bytes && change->window == transfer.requestor && change->atom == transfer.property &&
                change->state == XCB_PROPERTY_DELETE) {
                const std::size_t part = std::min(PART, transfer.bytes->size() - transfer.sent);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                                    static_cast<uint32_t>(part), transfer.bytes->data() + transfer.sent);
                transfer.sent += part;
                if (part == 0) transfer = {};  // the empty part ends it
                xcb_flush(c);
            }
        } else if (kind == XCB_SELECTION_REQUEST) {
            const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
            const xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
            bool answered = true;
            if (request->target == targets) {
                std::vector<xcb_atom_t> list{targets};
                list.insert(list.end(), offered.begin(), offered.end());
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<uint32_t>(list.size()), list.data());
            } else {
                answered = false;
                for (std::size_t i = 0; i < offered.size(); ++i) {
                    if (offered[i] != request->target) continue;
                    const std::string& bytes = formats[i].second;
                    answered = true;
                    if (bytes.size() <= PART) {
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, offered[i], 8,
                                            static_cast<uint32_t>(bytes.size()), bytes.data());
                        break;
                    }
                    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &events);
                    const auto size = static_cast<uint32_t>(bytes.size());
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, incr, 32, 1, &size);
                    transfer = {request->requestor, property, offered[i], &bytes, 0};
                    break;
                }
            }
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            notify.property = answered ? property : XCB_ATOM_NONE;
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
            xcb_flush(c);
        }
        std::free(event);
    }
    return 0;
}

// Whether the X server names no owner of the clipboard and the selection.
bool nobody_owns() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool none = !xcb_connection_has_error(c);
    for (const xcb_atom_t selection : {atom_of(c, "CLIPBOARD"), xcb_atom_t(XCB_ATOM_PRIMARY)}) {
        if (!none) break;
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        none = owner && owner->owner == XCB_NONE;
        std::free(owner);
    }
    xcb_disconnect(c);
    return none;
}

// Another program on the display that owns the clipboard and the selection
// while it lives.
class OtherProgram {
public:
    explicit OtherProgram(const Formats& formats) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = test_support::start_child([&] { return own_selections(formats, fds[1]); });
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char got = 0;
        owned_ = ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &got, 1) == 1;
        ::close(fds[0]);
    }
    ~OtherProgram() { quit(); }
    bool owned() const { return owned_; }
    void quit() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        test_support::wait_child(std::exchange(pid_, -1));
    }

private:
    pid_t pid_ = -1;
    bool owned_ = false;
};

// Where the clipboard's and the selection's content comes from.
enum class Owner {
    Nobody,  // never copied, or cleared
    Gone,    // a program that copied and then quit
    Here,    // this program
    Other,   // another program that still runs
};

struct Source {
    const char* name;
    Owner owner;
    Formats formats;
    QString pasted;  // what a paste puts in
    bool too_long = false;
};

QMimeData* mime_of(const Formats& formats) {
    auto* mime = new QMimeData;
    for (const auto& [format, bytes] : formats) mime->setData(QString::fromStdString(format), QByteArray::fromStdString(bytes));
    return mime;
}

std::string png_bytes() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// NUL, SOH, a tab, DEL, NEL and a line separator among the words.
constexpr char CONTROLS[] = "再\0算\x01一\t遍\x7f\xc2\x85了\xe2\x80\xa8对";

const std::vector<Source>& sources() {
    static const std::vector<Source> all = [] {
        std::string huge;
        const std::string line = "镜头：雾港码头，邮差林舟推开锈蚀的铁门。\n";
        while (huge.size() < 20'000'000) huge += line;
        return std::vector<Source>{
            {"nothing copied", Owner::Nobody, {}, ""},
            {"copied by a program that has quit", Owner::Gone, {}, ""},
            {"an image only", Owner::Other, {{"image/png", png_bytes()}}, ""},
            {"an image only, from here", Owner::Here, {{"image/png", png_bytes()}}, ""},
            {"HTML only",
             Owner::Other,
             {{"text/html", "<p>再算<b>一遍</b><img src=\"file:///nowhere.png\"></p><p>账对了。<br>好</p>"}},
             "再算一遍\n账对了。\n好"},
            {"a list of files", Owner::Other, {{"text/uri-list", "file:///tmp/a.png\r\nfile:///tmp/b.txt\r\n"}}, ""},
            {"20 MB of text", Owner::Here, {{"text/plain", huge}}, "", true},
            {"20 MB of text from another program", Owner::Other, {{"text/plain", huge}}, "", true},
            {"text with NUL and control characters",
             Owner::Other,
             {{"text/plain", std::string(CONTROLS, sizeof CONTROLS - 1)}},
             QString("再算一\t遍了\n对")},
            {"CRLF line ends", Owner::Other, {{"text/plain", "再算一遍\r\n账对了。\r\n"}}, "再算一遍\n账对了。\n"},
            {"CR line ends", Owner::Here, {{"text/plain", "再算一遍\r账对了。\r"}}, "再算一遍\n账对了。\n"},
            {"plain text", Owner::Here, {{"text/plain", "再算一遍"}}, "再算一遍"},
        };
    }();
    return all;
}

// Puts `source` in the clipboard and the primary selection; the program that
// owns them, when another one does, lives as long as the result.
std::unique_ptr<OtherProgram> put(const Source& source) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto formats_in = [&](QClipboard::Mode mode) {
        const QMimeData* mime = clipboard->mimeData(mode);
        return mime ? mime->formats() : QStringList();
    };
    std::unique_ptr<OtherProgram> other;
    switch (source.owner) {
        case Owner::Nobody:
            clipboard->clear(QClipboard::Clipboard);
            clipboard->clear(QClipboard::Selection);
            break;
        case Owner::Gone:
            other = std::make_unique<OtherProgram>(Formats{});
            EXPECT_TRUE(other->owned());
            other.reset();
            // The server has let go of what the program owned.
            EXPECT_TRUE(QTest::qWaitFor(nobody_owns, 10000));
            break;
        case Owner::Here:
            clipboard->setMimeData(mime_of(source.formats), QClipboard::Clipboard);
            clipboard->setMimeData(mime_of(source.formats), QClipboard::Selection);
            break;
        case Owner::Other:
            other = std::make_unique<OtherProgram>(source.formats);
            EXPECT_TRUE(other->owned());
            break;
    }
    // This program has heard of the owner's change before it pastes: the
    // formats it lists (those of an earlier owner are kept until it hears) are the source's.
    QStringList expected;
    for (const auto& [format, bytes] : source.formats) expected << QString::fromStdString(format);
    expected.sort();
    const auto listed = [&](QClipboard::Mode mode) {
        QStringList formats;
        for (const QString& format : formats_in(mode))
            // Not the TARGETS of the conversation itself, nor the image Qt reads from the PNG.
            if (format.contains(u'/') && !format.startsWith("application/x-qt-")) formats << format;
        formats.sort();
        return formats;
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return listed(QClipboard::Clipboard) == expected && listed(QClipboard::Selection) == expected; }, 10000))
        << source.name << ": " << listed(QClipboard::Clipboard).join(' ').toStdString();
    return other;
}

enum class Way { CtrlV, ShiftInsert, Menu, MiddleClick, Drop };

std::string way_name(Way way) {
    switch (way) {
        case Way::CtrlV: return "CtrlV";
        case Way::ShiftInsert: return "ShiftInsert";
        case Way::Menu: return "ContextMenuPaste";
        case Way::MiddleClick: return "MiddleClick";
        case Way::Drop: return "Drop";
    }
    return {};
}

void PrintTo(Way way, std::ostream* out) { *out << way_name(way); }

template <class Field>
QWidget* viewport_of(Field* field) {
    return field->viewport();
}

// Where the caret at `at` stands on screen, in the viewport.
template <class Field>
QPoint point_at(Field* field, int at) {
    QTextCursor cursor(field->document());
    cursor.setPosition(at);
    return field->cursorRect(cursor).center();
}

// Runs `act` on the next popup menu, polled from the event loop it runs in
// (the editor's own menu runs one; Qt's is shown and left to it).
std::unique_ptr<QTimer> when_menu(const std::function<void(QMenu*)>& act) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, [t = timer.get(), act] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        t->stop();
        act(menu);
    });
    timer->start();
    return timer;
}

// Puts the source in at `at` of `field` by `way`. For the context menu:
// whether its paste entry was there and enabled.
template <class Field>
bool put_in(Field* field, int at, Way way, const Source& source) {
    QTextCursor caret(field->document());
    caret.setPosition(at);
    field->setTextCursor(caret);
    field->setFocus(Qt::MouseFocusReason);
    const QPoint point = point_at(field, at);
    bool offered = false;
    switch (way) {
        case Way::CtrlV:
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            break;
        case Way::ShiftInsert:
            QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
            break;
        case Way::MiddleClick:
            QTest::mouseClick(viewport_of(field), Qt::MiddleButton, Qt::NoModifier, point);
            break;
        case Way::Menu: {
            bool shown = false;
            const auto watch = when_menu([&](QMenu* menu) {
                shown = true;
                for (QAction* action : menu->actions())
                    if (action->objectName() == "edit-paste" && action->isEnabled()) {
                        offered = true;
                        action->trigger();
                    }
                menu->close();
            });
            QContextMenuEvent event(QContextMenuEvent::Mouse, point, viewport_of(field)->mapToGlobal(point));
            QApplication::sendEvent(viewport_of(field), &event);
            EXPECT_TRUE(QTest::qWaitFor([&] { return shown; }, 5000)) << "no context menu";
            break;
        }
        case Way::Drop: {
            std::unique_ptr<QMimeData> mime(mime_of(source.formats));
            QDragEnterEvent enter(point, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport_of(field), &enter);
            QDragMoveEvent move(point, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport_of(field), &move);
            QDropEvent drop(QPointF(point), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport_of(field), &drop);
            break;
        }
    }
    QCoreApplication::processEvents();
    return offered;
}

class Paste : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override { desktop_fixtures::fresh_projects(); }
    // A refused long text is told once, after the paste.
    void expect_told(const Source& source, std::size_t before, const std::string& where) {
        if (!source.too_long) {
            EXPECT_EQ(seams.dialogs.shown.size(), before) << where;
            return;
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return seams.dialogs.shown.size() == before + 1; }, 5000)) << where;
        if (seams.dialogs.shown.size() != before + 1) return;
        const seam_fakes::Shown& told = seams.dialogs.shown.back();
        EXPECT_EQ(told.title, pasting::TOO_LONG_TITLE) << where;
        EXPECT_EQ(told.message, pasting::too_long(QString::fromStdString(source.formats[0].second).size())) << where;
    }
    seam_fakes::SeamScope seams;
};

Json read_json(const stdfs::path& p) { return app::json::parse(app::fs::read_utf8(p)); }

// A real window on a finished project, on step 6 with the board shown in its
// editor; a projects folder of its own.
struct BoardWindow {
    BoardWindow() {
        desktop_fixtures::fresh_projects();
        folder = desktop_fixtures::storyboard_project("雾港来信_paste");
        board = folder / "05_storyboards" / "episode_001.json";
        desktop_fixtures::write_json(board, desktop_fixtures::ledger_board());
        desktop_fixtures::write_json(folder / "05_storyboards_index.json",
                                     Json::array({desktop_fixtures::ledger_board()}));
        window = std::make_unique<MainWindow>(false, QString::fromStdString(folder.string()));
        desktop_fixtures::show_active(window.get());
        window->show_step(6);
        page = qobject_cast<ReviewPage*>(window->review_center);
        EXPECT_TRUE(page && !page->viewer()->isReadOnly());
        EXPECT_TRUE(page && dynamic_cast<TextEdit*>(page->viewer()));
        if (!page) return;
        editor = page->viewer();
        opened = editor->toPlainText();
        saved = read_json(board);
    }
    // The end of the dialogue line: what goes in there is still that line's text.
    int dialogue_end() const { return static_cast<int>(opened.indexOf("这笔账不对。") + 6); }
    void caret_to(int at) const {
        QTextCursor caret(editor->document());
        caret.setPosition(at);
        editor->setTextCursor(caret);
        editor->setFocus(Qt::MouseFocusReason);
    }
    stdfs::path folder, board;
    std::unique_ptr<MainWindow> window;
    ReviewPage* page = nullptr;
    QTextEdit* editor = nullptr;
    QString opened;  // the text and the board as the window opened them
    Json saved;
};

// The board window, with the dialogs scripted: a refused paste is told without a real one.
template <class Base = ::testing::Test>
class OnTheBoard : public Base {
protected:
    seam_fakes::SeamScope seams;
    BoardWindow shown;
};

using InputMethod = OnTheBoard<>;
using FromTheEditor = OnTheBoard<>;

}  // namespace

// Step 6's storyboard editor in a real window on a finished project: every
// source by every way. What a paste puts in is one edit, as typing is: it is
// saved after the pause, undone and redone in one step, and its undo saves
// the board back as it was.
TEST_P(Paste, IntoTheStoryboardEditorOfStep6) {
    BoardWindow shown;
    ASSERT_NE(shown.page, nullptr);
    ReviewPage* page = shown.page;
    QTextEdit* editor = shown.editor;
    const stdfs::path& board = shown.board;
    // Each case ends undone, the board saved back: each starts from the text and the board as opened.
    const QString& before = shown.opened;
    const Json& saved_before = shown.saved;
    const int at = shown.dialogue_end();

    for (const Source& source : sources()) {
        const std::string where = std::string(source.name) + " by " + way_name(GetParam());
        const auto owner = put(source);
        ASSERT_EQ(editor->toPlainText(), before) << where;
        const std::size_t told = seams.dialogs.shown.size();
        const bool offered = put_in(editor, at, GetParam(), source);
        const QString expected = before.left(at) + source.pasted + before.mid(at);
        EXPECT_EQ(editor->toPlainText(), expected) << where;
        if (GetParam() == Way::Menu) EXPECT_EQ(offered, source.too_long || !source.pasted.isEmpty()) << where;
        expect_told(source, told, where);
        if (source.pasted.isEmpty()) {
            // Nothing to undo: the text stays as it was, and so does the board.
            QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
            EXPECT_EQ(editor->toPlainText(), before) << where;
            EXPECT_TRUE(QTest::qWaitFor([&] { return !page->save_timer()->isActive(); }, 10000)) << where;
            EXPECT_EQ(read_json(board), saved_before) << where;
            continue;
        }
        EXPECT_TRUE(page->save_timer()->isActive()) << where;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !page->save_timer()->isActive(); }, 10000)) << where;
        EXPECT_EQ(read_json(board),
                  app::storyboard_text::apply_edits(saved_before, expected.toStdString(), page->board_assets()))
            << where;
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(editor->toPlainText(), before) << where;
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(editor->toPlainText(), expected) << where;
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(editor->toPlainText(), before) << where;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !page->save_timer()->isActive(); }, 10000)) << where;
        EXPECT_EQ(read_json(board), saved_before) << where;
    }
}

// Every other multi-line field of the window, read-only viewers and editors
// alike, and a plain-text field made the same way; no multi-line field of
// the window is made otherwise.
TEST_P(Paste, IntoEveryOtherMultiLineField) {
    const stdfs::path folder = desktop_fixtures::storyboard_project("雾港来信_fields");
    desktop_fixtures::write_json(folder / "03_scripts_index.json", Json::array({{{"episode", 1}, {"title", "开端"}}}));
    MainWindow w(false, QString::fromStdString(folder.string()));
    desktop_fixtures::show_active(&w);
    std::unique_ptr<QWidget> novel(w._review_center(1));
    std::unique_ptr<QWidget> scripts(w._review_center(4));
    RunningPage running(Json{{"folder", folder.string()}, {"step", 4}, {"stage", "逐集剧本"}}, 4);
    running.live_script_view->setPlainText("第1集\n林舟推开铁门。");
    ImageRegenerationDialog regeneration(&w, Json::array({{{"name", "林舟"}}}), Json{{"name", "林舟"}});
    PlainTextEdit plain;
    for (QWidget* shown : {novel.get(), scripts.get(), static_cast<QWidget*>(&running),
                           static_cast<QWidget*>(&regeneration), static_cast<QWidget*>(&plain)}) {
        shown->resize(700, 500);
        shown->show();
    }
    w.show_step(6);
    QCoreApplication::processEvents();

    struct Field {
        const char* name;
        QTextEdit* text = nullptr;
        QPlainTextEdit* plain = nullptr;
    };
    const Field fields[] = {
        {"step 1 viewer", qobject_cast<ReviewPage*>(novel.get())->viewer()},
        {"step 4 viewer", qobject_cast<ReviewPage*>(scripts.get())->viewer()},
        {"live script view", running.live_script_view},
        {"regeneration prompt addition", regeneration.prompt_input},
        {"plain-text field", nullptr, &plain},
    };
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* edit = qobject_cast<QTextEdit*>(widget)) EXPECT_TRUE(dynamic_cast<TextEdit*>(edit)) << edit->accessibleName().toStdString();
        if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) EXPECT_TRUE(dynamic_cast<PlainTextEdit*>(edit));
    }

    for (const Source& source : sources()) {
        const auto owner = put(source);
        for (const Field& field : fields) {
            const std::string where = std::string(source.name) + " by " + way_name(GetParam()) + " into " + field.name;
            const auto text = [&] { return field.text ? field.text->toPlainText() : field.plain->toPlainText(); };
            const bool read_only = field.text ? field.text->isReadOnly() : field.plain->isReadOnly();
            const QString before = text();
            const int at = static_cast<int>(before.size());
            const std::size_t told = seams.dialogs.shown.size();
            const bool offered = field.text ? put_in(field.text, at, GetParam(), source)
                                            : put_in(field.plain, at, GetParam(), source);
            if (read_only) {
                EXPECT_EQ(text(), before) << where;
                EXPECT_FALSE(offered) << where;
                EXPECT_EQ(seams.dialogs.shown.size(), told) << where;
                continue;
            }
            EXPECT_EQ(text(), before + source.pasted) << where;
            expect_told(source, told, where);
            // Qt's own undo takes the paste back in one step, and redoes it.
            if (!source.pasted.isEmpty()) {
                const auto key = [&](Qt::KeyboardModifiers modifiers) {
                    if (field.text) QTest::keyClick(field.text, Qt::Key_Z, modifiers);
                    else QTest::keyClick(field.plain, Qt::Key_Z, modifiers);
                };
                key(Qt::ControlModifier);
                EXPECT_EQ(text(), before) << where;
                key(Qt::ControlModifier | Qt::ShiftModifier);
                EXPECT_EQ(text(), before + source.pasted) << where;
            }
        }
    }
}

// An input method commits what it likes: the editor takes it as it takes a
// paste, and saves it as typing.
TEST_F(InputMethod, CommitsIntoTheStoryboardEditorAsPlainText) {
    ASSERT_NE(shown.page, nullptr);
    QTextEdit* editor = shown.editor;
    const QString& before = shown.opened;
    const int at = shown.dialogue_end();
    shown.caret_to(at);
    QInputMethodEvent composing("再算", {});
    QApplication::sendEvent(editor, &composing);
    QInputMethodEvent commit;
    constexpr char typed[] = "再\0算\r\n一遍\x01\xef\xb7\x90";  // NUL, CR LF, SOH and a non-character
    commit.setCommitString(QString::fromUtf8(typed, sizeof typed - 1));
    QApplication::sendEvent(editor, &commit);
    const QString expected = before.left(at) + "再算\n一遍" + before.mid(at);
    EXPECT_EQ(editor->toPlainText(), expected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_json(shown.board) != shown.saved; }, 10000));
    EXPECT_EQ(read_json(shown.board),
              app::storyboard_text::apply_edits(shown.saved, expected.toStdString(), shown.page->board_assets()));
    // An ordinary commit goes in untouched.
    QInputMethodEvent plain;
    plain.setCommitString("。");
    QApplication::sendEvent(editor, &plain);
    EXPECT_EQ(editor->toPlainText(), before.left(at) + "再算\n一遍。" + before.mid(at));
}

// Text copied or selected in the editor, or dragged out of it and dropped
// back (the drop carries what the editor gives a drag: its own plain text,
// HTML and document formats), comes back as the plain text it was.
TEST_F(FromTheEditor, CopiedSelectedOrDraggedTextComesBackAsPlainText) {
    ASSERT_NE(shown.page, nullptr);
    QTextEdit* editor = shown.editor;
    const QString& before = shown.opened;
    shown.caret_to(static_cast<int>(before.indexOf("账本")));
    // Selected by the keyboard, as X11 makes it the primary selection, and copied.
    QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(editor, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard->text() == "账本"; }, 5000));
    const QMimeData* copied = clipboard->mimeData();
    ASSERT_TRUE(copied->hasHtml()) << copied->formats().join(' ').toStdString();
    Source own{"the editor's own", Owner::Here, {}, "账本"};
    for (const QString& format : copied->formats())
        own.formats.emplace_back(format.toStdString(), copied->data(format).toStdString());
    EXPECT_EQ(clipboard->text(QClipboard::Selection), "账本");
    const int at = shown.dialogue_end();
    for (const Way way : {Way::CtrlV, Way::MiddleClick, Way::Drop}) {
        put_in(editor, at, way, own);
        EXPECT_EQ(editor->toPlainText(), before.left(at) + "账本" + before.mid(at)) << way_name(way);
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(editor->toPlainText(), before) << way_name(way);
    }
}

// A real drag, Qt's own drag loop on the X server: the title's word pressed
// and dragged out of the editor, over the desktop, and back in to the end of
// the dialogue line, where it is let go. It moves there as one edit: saved
// after the pause, and one undo gives back the text and the board as opened.
TEST_F(FromTheEditor, DraggedOutAndBackInMovesTheTextAsOneEdit) {
    ASSERT_NE(shown.page, nullptr);
    QTextEdit* editor = shown.editor;
    const QString& before = shown.opened;
    const int word = static_cast<int>(before.indexOf("账本")), at = shown.dialogue_end();
    QTextCursor selection(editor->document());
    selection.setPosition(word);
    selection.setPosition(word + 2, QTextCursor::KeepAnchor);
    editor->setTextCursor(selection);
    QWidget* top = editor->window();
    QWindow* window = top->windowHandle();
    const QPoint from = editor->viewport()->mapTo(top, point_at(editor, word + 1));
    const QPoint to = editor->viewport()->mapTo(top, point_at(editor, at));
    const QPoint out = editor->mapTo(top, QPoint(0, 0)) - QPoint(400, 0);  // beside the editor, left of it
    // The drag runs a loop of its own once it starts: the pointer moves from a timer.
    const std::vector<QPoint> path{from + QPoint(20, 0), out, out + QPoint(0, 40), to - QPoint(30, 0), to};
    std::size_t next = 0;
    QTimer moving;
    moving.setInterval(30);
    QObject::connect(&moving, &QTimer::timeout, [&] {
        if (next < path.size()) {
            QTest::mouseMove(window, path[next++]);
            return;
        }
        moving.stop();
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, to);
    });
    moving.start();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(window, from + QPoint(QApplication::startDragDistance() + 4, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !moving.isActive(); }, 10000));
    const QString expected = before.left(word) + before.mid(word + 2, at - word - 2) + "账本" + before.mid(at);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->toPlainText() == expected; }, 5000))
        << editor->toPlainText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_json(shown.board) != shown.saved; }, 10000));
    EXPECT_EQ(read_json(shown.board),
              app::storyboard_text::apply_edits(shown.saved, expected.toStdString(), shown.page->board_assets()));
    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor->toPlainText(), before);
    EXPECT_TRUE(QTest::qWaitFor([&] { return read_json(shown.board) == shown.saved; }, 10000));
}

// Whether `text` holds a character no field takes in.
bool holds_untaken(const QString& text) {
    for (const QChar c : text)
        if (c == u'\r' || (c.category() == QChar::Other_Control && c != u'\n' && c != u'\t') || c.isNonCharacter())
            return true;
    return false;
}

// Seeded sequences of typing, caret moves, copies, undo and redo, pauses for
// the autosave, and pastes and middle clicks from every source (the first
// paste often before any copy): the window goes on, no untaken character
// gets in, undoing every edit gives back the board as it was opened, in the
// editor and, after the autosave, in the file; redoing them all gives back
// the last text.
class PasteSequence : public OnTheBoard<::testing::TestWithParam<unsigned>> {};

TEST_P(PasteSequence, KeepsTheEditorAndTheBoardWhole) {
    ASSERT_NE(shown.page, nullptr);
    QTextEdit* editor = shown.editor;
    const QString& opened = shown.opened;
    unsigned seed = GetParam();
    const auto next = [&](unsigned below) { return (seed = seed * 1103515245u + 12345u) / 65536u % below; };
    const auto caret_at = [&](int at, int anchor) {
        QTextCursor cursor(editor->document());
        cursor.setPosition(anchor);
        cursor.setPosition(at, QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);
    };
    const QString typed[] = {"甲", "乙", "a", "7", "，", "：", " "};
    std::unique_ptr<OtherProgram> owner;
    for (int step = 0; step < 60; ++step) {
        const int length = static_cast<int>(editor->toPlainText().size());
        const int at = static_cast<int>(next(static_cast<unsigned>(length + 1)));
        switch (next(9)) {
            case 0:
            case 1:
                caret_at(at, at);
                QTest::sendKeyEvent(QTest::Click, editor, Qt::Key_unknown, typed[next(std::size(typed))], Qt::NoModifier);
                break;
            case 2:
                caret_at(at, at);
                QTest::keyClick(editor, next(2) ? Qt::Key_Return : Qt::Key_Backspace);
                break;
            case 3:
                caret_at(at, static_cast<int>(next(static_cast<unsigned>(length + 1))));
                QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
                break;
            case 4:
                QTest::keyClick(editor, Qt::Key_Z, next(2) ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier);
                break;
            case 8:
                // The writer pauses: the autosave writes out the text as it stands.
                ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.page->save_timer()->isActive(); }, 10000));
                break;
            default: {
                const Source& source = sources()[next(static_cast<unsigned>(sources().size()))];
                owner.reset();
                owner = put(source);
                const Way ways[] = {Way::CtrlV, Way::ShiftInsert, Way::MiddleClick, Way::Menu, Way::Drop};
                put_in(editor, at, ways[next(std::size(ways))], source);
                break;
            }
        }
        ASSERT_FALSE(holds_untaken(editor->toPlainText())) << "seed " << GetParam() << " step " << step;
    }
    const QString last = editor->toPlainText();
    for (int undone = 0; undone < 200 && editor->toPlainText() != opened; ++undone)
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor->toPlainText(), opened);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.page->save_timer()->isActive(); }, 10000));
    EXPECT_EQ(read_json(shown.board), shown.saved);
    for (int redone = 0; redone < 200 && editor->toPlainText() != last; ++redone)
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(editor->toPlainText(), last);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PasteSequence, ::testing::Range(1u, 11u));

INSTANTIATE_TEST_SUITE_P(Ways, Paste,
                         ::testing::Values(Way::CtrlV, Way::ShiftInsert, Way::Menu, Way::MiddleClick, Way::Drop),
                         [](const ::testing::TestParamInfo<Way>& info) { return way_name(info.param); });
