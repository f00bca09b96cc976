// The step-5 character cards with real widgets: one card per character entry,
// the registries the image work updates, the voice actions, the lazy portraits
// and an unreadable library.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/base/fs.h"
#include "desktop/main_window.h"
#include "desktop/pages/asset_texts.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;
namespace T = desktop::asset_texts;

namespace {

QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }

class PortraitCards : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_fixtures::fresh_projects();
        folder = desktop_fixtures::storyboard_project("雾港_portraits");
        desktop_fixtures::write_json(
            folder / "04_assets.json",
            {{"characters", Json::array({{{"id", "c1"}, {"name", "林舟"}, {"prompt", "短发"}},
                                         {{"id", "c2"}, {"name", "苏晚"}, {"prompt", "长发"}},
                                         "不是记录",
                                         {{"prompt", "无名"}},
                                         {{"id", "c1"}, {"name", "林舟（少年）"}, {"prompt", "少年"}}})},
             {"locations", Json::array({{{"id", "l1"}, {"name", "码头"}}})}});
        stdfs::create_directories(folder / "04_character_images");
        QImage image(40, 60, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        image.save(q(folder / "04_character_images" / "c1.png"), "PNG");
        desktop_fixtures::write_json(folder / "04_character_images.json",
                                     Json::array({{{"id", "c2"}, {"name", "苏晚"}, {"status", "failed"}, {"error", "超时"}}}));
        desktop_fixtures::write(folder / "04_voice_refs" / "c1.wav", "RIFF....WAVE");
    }
    stdfs::path folder;
    seam_fakes::SeamScope seams;
};

// The card frame and the grid cell of a registered card.
std::pair<int, int> cell_of(QWidget* card) {
    for (auto* grid : card->parentWidget()->findChildren<CardRows*>()) {
        const int at = grid->indexOf(card);
        if (at >= 0) return grid->cell(at);
    }
    return {-1, -1};
}

