// The pages in the widths the window takes on the screens people have: every
// control whole inside the view that shows it, cards as many to a row as the
// width holds, and a resize that moves the cards it has instead of making them.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QImage>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <map>
#include <string>
#include <vector>

#include "desktop/main_window.h"
#include "desktop/thread_handoff.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"

using app::Json;
using namespace desktop;
namespace fs = std::filesystem;
namespace fx = desktop_fixtures;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The window sizes the window opens at: its minimum, on a 1280 x 800 screen
// (and at 150 % on 1920 x 1080), on 1366 x 768, and its own default.
const QSize SIZES[] = {{1200, 760}, {1232, 760}, {1318, 760}, {1536, 960}};

std::string describe(QWidget* control) {
    QString name = control->accessibleName();
    if (name.isEmpty())
        if (auto* button = qobject_cast<QAbstractButton*>(control)) name = button->text();
    return (control->metaObject()->className() + QString(" 「") + name + "」").toStdString();
}

// Every showing button, dropdown and number box under `root` that does not lie
// across its whole width inside the view of the scroll area it sits in (or
// inside `root`, outside any), with where it lies and where the view is.
std::vector<std::string> cut_controls(QWidget* root) {
    QList<QWidget*> controls;
    for (auto* b : root->findChildren<QAbstractButton*>()) controls << b;
    for (auto* c : root->findChildren<QComboBox*>()) controls << c;
    for (auto* s : root->findChildren<QAbstractSpinBox*>()) controls << s;
    std::vector<std::string> cut;
    for (QWidget* control : controls) {
        if (!control->isVisibleTo(root->window())) continue;
        QWidget* view = root;
        for (QWidget* up = control->parentWidget(); up && up != root; up = up->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
                view = area->viewport();
                break;
            }
        const int left = control->mapTo(view, QPoint(0, 0)).x();
        if (left >= 0 && left + control->width() <= view->width()) continue;
        cut.push_back(describe(control) + " at " + std::to_string(left) + "-" + std::to_string(left + control->width()) +
                      " of 0-" + std::to_string(view->width()));
    }
    return cut;
}

// The cards of every card row layout under `root`, in layout order.
std::vector<QPointer<QWidget>> cards_of(QWidget* root) {
    std::vector<QPointer<QWidget>> out;
    for (auto* rows : root->findChildren<CardRows*>())
        for (int i = 0; i < rows->count(); ++i)
            if (QWidget* card = rows->itemAt(i)->widget()) out.emplace_back(card);
    return out;
}

std::vector<QPoint> places(const std::vector<QPointer<QWidget>>& cards) {
    std::vector<QPoint> out;
    for (const auto& card : cards) out.push_back(card ? card->pos() : QPoint(-1, -1));
    return out;
}

void settle() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    QTest::qWait(30);
}

class PageWidths : public ::testing::Test {
protected:
    void SetUp() override {
        fx::fresh_projects();
        folder = fx::storyboard_project("雾港_widths");
        write_assets(folder);
        Json clips = Json::array();
        for (int n = 1; n <= EPISODES; ++n) {
            fx::joined_episode(folder, n, "joined");
            clips.push_back({{"episode", n}, {"clip_id", "E0" + std::to_string(n) + "_C01"}, {"status", "completed"}});
        }
        fx::write_json(folder / "06_video_jobs.json", clips);
        fx::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "全部完成"}, {"progress", 100}, {"step", 7}});
    }

    // Four characters with portraits, three scenes and a prop with stills.
    static void write_assets(const fs::path& project) {
        Json characters = Json::array(), locations = Json::array(), props = Json::array();
        Json portraits = Json::array(), stills = Json::array();
        QImage picture(60, 90, QImage::Format_RGB32);
        picture.fill(QColor("#3b5a7a"));
        const auto saved = [&](const fs::path& path) {
            fs::create_directories(path.parent_path());
            picture.save(q(path));
            return path.string();
        };
        const char* people[] = {"林舟", "沈月", "陈叔", "阿福"};
        for (int i = 0; i < 4; ++i) {
            const std::string id = "c" + std::to_string(i + 1);
            characters.push_back({{"id", id}, {"name", people[i]}});
            portraits.push_back({{"id", id}, {"name", people[i]}, {"status", "completed"},
                                 {"path", saved(project / "04_character_images" / (id + ".png"))}});
        }
        for (int i = 0; i < 4; ++i) {
            const bool place = i < 3;
            const std::string id = (place ? "l" : "p") + std::to_string(i + 1);
            const std::string name = (place ? "地点" : "道具") + std::to_string(i + 1);
            (place ? locations : props).push_back({{"id", id}, {"name", name}});
            stills.push_back({{"kind", place ? "locations" : "props"}, {"id", id}, {"name", name}, {"status", "completed"},
                              {"path", saved(project / "04_asset_images" / (id + ".png"))}});
        }
        fx::write_json(project / "04_assets.json", {{"characters", characters}, {"locations", locations}, {"props", props}});
        fx::write_json(project / "04_character_images.json", portraits);
        fx::write_json(project / "04_asset_images.json", stills);
    }

    std::unique_ptr<MainWindow> window() { return window_on(folder); }
    static std::unique_ptr<MainWindow> window_on(const fs::path& project) {
        auto w = std::make_unique<MainWindow>(false, q(project));
        w->_resume_timer->stop();
        w->resize(SIZES[3]);
        fx::show_active(w.get());
        return w;
    }

    static QWidget* page(MainWindow& w) { return w.center_stack->currentWidget(); }

    // Runs the event loop until the page holds `count` cards.
    static bool cards_come(MainWindow& w, std::size_t count) {
        return QTest::qWaitFor([&] { return cards_of(page(w)).size() >= count; }, 20000);
    }

    // At each window size, the page and the column show every control whole.
    static void whole_at_every_size(MainWindow& w, const char* what) {
        for (const QSize& size : SIZES) {
            w.resize(size);
            settle();
            EXPECT_EQ(w.size(), size) << what;  // the pages ask for no more than the window allows
            for (const auto& cut : cut_controls(page(w)))
                ADD_FAILURE() << what << " at " << size.width() << "x" << size.height() << ": " << cut;
            for (const auto& cut : cut_controls(w.findChild<QWidget*>("rightbarScroll")))
                ADD_FAILURE() << "column at " << size.width() << "x" << size.height() << ": " << cut;
        }
    }

    // At the default size three cards to a row; a resize to 1232 px and back
    // lays the same cards out again.
    static void rows_follow_the_width(MainWindow& w, const char* what) {
        w.resize(SIZES[3]);
        settle();
        const auto cards = cards_of(page(w));
        ASSERT_GE(cards.size(), 4u) << what;
        for (auto* rows : page(w)->findChildren<CardRows*>()) {
            if (rows->count() < 4) continue;
            const auto y = [rows](int i) { return rows->itemAt(i)->widget()->y(); };
            EXPECT_EQ(y(0), y(2)) << what;
            EXPECT_LT(y(2), y(3)) << what;
        }
        const auto wide = places(cards);
        w.resize(SIZES[1]);
        settle();
        EXPECT_NE(places(cards), wide) << what;
        for (const auto& card : cards) EXPECT_TRUE(card) << what;
        w.resize(SIZES[3]);
        settle();
        EXPECT_EQ(places(cards), wide) << what;
        const auto again = cards_of(page(w));
        ASSERT_EQ(again.size(), cards.size()) << what;
        for (std::size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(again[i], cards[i]) << what << " card " << i;
    }

    static constexpr int EPISODES = 7;
    fs::path folder;
    seam_fakes::SeamScope seams;
};