TEST_F(PortraitCards, OneCardPerEntryRegisteredForTheImageWork) {
    MainWindow w(false, q(folder));
    std::unique_ptr<QWidget> page(w._review_center(5));

    const auto captions = [&] {
        QStringList out;
        for (auto* label : page->findChildren<QLabel*>())
            if (label->objectName() == "section") out << label->text();
        return out;
    };
    // The first row of three comes with the page; the unnamed entry counts its position among the record entries.
    for (const char* name : {T::CHARACTERS_TITLE, "林舟", "苏晚", "character_3"}) EXPECT_TRUE(captions().contains(name)) << name;
    EXPECT_FALSE(captions().contains("林舟（少年）"));
    ASSERT_EQ(w._character_image_widgets.size(), 3u);
    EXPECT_EQ(w._character_image_widgets.at("c1").item.value("name", ""), "林舟");
    ASSERT_TRUE(w._character_image_widgets.count("character_3"));
    EXPECT_EQ(w._image_buttons.at("c2"), w._character_image_widgets.at("c2").button);
    EXPECT_EQ(w._character_image_widgets.at("c2").button->text(), T::REGENERATE);
    ASSERT_TRUE(w._character_batch_button);
    EXPECT_EQ(w._character_batch_button->text(), T::GENERATE_ALL);
    EXPECT_EQ(w._asset_image_batch_buttons.at("characters"), w._character_batch_button);
    // The next row, then the still sections, join on later turns; the later c1 wins the registries.
    EXPECT_FALSE(w._asset_image_widgets.count("locations:l1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w._asset_image_widgets.count("locations:l1") > 0; }, 5000));
    EXPECT_TRUE(captions().contains("林舟（少年）"));
    EXPECT_EQ(w._character_image_widgets.at("c1").item.value("name", ""), "林舟（少年）");
    EXPECT_TRUE(w._asset_image_batch_buttons.count("locations"));
    EXPECT_EQ(w._asset_image_batch_buttons.at("characters"), w._character_batch_button);

    // Three cards a row, filled left to right.
    EXPECT_EQ(cell_of(w._character_image_widgets.at("c2").button->parentWidget()), std::make_pair(0, 1));
    EXPECT_EQ(cell_of(w._character_image_widgets.at("c1").button->parentWidget()), std::make_pair(1, 0));

    // A failed portrait has no file: the placeholder; the bound one fills in after the page is shown.
    EXPECT_EQ(w._character_image_widgets.at("c2").photo->text(), T::THUMB_MISSING);
    auto photo = w._character_image_widgets.at("c1").photo;
    EXPECT_TRUE(QTest::qWaitFor([&] { return w._pending_thumbs.empty() && !photo->pixmap().isNull(); }, 5000));

    // Voice: bound for c1 (play opens it), none for c2.
    auto play = w._character_image_widgets.at("c1").voice_play;
    EXPECT_TRUE(play->isEnabled());
    EXPECT_EQ(play->toolTip(), T::VOICE_PLAY_TIP);
    EXPECT_EQ(w._character_image_widgets.at("c1").voice_upload->toolTip(), T::VOICE_UPLOAD_TIP);
    EXPECT_FALSE(w._character_image_widgets.at("c2").voice_play->isEnabled());
    EXPECT_EQ(w._character_image_widgets.at("c2").voice_play->toolTip(), T::VOICE_NONE_TIP);
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_EQ(seams.opener.opened.size(), 1);
    EXPECT_TRUE(seams.opener.opened.front().endsWith("04_voice_refs/c1.wav"));

    // Upload asks for an image with the portrait title, which names the character.
    QTest::mouseClick(w._character_image_widgets.at("c2").upload, Qt::LeftButton);
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "上传「苏晚」的角色定妆图");
}

// The rows of cards and the stills that join later sit below the first row and
// follow it in the Tab chain; a page built again before they join takes them alone.
TEST_F(PortraitCards, LateStillsJoinBelowTheCharactersOfTheNewestPage) {
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", Json::array({{{"id", "c1"}, {"name", "林舟"}}, {{"id", "c2"}, {"name", "苏晚"}},
                                                              {{"id", "c3"}, {"name", "老周"}}, {{"id", "c4"}, {"name", "阿青"}}})},
                                  {"locations", Json::array({{{"id", "l1"}, {"name", "码头"}}})},
                                  {"props", Json::array({{{"id", "p1"}, {"name", "信"}}})}});
    MainWindow w(false, q(folder));
    std::unique_ptr<QWidget> older(w._review_center(5));
    std::unique_ptr<QWidget> page(w._review_center(5));
    page->resize(900, 1200);
    page->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w._asset_image_widgets.count("props:p1") > 0; }, 5000));
    QTest::qWait(50);
    for (const char* key : {"locations:l1", "props:p1"}) EXPECT_TRUE(page->isAncestorOf(w._asset_image_widgets.at(key).button)) << key;
    EXPECT_TRUE(page->isAncestorOf(w._character_image_widgets.at("c4").button));
    for (auto* label : older->findChildren<QLabel*>()) {
        EXPECT_NE(label->text(), "码头");
        EXPECT_NE(label->text(), "阿青");
    }

    // Top to bottom, and the same order for Tab.
    std::vector<QWidget*> order = {w._character_batch_button, w._character_image_widgets.at("c1").button,
                                   w._character_image_widgets.at("c4").button, w._asset_image_batch_buttons.at("locations"), w._asset_image_widgets.at("locations:l1").button,
                                   w._asset_image_batch_buttons.at("props"), w._asset_image_widgets.at("props:p1").button};
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(order[i - 1]->mapTo(page.get(), QPoint()).y(), order[i]->mapTo(page.get(), QPoint()).y()) << i;
    std::vector<QWidget*> chain;
    for (QWidget* at = page->nextInFocusChain(); at != page.get(); at = at->nextInFocusChain())
        if (std::find(order.begin(), order.end(), at) != order.end()) chain.push_back(at);
    EXPECT_EQ(chain, order);
}

// A still that finishes while the user looks further down rebuilds the page
// where it was: the rows the position needs are there before its first paint.
TEST_F(PortraitCards, AStillFinishingKeepsTheScrolledPlaceOfTheRebuiltPage) {
    Json locations = Json::array();
    for (int i = 1; i <= 30; ++i) locations.push_back({{"id", "l" + std::to_string(i)}, {"name", "场景" + std::to_string(i)}});
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", Json::array({{{"id", "c1"}, {"name", "林舟"}}, {{"id", "c2"}, {"name", "苏晚"}},
                                                              {{"id", "c3"}, {"name", "老周"}}, {{"id", "c4"}, {"name", "阿青"}}})},
                                  {"locations", locations}});
    MainWindow w(false, q(folder));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.show_step(5);
    const auto whole = [&] { return w._asset_image_widgets.count("locations:l30") > 0; };
    ASSERT_TRUE(QTest::qWaitFor(whole, 120000));

    // The poll's in-place refresh, and the page shown again at the end of a queue run.
    const std::vector<std::pair<std::string, std::function<void()>>> rebuilds = {
        {"poll", [&] { w._refresh_step_review_if_viewing(5); }},
        {"queue end", [&] { w._regen_queue_finished(1, 0); }},
    };
    Json records = Json::array();
    int done = 6;
    for (const auto& [how, rebuild] : rebuilds) {
        auto* before = w.review_center->findChild<QScrollArea*>();
        ASSERT_TRUE(before) << how;
        // The page's height takes its cards on a later layout turn.
        ASSERT_TRUE(QTest::qWaitFor([&] { return before->verticalScrollBar()->maximum() >= 400; }, 120000)) << how;
        before->verticalScrollBar()->setValue(400);
        ASSERT_EQ(before->verticalScrollBar()->value(), 400) << how;

        // The still of the next location is done: its file and its record.
        const std::string id = "l" + std::to_string(++done);
        const stdfs::path still = folder / "04_asset_images" / (id + ".png");
        stdfs::create_directories(still.parent_path());
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(q(still), "PNG"));
        records.push_back({{"kind", "locations"}, {"id", id}, {"name", "场景" + std::to_string(done)},
                           {"status", "completed"}, {"path", still.string()}});
        desktop_fixtures::write_json(folder / "04_asset_images.json", records);
        QWidget* old_page = w.review_center;
        rebuild();
        ASSERT_NE(w.review_center, old_page) << how;
        auto* area = w.review_center->findChild<QScrollArea*>();
        ASSERT_TRUE(area) << how;
        QScrollBar* bar = area->verticalScrollBar();
        EXPECT_EQ(bar->value(), 400) << how;

        // Every value the bar takes and every paint of the view until the page is whole.
        desktop_fixtures::ScrollWatch seen(bar, area->viewport());
        ASSERT_TRUE(QTest::qWaitFor(whole, 120000)) << how;
        ASSERT_TRUE(desktop_fixtures::paint_now(seen)) << how;
        EXPECT_EQ(bar->value(), 400) << how;
        for (int v : seen.painted_at) EXPECT_EQ(v, 400) << how;
        for (int v : seen.values) EXPECT_EQ(v, 400) << how;
    }
}

TEST_F(PortraitCards, ARunningPortraitShowsOnItsCardAndARebuildStartsIdle) {
    MainWindow w(false, q(folder));
    std::unique_ptr<QWidget> first(w._review_center(5));
    w._regen_task_state("characters:c2", "running");
    EXPECT_EQ(w._character_image_widgets.at("c2").button->text(), T::BUSY);
    EXPECT_EQ(w._image_pending.value_or(""), "c2");

    std::unique_ptr<QWidget> second(w._review_center(5));
    EXPECT_EQ(w._character_image_widgets.at("c2").button->text(), T::REGENERATE);
    EXPECT_TRUE(second->isAncestorOf(w._character_image_widgets.at("c2").button));
}

TEST_F(PortraitCards, AnUnreadableLibraryGivesTheHeadingAndTheCardsOfThePortraitIndex) {
    desktop_fixtures::write(folder / "04_assets.json", "{\"characters\": [");
    MainWindow w(false, q(folder));
    std::unique_ptr<QWidget> page(w._review_center(5));
    ASSERT_EQ(w._character_image_widgets.size(), 1u);
    EXPECT_EQ(w._character_image_widgets.at("c2").photo->_caption, "苏晚");
    EXPECT_EQ(w._image_buttons.size(), 1u);
    ASSERT_TRUE(w._character_batch_button);
    EXPECT_TRUE(page->isAncestorOf(w._character_batch_button));
    EXPECT_EQ(w._asset_image_batch_buttons.at("characters"), w._character_batch_button);
}

}  // namespace

// A project renamed since its image indexes were written: they name the old
// place, and the cards still show the portrait and the still the project holds.
TEST_F(PortraitCards, AMovedProjectsCardsShowItsPictures) {
    const stdfs::path old_place = "/gone/disk/demo";
    QImage image(40, 60, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    stdfs::create_directories(folder / "04_asset_images");
    image.save(q(folder / "04_character_images" / "c2_upload.png"), "PNG");
    image.save(q(folder / "04_asset_images" / "dock_upload.png"), "PNG");
    desktop_fixtures::write_json(folder / "04_character_images.json",
                                 Json::array({{{"id", "c2"}, {"name", "苏晚"}, {"status", "completed"},
                                               {"path", (old_place / "04_character_images/c2_upload.png").string()}}}));
    desktop_fixtures::write_json(folder / "04_asset_images.json",
                                 Json::array({{{"kind", "locations"}, {"id", "l1"}, {"name", "码头"}, {"status", "completed"},
                                               {"source", "upload"},
                                               {"path", (old_place / "04_asset_images/dock_upload.png").string()}}}));
    MainWindow w(false, q(folder));
    std::unique_ptr<QWidget> page(w._review_center(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w._asset_image_widgets.count("locations:l1") > 0; }, 5000));
    page->resize(900, 1400);
    page->show();
    auto portrait = w._character_image_widgets.at("c2").photo;
    auto still = w._asset_image_widgets.at("locations:l1").photo;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w._pending_thumbs.empty() && !portrait->pixmap().isNull() && !still->pixmap().isNull(); }, 5000));
}