TEST_F(PageWidths, StepFiveReviewAndLive) {
    auto w = window();
    w->show_step(5);
    ASSERT_TRUE(cards_come(*w, 8));
    whole_at_every_size(*w, "step 5 review");
    rows_follow_the_width(*w, "step 5 review");

    w->show_live_progress();
    w->_sync_live_center("completed", 5);
    ASSERT_TRUE(cards_come(*w, 8));
    EXPECT_FALSE(w->running_page);
    whole_at_every_size(*w, "step 5 live");
    rows_follow_the_width(*w, "step 5 live");
}

TEST_F(PageWidths, StepSevenReviewAndLive) {
    auto w = window();
    ASSERT_TRUE(w->running_page && w->running_page->video_page);
    ASSERT_TRUE(cards_come(*w, EPISODES));
    whole_at_every_size(*w, "step 7 live");
    rows_follow_the_width(*w, "step 7 live");

    w->show_step(7);
    ASSERT_TRUE(cards_come(*w, EPISODES));
    whole_at_every_size(*w, "step 7 review");
    rows_follow_the_width(*w, "step 7 review");
}

// The live pictures of a running step 5 follow the width too, with the cards they were drawn with.
TEST_F(PageWidths, LiveAssetPicturesMoveWithTheWidth) {
    const auto running_folder = fx::live_project("资产_widths", "running", "角色定妆");
    write_assets(running_folder);
    const fx::JobElsewhere job(running_folder);
    auto w = window_on(running_folder);
    RunningPage* running = w->running_page;
    ASSERT_TRUE(running && running->live_assets_host);
    w->_refresh_live_boxes(5, false);
    ASSERT_TRUE(cards_come(*w, 8));
    whole_at_every_size(*w, "live pictures");
    w->resize(SIZES[3]);
    settle();
    w->_refresh_live_assets();
    const auto cards = cards_of(page(*w));
    const auto wide = places(cards);
    w->resize(SIZES[0]);
    settle();
    w->_refresh_live_assets();  // the poll after the resize
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(places(cards), wide);
    for (const auto& card : cards) {
        ASSERT_TRUE(card);  // moved, not drawn again
        EXPECT_LE(card->geometry().right(), running->live_assets_scroll->viewport()->width());
    }
}


// Built at one width and shown at another, the overview lays its episode
// buttons out as a page built at the new width does.
TEST_F(PageWidths, OverviewEpisodesFollowTheWidth) {
    auto w = window();  // of 24 episodes
    const auto episodes = [&] {
        std::vector<QRect> out;
        for (auto* b : page(*w)->findChildren<::QPushButton*>())
            if (b->text().size() == 2 && b->text()[0].isDigit()) out.push_back(b->geometry());
        return out;
    };
    const auto built_at = [&](const QSize& size) {
        w->resize(size);
        settle();
        w->show_overview();
        // The figures (play icons on the episodes) are read on the pool.
        desktop::handoff::wait_for_pool(20000);
        settle();
        return episodes();
    };
    std::map<int, std::vector<QRect>> built;
    for (const QSize& size : SIZES) built[size.width()] = built_at(size);
    ASSERT_EQ(built[1200].size(), 24u);
    for (const QSize& first : {SIZES[0], SIZES[3]}) {
        built_at(first);
        for (const QSize& size : SIZES) {
            w->resize(size);
            settle();
            EXPECT_EQ(episodes(), built[size.width()]) << first.width() << " to " << size.width();
            for (const auto& cut : cut_controls(page(*w)))
                ADD_FAILURE() << "overview built at " << first.width() << ", shown at " << size.width() << ": " << cut;
        }
    }
}

}  // namespace
