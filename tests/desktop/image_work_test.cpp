// The window's step-5 image work: the regeneration queue with its ordering
// and refusals, the requests, the batch threads and the result slots, against
// the real engine on the loopback image fake and against latched fakes.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QThread>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/assets/reference_sheets.h"
#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/project/credential_store.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/image_work.h"
#include "desktop/main_window.h"
#include "desktop/pages/asset_page.h"
#include "desktop/pages/review_page.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/lock_holder.h"
#include "tests/support/fake_image_service.h"
#include "tests/support/pictures.h"
#include "tests/support/sounds.h"
#include "tests/support/temp_dir.h"
#include "tests/support/production_fakes.h"

namespace {

namespace stdfs = std::filesystem;
using app::Json;
using desktop::MainWindow;
namespace ai = app::asset_images;
namespace ci = app::character_images;

QString q(const std::string& s) { return QString::fromStdString(s); }

void write_png(const stdfs::path& path, int w = 40, int h = 60) {
    stdfs::create_directories(path.parent_path());
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    image.save(q(path.string()), "PNG");
}

// Image calls that log themselves, fail for chosen ids and hold chosen ids
// until released.
struct LatchedEngine {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> held, failing;
    std::vector<std::string> calls;
    desktop::ImageEngine engine;

    void enter(const std::string& call, const std::string& id) {
        std::unique_lock lock(m);
        calls.push_back(call);
        cv.wait(lock, [&] { return !held.contains(id); });
        calls.push_back("end " + call);
        if (failing.contains(id)) throw app::Error("渲染失败：" + id);
    }
    void release(const std::string& id) {
        std::lock_guard lock(m);
        held.erase(id);
        cv.notify_all();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(m);
        return calls;
    }
    LatchedEngine() {
        engine.still = [this](const stdfs::path& folder, const app::models::ImageConfig&, const Json& record,
                              bool force, const std::string& addition) {
            const std::string id = record["id"].get<std::string>();
            enter("still " + id + (force ? " force" : "") + (addition.empty() ? "" : " +" + addition), id);
            const stdfs::path target = ai::image_folder(folder) / (id + ".png");
            app::fs::make_dirs(target.parent_path());  // as the engine does: never below a project gone away
            write_png(target);
            return ai::update_record(folder, record["kind"], id, {{"status", "completed"}, {"path", target.string()}});
        };
        engine.portrait = [this](const app::models::ImageConfig&, const std::string& prompt, const stdfs::path& target) {
            enter("portrait " + target.stem().string(), target.stem().string());
            (void)prompt;
            write_png(target);
            return target.string();
        };
        engine.krea_base = [this](const app::models::ImageConfig&, const std::string&, const stdfs::path& target) {
            enter("base " + target.stem().string(), "base " + target.stem().string());
            return target;
        };
        engine.krea_views = [this](const app::models::ImageConfig&, const std::string&, const stdfs::path& target,
                                   const std::string&) {
            enter("views " + target.stem().string(), target.stem().string());
            write_png(target);
            return target.string();
        };
        desktop::set_image_engine(&engine);
    }
    // The lock orders the teardown after the image thread's last call, which
    // the test saw only through a queued signal.
    ~LatchedEngine() {
        desktop::set_image_engine(nullptr);
        std::lock_guard lock(m);
    }
};

// What reached the GUI thread, in order; every entry is checked to arrive there.
struct Received {
    std::vector<std::string> events;
    int runs = 0;
    bool off_thread = false;
    explicit Received(MainWindow& w) {
        auto mark = [this](const std::string& e) {
            off_thread = off_thread || QThread::currentThread() != qApp->thread();
            events.push_back(e);
        };
        QObject::connect(&w, &MainWindow::regenTaskState, &w,
                         [mark](const QString& k, const QString& s) { mark(s.toStdString() + " " + k.toStdString()); });
        QObject::connect(&w, &MainWindow::assetImageFinished, &w, [mark](bool ok, const QString& k, const QString&) {
            mark(std::string(ok ? "ok " : "failed ") + k.toStdString());
        });
        QObject::connect(&w, &MainWindow::characterImageFinished, &w, [mark](bool ok, const QString& k, const QString&) {
            mark(std::string(ok ? "ok " : "failed ") + k.toStdString());
        });
        QObject::connect(&w, &MainWindow::assetImageBatchFinished, &w, [mark](const QString& k, bool ok, const QString& m) {
            mark("batch " + k.toStdString() + (ok ? " ok " : " failed ") + m.toStdString());
        });
        QObject::connect(&w, &MainWindow::regenQueueFinished, &w, [this, mark](int ok, int failed) {
            ++runs;
            mark("run " + std::to_string(ok) + "/" + std::to_string(failed));
        });
    }
};

app::models::ImageConfig usable_config(const std::string& base_url = "http://127.0.0.1:9") {
    app::models::ImageConfig c;
    c.provider = "ark";
    c.base_url = base_url;
    c.api_key = "sk-img-secret-42";
    return c;
}

Json still_task(const stdfs::path& folder, const std::string& kind, const std::string& id,
                const app::models::ImageConfig& cfg = usable_config(), const std::string& prompt = "石阶通向河岸") {
    return {{"key", ai::record_key(kind, id)},
            {"kind", kind},
            {"id", id},
            {"folder", folder.string()},
            {"image_cfg", cfg.to_json()},
            {"record", {{"kind", kind}, {"id", id}, {"name", "码头" + id}, {"prompt", prompt}}},
            {"prompt_addition", ""}};
}

Json portrait_task(const stdfs::path& folder, const std::string& id, const app::models::ImageConfig& cfg = usable_config()) {
    return {{"key", "characters:" + id},
            {"kind", "characters"},
            {"id", id},
            {"folder", folder.string()},
            {"image_cfg", cfg.to_json()},
            {"item", {{"id", id}, {"name", "林舟"}, {"prompt", "短发，灰色风衣"}}},
            {"prompt_addition", ""}};
}

class ImageWork : public ::testing::Test {
protected:
    seam_fakes::SeamScope seams;
    stdfs::path folder;
    std::unique_ptr<MainWindow> w;

    void SetUp() override {
        desktop_fixtures::fresh_projects();
        folder = desktop_fixtures::storyboard_project("image_work");
        w = std::make_unique<MainWindow>(false, q(folder.string()));
    }
    void TearDown() override { w.reset(); }

    bool wait_runs(Received& r, int runs) {
        return QTest::qWaitFor([&] { return r.runs >= runs; }, 15000);
    }
};

TEST_F(ImageWork, QueueRunsInClickOrderRefusesDuplicatesAndReportsOneRun) {
    LatchedEngine fake;
    fake.held = {"L1"};
    Received got(*w);
    EXPECT_TRUE(w->_enqueue_regen(still_task(folder, "locations", "L1")));
    EXPECT_TRUE(w->_enqueue_regen(still_task(folder, "props", "P1")));
    EXPECT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1")));
    // The queued states were delivered on the GUI thread before the calls returned.
    ASSERT_GE(got.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.events.begin(), got.events.begin() + 3),
              (std::vector<std::string>{"queued locations:L1", "queued props:P1", "queued characters:C1"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.log().size() == 1; }, 5000));
    // Running and waiting keys alike are refused without a second call or count.
    EXPECT_FALSE(w->_enqueue_regen(still_task(folder, "locations", "L1")));
    EXPECT_FALSE(w->_enqueue_regen(still_task(folder, "props", "P1")));
    EXPECT_EQ(w->_regen_queued_counts["props:P1"], 1);
    fake.release("L1");
    ASSERT_TRUE(wait_runs(got, 1));
    QTest::qWait(400);
    EXPECT_EQ(got.runs, 1);
    EXPECT_FALSE(got.off_thread);
    EXPECT_EQ(fake.log(), (std::vector<std::string>{"still L1 force", "end still L1 force", "still P1 force",
                                                    "end still P1 force", "portrait C1", "end portrait C1"}));
    const std::vector<std::string> tail(got.events.begin() + 3, got.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"running locations:L1", "ok locations:L1", "running props:P1",
                                              "ok props:P1", "running characters:C1", "ok C1", "run 3/0"}));
    EXPECT_TRUE(w->_regen_queued_counts.empty());
    // A request after the run report starts a new run counted from zero.
    EXPECT_TRUE(w->_enqueue_regen(still_task(folder, "props", "P1")));
    ASSERT_TRUE(wait_runs(got, 2));
    EXPECT_EQ(got.events.back(), "run 1/0");
}

TEST_F(ImageWork, StillTasksRunTheRealEngineAndAFailureKeepsThePathAndHidesTheKey) {
    test_support::FakeImageService service(0, "sk-img-secret-42");
    Received got(*w);
    const auto cfg = usable_config(service.base_url());
    QString message;
    QObject::connect(w.get(), &MainWindow::assetImageFinished, w.get(),
                     [&](bool, const QString&, const QString& m) { message = m; });
    ASSERT_TRUE(w->_enqueue_regen(still_task(folder, "locations", "L1", cfg)));
    ASSERT_TRUE(wait_runs(got, 1));
    const auto done = ai::find_record(folder, "locations", "L1");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "completed");
    const std::string path = (*done)["path"];
    EXPECT_EQ(message.toStdString(), path);
    EXPECT_GT(stdfs::file_size(path), 0u);
    ASSERT_EQ(service.prompts().size(), 1u);
    EXPECT_NE(service.prompts()[0].find("石阶通向河岸"), std::string::npos);

    Json failing = still_task(folder, "locations", "L1", cfg, "FAIL 石阶");
    ASSERT_TRUE(w->_enqueue_regen(failing));
    ASSERT_TRUE(wait_runs(got, 2));
    EXPECT_EQ(got.events.back(), "run 0/1");
    const auto failed = ai::find_record(folder, "locations", "L1");
    EXPECT_EQ((*failed)["status"], "failed");
    EXPECT_EQ((*failed)["path"], path);
    EXPECT_EQ((*failed)["error"].get<std::string>(), message.toStdString());
    EXPECT_FALSE(message.isEmpty());
    EXPECT_EQ(message.indexOf("sk-img-secret-42"), -1);
}

TEST_F(ImageWork, PortraitTaskReplacesEveryRecordOfTheIdAndNeverReplacesACorruptIndex) {
    test_support::FakeImageService service;
    Received got(*w);
    const auto cfg = usable_config(service.base_url());
    // No index yet: created holding the one record.
    ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1", cfg)));
    ASSERT_TRUE(wait_runs(got, 1));
    auto records = ci::load_character_records(folder);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (Json{{"id", "C1"}, {"name", "林舟"}, {"status", "completed"},
                                {"path", (ci::image_folder(folder) / "C1.jpg").string()}, {"prompt", "短发，灰色风衣"}}));
    // Two older records of the id go; the new one is last.
    desktop_fixtures::write_json(ci::index_path(folder),
                                 Json::array({{{"id", "C1"}, {"status", "completed"}, {"path", "a"}},
                                              {{"id", "C2"}, {"status", "completed"}, {"path", "b"}},
                                              {{"id", "C1"}, {"status", "failed"}}}));
    ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1", cfg)));
    ASSERT_TRUE(wait_runs(got, 2));
    records = ci::load_character_records(folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], "C2");
    EXPECT_EQ(records[1]["id"], "C1");
    EXPECT_EQ(records[1]["status"], "completed");
    // A corrupt index is set aside, never overwritten by a one-record list.
    desktop_fixtures::write(ci::index_path(folder), "[{\"id\": \"C9\", broken");
    ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1", cfg)));
    ASSERT_TRUE(wait_runs(got, 3));
    bool kept = false;
    for (const auto& e : stdfs::directory_iterator(folder))
        kept = kept || (e.path().filename().string().starts_with("04_character_images.corrupt") &&
                        app::fs::read_utf8(e.path()).find("C9") != std::string::npos);
    EXPECT_TRUE(kept);
}

TEST_F(ImageWork, PortraitTaskPathsFollowTheProvider) {
    LatchedEngine fake;
    Received got(*w);
    auto apiz = usable_config();
    apiz.provider = "apiz";
    auto krea = usable_config();
    krea.provider = "krea2_local";
    ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1", apiz)));
    ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C2", krea)));
    ASSERT_TRUE(wait_runs(got, 1));
    EXPECT_EQ(fake.log(), (std::vector<std::string>{"portrait C1", "end portrait C1", "views C2", "end views C2"}));
    EXPECT_TRUE(stdfs::exists(ci::image_folder(folder) / "C1.png"));
    EXPECT_TRUE(stdfs::exists(ci::image_folder(folder) / "C2.png"));
}

TEST_F(ImageWork, StillBatchGoesOnPastAFailureAndReportsEachItemBeforeTheBatch) {
    LatchedEngine fake;
    fake.failing = {"P2"};
    Received got(*w);
    ai::update_record(folder, "props", "P2", {{"name", "欠条"}, {"status", "pending"}});
    const Json items = Json::array({{{"kind", "props"}, {"id", "P1"}, {"name", "怀表"}},
                                    {{"kind", "props"}, {"id", "P2"}, {"name", "欠条"}},
                                    {{"kind", "props"}, {"id", "P3"}, {"name", ""}}});
    w->_run_asset_batch(folder, usable_config(), "props", items);
    EXPECT_EQ(w->_asset_image_pending, "batch:props");
    // The queue ending beside a batch leaves the batch's marker alone.
    w->_regen_queue_finished(1, 0);
    EXPECT_EQ(w->_asset_image_pending, "batch:props");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.events.empty() && got.events.back().starts_with("batch"); }, 10000));
    EXPECT_EQ(got.events, (std::vector<std::string>{"ok props:P1", "failed props:P2", "ok props:P3",
                                                    "batch props failed 已生成 2/3 张；失败：欠条：渲染失败：P2"}));
    EXPECT_FALSE(w->_asset_image_pending);
    const auto p2 = ai::find_record(folder, "props", "P2");
    EXPECT_EQ((*p2)["status"], "failed");
    EXPECT_EQ((*p2)["error"], "渲染失败：P2");
    EXPECT_EQ(w->column.run_status_label->text(), "已生成 2/3 张；失败：欠条：渲染失败：P2");
}

// A project folder moved away while a still is being made: its index can no
// longer be written, yet the card still hears that its picture failed, from
// the queue and from a batch alike.
TEST_F(ImageWork, AStillWhoseProjectWentAwayInFlightStillEndsItsCard) {
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "queue");
        LatchedEngine fake;
        fake.held = {"L1"};
        Received got(*w);
        if (batch)
            w->_run_asset_batch(folder, usable_config(), "locations",
                                Json::array({{{"kind", "locations"}, {"id", "L1"}, {"name", "码头"}}}));
        else
            ASSERT_TRUE(w->_enqueue_regen(still_task(folder, "locations", "L1")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.log().empty(); }, 10000));
        const stdfs::path moved = folder.string() + "-moved";
        stdfs::rename(folder, moved);
        fake.release("L1");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return std::find(got.events.begin(), got.events.end(), "failed locations:L1") != got.events.end(); },
            10000));
        if (batch) ASSERT_TRUE(QTest::qWaitFor([&] { return got.events.back().starts_with("batch locations failed"); }, 10000));
        w->_stop_image_work();
        EXPECT_FALSE(stdfs::exists(folder));  // nothing made again at the old place
        stdfs::rename(moved, folder);
        w = std::make_unique<MainWindow>(false, q(folder.string()));
    }
}

TEST_F(ImageWork, AStyleChangedDuringABatchReachesTheItemsNotYetStarted) {
    LatchedEngine fake;
    fake.held = {"P1"};
    std::vector<std::string> prompts;
    auto still = fake.engine.still;
    fake.engine.still = [&, still](const stdfs::path& f, const app::models::ImageConfig& c, const Json& r, bool force,
                                   const std::string& a) {
        {
            std::lock_guard lock(fake.m);
            prompts.push_back(r["prompt"]);
        }
        return still(f, c, r, force, a);
    };
    Received got(*w);
    w->_set_visual_style("2D动画");
    w->_run_asset_batch(folder, usable_config(), "props",
                        Json::array({{{"kind", "props"}, {"id", "P1"}, {"prompt", "怀表"}},
                                     {{"kind", "props"}, {"id", "P2"}, {"prompt", "信封"}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.log().size() == 1; }, 5000));
    w->_set_visual_style("真人影视级实拍");
    fake.release("P1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.events.empty() && got.events.back().starts_with("batch"); }, 10000));
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], app::reference_sheets::with_style("怀表", "2D动画"));
    EXPECT_EQ(prompts[1], app::reference_sheets::with_style("信封", "真人影视级实拍"));
}

TEST_F(ImageWork, BatchNeverPaysForTheItemTheQueueIsRendering) {
    LatchedEngine fake;
    fake.held = {"P1"};
    Received got(*w);
    ASSERT_TRUE(w->_enqueue_regen(still_task(folder, "props", "P1")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.log().size() == 1; }, 5000));
    w->_run_asset_batch(folder, usable_config(), "props", Json::array({{{"kind", "props"}, {"id", "P1"}}}));
    QTest::qWait(200);
    EXPECT_EQ(fake.log().size(), 1u);
    fake.release("P1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.log().size() == 4; }, 5000));
    EXPECT_EQ(fake.log(), (std::vector<std::string>{"still P1 force", "end still P1 force", "still P1", "end still P1"}));
}

TEST_F(ImageWork, KreaBatchDrawsEveryBaseFirstAndReportsABaseFailureAtItsTurn) {
    LatchedEngine fake;
    fake.failing = {"base C2"};
    Received got(*w);
    auto krea = usable_config();
    krea.provider = "krea2_local";
    desktop_fixtures::write(ci::index_path(folder), "[7, {\"id\": 1, \"status\": \"completed\"}]");
    Json items = Json::array();
    for (const char* id : {"C1", "C2", "C3"}) items.push_back({{"id", id}, {"name", std::string("角色") + id}, {"prompt", "短发"}});
    items[0]["id"] = 1;
    w->_run_character_batch(folder, krea, items);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.events.empty() && got.events.back().starts_with("batch"); }, 10000));
    EXPECT_EQ(fake.log(), (std::vector<std::string>{"base 1", "end base 1", "base C2", "end base C2", "base C3",
                                                    "end base C3", "views 1", "end views 1", "views C3", "end views C3"}));
    EXPECT_EQ(got.events, (std::vector<std::string>{"ok 1", "failed C2", "ok C3",
                                                    "batch characters failed 已生成 2/3 张；失败：角色C2：渲染失败：base C2"}));
    const auto records = ci::load_character_records(folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], "1");
    EXPECT_EQ(records[1]["id"], "C3");
}

// An index with entries that are not records and two records of another
// character (one with a float and an odd key order) beside C1's failed one.
const char* MIXED_INDEX = R"([7, {"path": "a.png", "id": "C2", "status": "completed", "w": 1.5},
 {"id": "C2", "status": "completed", "path": "b.png"}, {"id": "C1", "status": "failed", "error": "超时"}, "备注"])";

TEST_F(ImageWork, PortraitWritersReplaceOnlyTheirOwnCharacterInTheIndex) {
    LatchedEngine fake;
    Received got(*w);
    desktop_fixtures::write_json(folder / "04_assets.json", {{"characters", {{{"id", "C1"}, {"name", "林舟"}, {"prompt", "短发"}}}}});
    const auto ended = [&](const std::string& prefix) {
        return QTest::qWaitFor([&] { return !got.events.empty() && got.events.back().starts_with(prefix); }, 10000);
    };
    const std::vector<std::pair<std::string, std::function<void()>>> writers = {
        // "run " is the queue's end; its "running" state starts with "run" too.
        {"queue", [&] { ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1"))); ASSERT_TRUE(ended("run ")); }},
        {"batch", [&] {
             w->_run_character_batch(folder, usable_config(), Json::array({{{"id", "C1"}, {"name", "林舟"}, {"prompt", "短发"}}}));
             ASSERT_TRUE(ended("batch"));
         }},
        {"upload", [&] {
             write_png(folder / "in" / "face.png");
             seams.dialogs.file_answers.push_back({q((folder / "in" / "face.png").string())});
             w->_upload_character_image("C1");
         }},
    };
    const Json before = Json::parse(MIXED_INDEX);
    for (const auto& [how, write] : writers) {
        desktop_fixtures::write(ci::index_path(folder), MIXED_INDEX);
        write();
        const Json after = Json::parse(app::fs::read_utf8(ci::index_path(folder)));
        EXPECT_EQ(after.size(), 5u) << how << ": " << after.dump();
        if (after.size() != 5u) continue;
        for (std::size_t i : {0, 1, 2}) EXPECT_EQ(after[i].dump(), before[i].dump()) << how;
        EXPECT_EQ(after[3].dump(), before[4].dump()) << how;
        EXPECT_EQ(after[4]["id"], "C1") << how;
        EXPECT_EQ(after[4]["status"], "completed") << how;
        EXPECT_EQ(after[4]["name"], "林舟") << how;
    }
}

// Holds the image service's answer to every prompt that carries a held tag,
// and counts the paid calls per tag.
struct ServiceLatch {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> tags;
    std::set<std::string> held;
    std::map<std::string, int> calls;
    int waiting = 0;

    ServiceLatch(test_support::FakeImageService& service, std::vector<std::string> all, std::set<std::string> hold)
        : tags(std::move(all)), held(std::move(hold)) {
        service.on_request = [this](const std::string& prompt) {
            std::unique_lock lock(m);
            for (const auto& tag : tags)
                if (prompt.find(tag) != std::string::npos) {
                    ++calls[tag];
                    ++waiting;
                    cv.wait(lock, [&] { return !held.contains(tag); });
                    --waiting;
                    cv.notify_all();
                    return;
                }
        };
    }
    // Lets every held answer go and waits until none is inside, also after a failed assertion.
    ~ServiceLatch() {
        std::unique_lock lock(m);
        held.clear();
        cv.notify_all();
        cv.wait(lock, [&] { return waiting == 0; });
    }
    void release(const std::string& tag) {
        std::lock_guard lock(m);
        held.erase(tag);
        cv.notify_all();
    }
    int count(const std::string& tag) {
        std::lock_guard lock(m);
        return calls[tag];
    }
};

TEST_F(ImageWork, AQueuedStillBesideABatchNeverLiftsTheBatchMarker) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, {"角色C1", "道具P1", "道具P2", "道具P3", "道具P4"}, {"角色C1", "道具P1", "道具P3", "道具P4"});
    Received got(*w);
    const auto cfg = usable_config(service.base_url());
    // The batch takes the user's model: the image gateway on loopback.
    app::user_config::save(Json{{"image", {{"provider", "apiz"}, {"base_url", service.base_url()}}}}, desktop::CONFIG());
    struct GatewayKey {
        GatewayKey() { ::setenv("APIZ_API_KEY", "sk-apiz-1", 1); }
        ~GatewayKey() { ::unsetenv("APIZ_API_KEY"); }
    } key;
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"props", {{{"id", "P1"}, {"name", "怀表"}}, {{"id", "P2"}, {"name", "铜镜"}},
                                             {{"id", "P3"}, {"name", "木箱"}}, {{"id", "P4"}, {"name", "油灯"}}}}});
    // The page's cards, so that results reach them.
    QWidget page;
    w->_asset_image_center(new QVBoxLayout(&page), folder, *desktop::asset_page::read_library(folder));
    ASSERT_TRUE(w->_asset_image_batch_buttons.contains("props"));
    for (const auto& [id, name, prompt, status] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"P1", "怀表", "道具P1", "pending"}, {"P2", "铜镜", "道具P2", "pending"},
             {"P3", "木箱", "道具P3", "completed"}, {"P4", "油灯", "道具P4", "failed"}})
        ai::update_record(folder, "props", id, {{"name", name}, {"prompt", prompt}, {"status", status}});
    // P2's still cannot be stored: a folder stands where its file goes.
    write_png(ai::image_folder(folder) / "props_P2.png" / "keep.png");
    const auto saw = [&](const std::string& event) {
        return QTest::qWaitFor([&] { return std::find(got.events.begin(), got.events.end(), event) != got.events.end(); },
                               10000);
    };
    const auto called = [&](const std::string& tag) { return QTest::qWaitFor([&] { return latch.count(tag) > 0; }, 10000); };

    // A portrait runs from the queue with a still waiting behind it.
    Json portrait = portrait_task(folder, "C1", cfg);
    portrait["item"]["prompt"] = "角色C1 短发";
    ASSERT_TRUE(w->_enqueue_regen(portrait));
    ASSERT_TRUE(w->_enqueue_regen(still_task(folder, "props", "P3", cfg, "道具P3")));
    ASSERT_TRUE(called("角色C1"));
    ASSERT_TRUE(saw("running characters:C1"));
    EXPECT_EQ(w->_image_pending, "C1");
    EXPECT_FALSE(w->_asset_image_pending);

    // Only a portrait runs, so the props batch may start: P1, P2 and P4.
    w->_asset_image_batch_buttons["props"]->click();
    EXPECT_EQ(w->_asset_image_pending, "batch:props");
    ASSERT_TRUE(called("道具P1"));

    // The queue goes on to its still: the batch keeps its marker.
    latch.release("角色C1");
    ASSERT_TRUE(saw("running props:P3"));
    EXPECT_EQ(w->_asset_image_pending, "batch:props");

    // A batch item fails meanwhile: said once in the summary, not on its own.
    const std::string status_before = w->column.run_status_label->text().toStdString();
    latch.release("道具P1");
    ASSERT_TRUE(saw("failed props:P2"));
    EXPECT_EQ(w->column.run_status_label->text().toStdString(), status_before);
    ASSERT_TRUE(called("道具P4"));

    // The queue's still ends: still the batch's marker.
    latch.release("道具P3");
    ASSERT_TRUE(saw("ok props:P3"));
    EXPECT_EQ(w->_asset_image_pending, "batch:props");

    // While the batch runs, a page built again offers its buttons: they start no second batch and no single request.
    w->_regenerate_asset_image("props", "P1");
    w->_generate_all_asset_images("props");
    for (const auto& shown : seams.dialogs.shown) EXPECT_NE(shown.kind.toStdString(), "image_regeneration");
    ASSERT_TRUE(saw("run 2/0"));
    EXPECT_EQ(w->_asset_image_pending, "batch:props");
    EXPECT_FALSE(w->_image_pending);

    latch.release("道具P4");
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.events.back().starts_with("batch props"); }, 10000));
    EXPECT_FALSE(w->_asset_image_pending);
    EXPECT_TRUE(w->column.run_status_label->text().startsWith("已生成 2/3 张；失败：铜镜："));
    // Every picture was paid for once.
    for (const auto& tag : latch.tags) EXPECT_EQ(latch.count(tag), 1) << tag;
}

// The image gateway on loopback as the user's model, for the starters that read it.
struct Gateway {
    explicit Gateway(const test_support::FakeImageService& service) {
        app::user_config::save(Json{{"image", {{"provider", "apiz"}, {"base_url", service.base_url()}}}}, desktop::CONFIG());
        ::setenv("APIZ_API_KEY", "sk-apiz-1", 1);
    }
    ~Gateway() { ::unsetenv("APIZ_API_KEY"); }
};

// Three portraits and two location stills missing, each prompt carrying its tag.
void missing_pictures(const stdfs::path& folder) {
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", {{{"id", "C1"}, {"name", "林舟"}, {"prompt", "角色C1 短发"}},
                                                  {{"id", "C2"}, {"name", "苏晚"}, {"prompt", "角色C2 长发"}},
                                                  {{"id", "C3"}, {"name", "老周"}, {"prompt", "角色C3 胡子"}}}},
                                  {"locations", {{{"id", "L1"}, {"name", "码头"}}, {{"id", "L2"}, {"name", "灯塔"}}}}});
    ai::update_record(folder, "locations", "L1", {{"name", "码头"}, {"prompt", "场景L1"}, {"status", "pending"}});
    ai::update_record(folder, "locations", "L2", {{"name", "灯塔"}, {"prompt", "场景L2"}, {"status", "pending"}});
}

const std::vector<std::string> PICTURE_TAGS = {"角色C1", "角色C2", "角色C3", "场景L1", "场景L2"};

bool saw_in(Received& got, const std::string& event) {
    return QTest::qWaitFor([&] { return std::find(got.events.begin(), got.events.end(), event) != got.events.end(); },
                           15000);
}

// A run started beside a batch, and a second window's batch or request
// beside it, would pay for the same pictures again: each is refused at once,
// saying what runs, and the pictures are paid for once.
TEST_F(ImageWork, NoRunAndNoOtherWindowPaysAgainForPicturesBeingMade) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C1"});
    Gateway gateway(service);
    missing_pictures(folder);
    Received got(*w);
    MainWindow other(false, q(folder.string()));

    w->_generate_all_character_images();
    ASSERT_EQ(w->_asset_image_pending, "batch:characters");
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C1") > 0; }, 10000));

    // A run of either window, in either generation mode: refused before any confirmation.
    const QString pictures_run = "本工程正在生成图片（角色定妆图全部生成）；图片生成期间不能启动任务，请等图片生成完成后再启动";
    for (MainWindow* window : {w.get(), &other})
        for (const std::function<void()>& start : std::vector<std::function<void()>>{
                 [window] { window->run_clicked(); }, [window] { window->_generate_or_regen_sample(); },
                 [window] { window->_regen_scripts(); }}) {
            const auto shown = seams.dialogs.shown.size();
            start();
            ASSERT_EQ(seams.dialogs.shown.size(), shown + 1);
            EXPECT_EQ(seams.dialogs.shown.back().kind, "notice");
            EXPECT_EQ(seams.dialogs.shown.back().title, "启动失败");
            EXPECT_EQ(seams.dialogs.shown.back().message, pictures_run);
        }
    EXPECT_TRUE(w->active_job_id.isEmpty());

    // The other window starts no batch of any kind and no single request, and says why.
    const QString elsewhere = "本工程正在另一个窗口或进程中生成图片（角色定妆图全部生成）；请等那边的图片生成完成后再试";
    for (const std::function<void()>& start : std::vector<std::function<void()>>{
             [&] { other._generate_all_character_images(); }, [&] { other._generate_all_asset_images("locations"); },
             [&] { other._regenerate_character_image("C2"); }, [&] { other._regenerate_asset_image("locations", "L1"); }}) {
        const auto shown = seams.dialogs.shown.size();
        start();
        ASSERT_EQ(seams.dialogs.shown.size(), shown + 1);
        EXPECT_EQ(seams.dialogs.shown.back().message, elsewhere);
    }
    EXPECT_FALSE(other._asset_image_pending);
    EXPECT_TRUE(other._regen_queued_counts.empty());

    latch.release("角色C1");
    ASSERT_TRUE(saw_in(got, "batch characters ok 已生成 3/3 张"));
    for (const auto& tag : PICTURE_TAGS) EXPECT_EQ(latch.count(tag), tag.starts_with("角色") ? 1 : 0) << tag;
    EXPECT_EQ(service.generations(), 3u);
    // Done: the other window may make pictures, and a run asks for its confirmation again.
    other.run_clicked();
    EXPECT_EQ(seams.dialogs.shown.back().kind, "confirm");
    other._generate_all_asset_images("locations");
    EXPECT_EQ(other._asset_image_pending, "batch:locations");
    Received other_got(other);
    ASSERT_TRUE(saw_in(other_got, "batch locations ok 已生成 2/2 张"));
    EXPECT_EQ(service.generations(), 5u);
    other.close();
}

// Downloads that are no pictures (an HTML page, half a PNG) never count as
// made: each batch fails its cards with the cause and stores nothing, the next
// 「全部生成」 takes them all again and fetches the finished tasks without
// paying anew, and a single 「重生」 over a good portrait leaves it byte for byte.
TEST_F(ImageWork, SpoiledDownloadsFailTheirCardsAndNeverReplaceAPicture) {
    test_support::FakeImageService service;
    std::atomic<bool> spoiled{true};
    service.still_for = [&spoiled](const std::string& prompt) {
        if (!spoiled) return test_support::png_bytes();
        return prompt.find("C2") != std::string::npos ? test_support::cut_in_half(test_support::png_bytes()) : test_support::html_error_page();
    };
    Gateway gateway(service);
    missing_pictures(folder);
    Received got(*w);
    std::unique_ptr<QWidget> page(w->_review_center(5));
    const std::string html = "图片服务返回的图片无法读取：内容不是 PNG、JPEG 或 WebP 图片";
    const std::string cut = "图片服务返回的图片无法读取：图片数据不完整或已损坏";

    w->_generate_all_character_images();
    ASSERT_TRUE(saw_in(got, "batch characters failed 已生成 0/3 张；失败：林舟：" + html + "；苏晚：" + cut));
    for (const char* id : {"C1", "C2", "C3"}) EXPECT_FALSE(ci::character_image_path(folder, id)) << id;
    EXPECT_EQ(w->_image_buttons["C2"]->toolTip().toStdString(), cut);
    w->_generate_all_asset_images("locations");
    ASSERT_TRUE(saw_in(got, "batch locations failed 已生成 0/2 张；失败：码头：" + html + "；灯塔：" + html));
    const Json lighthouse = *ai::find_record(folder, "locations", "L2");
    EXPECT_EQ(lighthouse["status"], "failed");
    EXPECT_EQ(lighthouse["error"], html);
    EXPECT_EQ(service.generations(), 5u);

    spoiled = false;
    w->_generate_all_character_images();
    ASSERT_TRUE(saw_in(got, "batch characters ok 已生成 3/3 张"));
    w->_generate_all_asset_images("locations");
    ASSERT_TRUE(saw_in(got, "batch locations ok 已生成 2/2 张"));
    EXPECT_EQ(service.generations(), 5u);

    const stdfs::path portrait = *ci::character_image_path(folder, "C1");
    const std::string good = test_support::read_file(portrait);
    spoiled = true;
    QString told;
    QObject::connect(w.get(), &MainWindow::characterImageFinished, w.get(),
                     [&](bool ok, const QString&, const QString& m) { told = ok ? QString() : m; });
    ASSERT_TRUE(w->_enqueue_regen(portrait_task(folder, "C1", w->_user_image_config())));
    ASSERT_TRUE(wait_runs(got, 1));
    EXPECT_EQ(got.events.back(), "run 0/1");
    EXPECT_EQ(told.toStdString(), html);
    EXPECT_EQ(test_support::read_file(portrait), good);
    EXPECT_EQ(ci::character_image_path(folder, "C1"), portrait);
}

// A job of this window, of another window or of another process holds the
// project: no batch and no single request starts beside it, each says why.
TEST_F(ImageWork, NoPicturesStartBesideAJobOfAnyWindowOrProcess) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {});
    Gateway gateway(service);
    missing_pictures(folder);
    const QString job_runs =
        "本工程正有任务在运行（本窗口、其他窗口或其他进程）；任务运行期间不能生成图片，请等任务结束或停止后再生成";
    const auto refused_everything = [&](const std::string& holder) {
        for (const std::function<void()>& start : std::vector<std::function<void()>>{
                 [&] { w->_generate_all_character_images(); }, [&] { w->_generate_all_asset_images("locations"); },
                 [&] { w->_regenerate_character_image("C2"); }, [&] { w->_regenerate_asset_image("locations", "L1"); }}) {
            const auto shown = seams.dialogs.shown.size();
            start();
            ASSERT_EQ(seams.dialogs.shown.size(), shown + 1) << holder;
            EXPECT_EQ(seams.dialogs.shown.back().message, job_runs) << holder;
        }
        EXPECT_FALSE(w->_asset_image_pending) << holder;
        EXPECT_TRUE(w->_regen_queued_counts.empty()) << holder;
    };

    // A job of this process (this window's or another's) that has not ended.
    auto& registry = app::pipeline::REGISTRY();
    const std::string id = registry.create()->id;
    registry.update(id, {{"project_dir", folder.string()}, {"state", "running"}});
    refused_everything("this process");
    registry.update(id, {{"state", "completed"}});

    // A job of another process, which holds the project's job lock.
    {
        test_support::LockHeldElsewhere job(folder / app::pipeline::PIPELINE_LOCK_FILE);
        ASSERT_TRUE(job.held());
        refused_everything("another process");
    }
    for (const auto& tag : PICTURE_TAGS) EXPECT_EQ(latch.count(tag), 0) << tag;
    for (const auto& shown : seams.dialogs.shown) EXPECT_NE(shown.kind.toStdString(), "image_regeneration");
}

// A picture the user uploads while a batch runs is theirs: the batch leaves
// that item alone, pays nothing for it and counts it as skipped.
TEST_F(ImageWork, AnUploadDuringABatchIsKeptAndNotPaidFor) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C1", "场景L1"});
    Gateway gateway(service);
    missing_pictures(folder);
    Received got(*w);
    const auto bytes = [](const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // A portrait uploaded while the batch makes the first one.
    w->_generate_all_character_images();
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C1") > 0; }, 10000));
    const stdfs::path own = folder / "mine" / "苏晚.png";
    write_png(own, 33, 44);
    seams.dialogs.file_answers.push_back({q(own.string())});
    w->_upload_character_image("C2");
    // The one being made takes no upload: the batch would draw over it when it lands.
    const std::size_t answers = seams.dialogs.file_answers.size();
    seams.dialogs.file_answers.push_back({q(own.string())});
    w->_upload_character_image("C1");
    EXPECT_EQ(seams.dialogs.shown.back().title, "无法上传");
    EXPECT_EQ(seams.dialogs.shown.back().message, "这张图片正在生成，生成完成后可上传");
    EXPECT_EQ(seams.dialogs.file_answers.size(), answers + 1);  // no file was asked for
    // The batch may come to a card while its file chooser is open: the file is refused as it lands.
    const std::deque<std::string> told = std::exchange(w->_batch_to_make, {});
    w->_upload_character_image("C1");
    w->_batch_to_make = told;
    EXPECT_EQ(seams.dialogs.file_answers.size(), answers);  // the file was chosen
    EXPECT_EQ(seams.dialogs.shown.back().message, "这张图片正在生成，生成完成后可上传");
    for (const auto& r : ci::load_character_records(folder)) EXPECT_NE(r.value("id", Json()), Json("C1"));
    latch.release("角色C1");
    ASSERT_TRUE(saw_in(got, "batch characters ok 已生成 2/3 张；跳过 1 张（生成期间已上传，保留上传的图片）"));
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成完成");
    const auto portrait = ci::character_image_path(folder, "C2");
    ASSERT_TRUE(portrait);
    EXPECT_EQ(bytes(*portrait), bytes(own));
    EXPECT_EQ(latch.count("角色C2"), 0);
    EXPECT_EQ(service.generations(), 2u);

    // A still uploaded in another format while the still batch makes the first one.
    w->_generate_all_asset_images("locations");
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("场景L1") > 0; }, 10000));
    const stdfs::path still = folder / "mine" / "灯塔.jpg";
    stdfs::create_directories(still.parent_path());
    QImage(30, 20, QImage::Format_RGB32).save(q(still.string()), "JPG");
    seams.dialogs.file_answers.push_back({q(still.string())});
    w->_upload_asset_images("locations", "L2");
    latch.release("场景L1");
    ASSERT_TRUE(saw_in(got, "batch locations ok 已生成 1/2 张；跳过 1 张（生成期间已上传，保留上传的图片）"));
    const auto record = ai::find_record(folder, "locations", "L2");
    EXPECT_EQ((*record)["source"], "upload");
    EXPECT_EQ(bytes((*record)["path"].get<std::string>()), bytes(still));
    EXPECT_EQ(latch.count("场景L2"), 0);
    EXPECT_EQ(service.generations(), 3u);
}

// Closing while pictures are being made asks first; once answered, the
// picture in flight lands and is saved, the rest are not started, and making
// them later pays for exactly the missing ones.
TEST_F(ImageWork, ClosingDuringABatchAsksAndKeepsThePictureInFlight) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C2"});
    Gateway gateway(service);
    missing_pictures(folder);
    Received got(*w);
    w->show();
    w->_generate_all_character_images();
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C2") > 0; }, 10000));
    ASSERT_TRUE(ci::character_image_path(folder, "C1"));

    // "Cancel" keeps the window and the batch.
    seams.dialogs.confirm_answers = {false};
    ASSERT_FALSE(w->close());
    ASSERT_EQ(seams.dialogs.shown.back().kind, "confirm");
    EXPECT_EQ(seams.dialogs.shown.back().title, "关闭窗口");
    EXPECT_EQ(seams.dialogs.shown.back().message,
              "当前窗口正在生成图片。关闭窗口时，正在生成的图片会等它完成并保存，其余还没开始的图片不再生成；"
              "之后可以再点「全部生成」或「重生」补齐。");
    EXPECT_EQ(seams.dialogs.last_ok_label, "完成后关闭");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->_asset_image_pending, "batch:characters");

    // "Confirm": the window says it waits, and goes once the picture in flight is saved.
    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->column.run_status_label->text(), "等生成中的图片保存后关闭窗口；再点关闭可立即关闭");
    EXPECT_EQ(w->column.run_status_label->objectName(), "muted");
    const std::size_t questions = seams.dialogs.shown.size();
    latch.release("角色C2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 15000));
    EXPECT_EQ(seams.dialogs.shown.size(), questions);  // no question and no notice on the way out
    EXPECT_TRUE(ci::character_image_path(folder, "C2"));
    EXPECT_FALSE(ci::character_image_path(folder, "C3"));
    EXPECT_EQ(latch.count("角色C3"), 0);

    // Opened again, the batch makes only what is missing: three portraits, three paid pictures.
    MainWindow again(false, q(folder.string()));
    Received again_got(again);
    again._generate_all_character_images();
    ASSERT_TRUE(saw_in(again_got, "batch characters ok 已生成 1/1 张"));
    for (const auto& tag : {"角色C1", "角色C2", "角色C3"}) EXPECT_EQ(latch.count(tag), 1) << tag;
    EXPECT_EQ(service.generations(), 3u);
}

// A single regeneration asks as a batch does; the queued one behind it is
// not started, and a second close during the wait closes at once.
TEST_F(ImageWork, ClosingDuringARegenerationAsksAndASecondCloseGoesAtOnce) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C1"});
    missing_pictures(folder);
    Received got(*w);
    w->show();
    const auto cfg = usable_config(service.base_url());
    Json first = portrait_task(folder, "C1", cfg), second = portrait_task(folder, "C2", cfg);
    first["item"]["prompt"] = "角色C1 短发";
    second["item"]["prompt"] = "角色C2 长发";
    ASSERT_TRUE(w->_enqueue_regen(first));
    ASSERT_TRUE(w->_enqueue_regen(second));
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C1") > 0; }, 10000));

    seams.dialogs.confirm_answers = {true};
    ASSERT_FALSE(w->close());
    EXPECT_EQ(seams.dialogs.shown.back().title, "关闭窗口");
    EXPECT_TRUE(w->isVisible());
    const std::size_t questions = seams.dialogs.shown.size();
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(seams.dialogs.shown.size(), questions);

    // The picture in flight still lands; the one queued behind it is never paid for.
    latch.release("角色C1");
    ASSERT_TRUE(saw_in(got, "ok C1"));
    w->_stop_image_work();
    EXPECT_TRUE(ci::character_image_path(folder, "C1"));
    EXPECT_EQ(latch.count("角色C2"), 0);
    EXPECT_EQ(service.generations(), 1u);

    // A window with nothing being made closes without a question.
    MainWindow idle(false, q(folder.string()));
    idle.show();
    EXPECT_TRUE(idle.close());
    EXPECT_EQ(seams.dialogs.shown.size(), questions);
}

// The wait ends in a close that something else refuses (an edit the user
// keeps): the window stays and makes pictures again: the requests queued
// before the close and the one made during the wait, each once.
TEST_F(ImageWork, AWindowKeptAfterTheWaitMakesPicturesAgain) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C1"});
    missing_pictures(folder);
    Received got(*w);
    w->show();
    w->show_step(6);
    auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
    ASSERT_TRUE(page);
    const auto cfg = usable_config(service.base_url());
    Json first = portrait_task(folder, "C1", cfg), second = portrait_task(folder, "C2", cfg),
         behind = portrait_task(folder, "C3", cfg);
    first["item"]["prompt"] = "角色C1 短发";
    second["item"]["prompt"] = "角色C2 长发";
    behind["item"]["prompt"] = "角色C3 胡子";
    ASSERT_TRUE(w->_enqueue_regen(first));
    ASSERT_TRUE(w->_enqueue_regen(behind));
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C1") > 0; }, 10000));
    seams.dialogs.confirm_answers = {true};
    ASSERT_FALSE(w->close());

    // Meanwhile an edit is typed that cannot be written: a folder stands where the board was.
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    stdfs::remove(board);
    desktop_fixtures::write(board / "keep.txt", "x");
    page->viewer()->setPlainText(page->viewer()->toPlainText() + "\n");
    // A request made during the wait is not started while the window means to close.
    ASSERT_TRUE(w->_enqueue_regen(second));
    latch.release("角色C1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seams.dialogs.messages("discard").isEmpty(); }, 15000));
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(ci::character_image_path(folder, "C1"));
    EXPECT_NE(w->column.run_status_label->text(), "等生成中的图片保存后关闭窗口；再点关闭可立即关闭");
    ASSERT_TRUE(saw_in(got, "ok C2"));
    ASSERT_TRUE(saw_in(got, "ok C3"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.runs > 0; }, 15000));
    EXPECT_TRUE(w->_regen_queued_counts.empty());
    for (const auto& tag : {"角色C1", "角色C2", "角色C3"}) EXPECT_EQ(latch.count(tag), 1) << tag;
    EXPECT_EQ(service.generations(), 3u);
}

// Replacing the window (本窗打开, 新建项目, an import) closes it: while its
// pictures are being made that is asked before anything new is opened or
// written. "取消" leaves everything as it was; the confirm opens the new
// window, and this one goes once its picture in flight is saved.
TEST_F(ImageWork, ReplacingTheWindowDuringPicturesAsksBeforeOpeningAnything) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C1"});
    Gateway gateway(service);
    missing_pictures(folder);
    const stdfs::path other = desktop_fixtures::storyboard_project("image_work_other");
    const stdfs::path novel = app::runtime_paths::WRITABLE_ROOT() / "novel" / "雾港.txt";
    desktop_fixtures::write(novel, test_support::fixture_novel());
    const auto projects = [] {
        return std::distance(stdfs::directory_iterator(app::runtime_paths::PROJECTS_DIR()), stdfs::directory_iterator{});
    };
    w->show();
    w->_generate_all_character_images();
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C1") > 0; }, 10000));

    // (way, answers before the pictures question)
    const std::vector<std::tuple<const char*, std::deque<bool>, std::function<void()>>> ways = {
        {"本窗打开", {}, [&] { w->_open_project_here(q(other.string())); }},
        {"新建项目", {true}, [&] { w->_new_project(); }},
        {"导入小说", {}, [&] { w->_import_novels({q(novel.string())}); }},
    };
    const auto windows = desktop::_windows().size();
    const auto folders = projects();
    for (const auto& [way, before, go] : ways) {
        SCOPED_TRACE(way);
        seams.dialogs.confirm_answers = before;
        seams.dialogs.confirm_answers.push_back(false);
        const auto shown = seams.dialogs.shown.size();
        go();
        QTest::qWait(0);
        ASSERT_EQ(seams.dialogs.shown.size(), shown + before.size() + 1);
        EXPECT_EQ(seams.dialogs.shown.back().title, "关闭窗口");
        EXPECT_FALSE(w->_replacement);
        EXPECT_EQ(desktop::_windows().size(), windows);
        EXPECT_EQ(projects(), folders);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->_asset_image_pending, "batch:characters");
    }

    // Confirmed: the project opens here at once, this window waits for its picture and then goes.
    seams.dialogs.confirm_answers = {true};
    w->_open_project_here(q(other.string()));
    ASSERT_TRUE(w->_replacement);
    EXPECT_EQ(w->_replacement->state["folder"], other.string());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(seams.dialogs.messages("confirm").size(), 5);  // asked once, not again by the close
    latch.release("角色C1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 15000));
    EXPECT_TRUE(ci::character_image_path(folder, "C1"));
    EXPECT_EQ(service.generations(), 1u);
    w->_replacement->close();
}

// "放弃修改并关闭" gives the edit up only with a close that goes ahead: a
// "取消" to the question about the pictures keeps the window and the typed
// text; a confirm gives it up, and the window goes once the picture is saved.
TEST_F(ImageWork, AnEditGivenUpForACloseStaysWhenTheCloseIsCalledOff) {
    test_support::FakeImageService service;
    ServiceLatch latch(service, PICTURE_TAGS, {"角色C1"});
    missing_pictures(folder);
    Received got(*w);
    w->show();
    w->show_step(6);
    auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
    ASSERT_TRUE(page);
    Json first = portrait_task(folder, "C1", usable_config(service.base_url()));
    first["item"]["prompt"] = "角色C1 短发";
    ASSERT_TRUE(w->_enqueue_regen(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return latch.count("角色C1") > 0; }, 10000));
    // An edit that cannot be written: a folder stands where the board was.
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    stdfs::remove(board);
    desktop_fixtures::write(board / "keep.txt", "x");
    const QString typed = page->viewer()->toPlainText() + "\n新的一行";
    page->viewer()->setPlainText(typed);

    seams.dialogs.discard_answers = {true};
    seams.dialogs.confirm_answers = {false};
    EXPECT_FALSE(w->close());
    EXPECT_EQ(seams.dialogs.messages("discard").size(), 1);
    EXPECT_EQ(seams.dialogs.shown.back().title, "关闭窗口");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(page->viewer()->toPlainText(), typed);

    seams.dialogs.discard_answers = {true};
    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    EXPECT_NE(page->viewer()->toPlainText(), typed);
    latch.release("角色C1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 15000));
    EXPECT_EQ(seams.dialogs.messages("discard").size(), 2);  // not asked again on the way out
    EXPECT_TRUE(ci::character_image_path(folder, "C1"));
}

TEST(BatchSummary, CountsAndTheFirstTwoFailures) {
    EXPECT_EQ(MainWindow::_batch_summary({{"finished", 5}, {"failures", Json::array()}}, 5), "已生成 5/5 张");
    EXPECT_EQ(MainWindow::_batch_summary({{"finished", 3}, {"failures", {"A：x", "B：y", "C：z"}}}, 5),
              "已生成 3/5 张；失败：A：x；B：y");
}

TEST_F(ImageWork, SlotsRestoreCardsAndSpeakOnlyOutsideBatchAndQueue) {
    auto* still_button = new QPushButton("生成中");
    auto* photo = new desktop::ClickableImageLabel;
    photo->set_image("", "码头");
    auto* portrait_button = new QPushButton("生成中");
    auto* portrait = new desktop::ClickableImageLabel;
    std::unique_ptr<QWidget> page(new QWidget);
    for (QWidget* c : std::initializer_list<QWidget*>{still_button, photo, portrait_button, portrait}) c->setParent(page.get());
    w->_asset_image_widgets["locations:L1"] = {still_button, photo, nullptr};
    w->_image_buttons["a:b"] = portrait_button;
    w->_character_image_widgets["a:b"] = {portrait_button, portrait, nullptr, {{"name", "林舟"}}, nullptr, nullptr};

    // States: a character key whose id holds ":" finds the whole rest.
    w->_regen_task_state("characters:a:b", "queued");
    EXPECT_EQ(portrait_button->text(), "排队中");
    EXPECT_FALSE(portrait_button->isEnabled());
    w->_regen_task_state("characters:a:b", "running");
    EXPECT_EQ(portrait_button->text(), "生成中");
    EXPECT_EQ(w->_image_pending, "a:b");
    w->_regen_task_state("locations:L1", "running");
    EXPECT_EQ(w->_asset_image_pending, "locations:L1");

    // A queued still that fails: button back, error as tooltip, nothing said.
    w->_regen_queued_counts["locations:L1"] = 2;
    const QString long_error(450, QChar(0x9519));
    w->_asset_image_done(false, "locations:L1", long_error);
    EXPECT_TRUE(still_button->isEnabled());
    EXPECT_EQ(still_button->text(), "重生");
    EXPECT_EQ(still_button->toolTip(), long_error.left(400));
    EXPECT_EQ(w->_regen_queued_counts["locations:L1"], 1);
    EXPECT_FALSE(w->_asset_image_pending);
    EXPECT_NE(w->column.run_status_label->text(), long_error.left(80));
    // The same failure outside the queue goes to the status line.
    w->_regen_queued_counts.clear();
    w->_asset_image_done(false, "locations:L1", long_error);
    EXPECT_EQ(w->column.run_status_label->text(), long_error.left(80));
    EXPECT_EQ(w->column.run_status_label->toolTip(), long_error);
    // Both cuts count characters: a character outside the BMP at the cut stays whole.
    const QString astral = QString::fromUtf8("\U00020000");
    const QString wide = QString(79, QChar(0x9519)) + astral + QString(321, QChar(0x9519)) + astral + "尾";
    w->_asset_image_done(false, "locations:L1", wide);
    EXPECT_EQ(w->column.run_status_label->text(), QString(79, QChar(0x9519)) + astral);
    EXPECT_EQ(still_button->toolTip(), QString(79, QChar(0x9519)) + astral + QString(320, QChar(0x9519)));

    // A portrait result outside batch and queue: picture with the name, then the notice.
    const stdfs::path png = folder / "upload.png";
    write_png(png);
    w->_character_image_done(true, "a:b", q(png.string()));
    EXPECT_EQ(portrait_button->text(), "重生");
    EXPECT_FALSE(w->_image_pending);
    // The picture goes on once the thumbnail worker has read it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !portrait->pixmap().isNull(); }, 10000));
    EXPECT_EQ(portrait->_caption, "林舟");
    EXPECT_EQ(portrait->_image_path, q(png.string()));
    EXPECT_EQ(portrait->height(), portrait->pixmap().height());
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "角色参考图已更新");
    EXPECT_EQ(seams.dialogs.shown.back().message, q(png.string()));
    w->_character_image_done(false, "a:b", "坏了");
    EXPECT_EQ(portrait_button->text(), "重试");

    // Run reports.
    const auto notices = seams.dialogs.messages("notice").size();
    w->_regen_queue_finished(1, 0);
    EXPECT_EQ(seams.dialogs.messages("notice").size(), notices);
    w->_regen_queue_finished(3, 0);
    EXPECT_EQ(seams.dialogs.messages("notice").back(), "已生成 3 张");
    w->_regen_queued_counts["locations:L1"] = 1;
    w->_asset_image_done(false, "locations:L1", long_error);
    w->_regen_queue_finished(2, 1);
    // The queued failure is named with its card, as a batch names its failures.
    EXPECT_TRUE(w->column.run_status_label->toolTip().startsWith("已生成 2 张，失败 1 张：码头：" + long_error.left(10)));
    w->_regen_queue_finished(2, 1);  // the causes went with the run they belong to
    EXPECT_EQ(w->column.run_status_label->text(), "已生成 2 张，失败 1 张");
    EXPECT_EQ(w->column.run_status_label->objectName(), "bad");

    // A page deleted since: its results change no widget and raise nothing.
    page.reset();
    w->_regen_task_state("locations:L1", "queued");
    w->_asset_image_done(true, "locations:L1", q(png.string()));
}

void write_user_image(const std::string& provider) {
    app::user_config::save(Json{{"image", {{"provider", provider}}}}, desktop::CONFIG());
}

// A provider's key in the local key file, taken away again at the end. A test
// whose window already runs threads gives a key this way, never by setenv: a
// thread Qt starts reads the environment, and a variable added meanwhile may
// move the environment and free it under that read.
struct LocalKey {
    stdfs::path file;
    LocalKey(const std::string& provider, const std::string& value) {
        for (const auto& [id, source] : app::credential_store::PROVIDER_FILES())
            if (id == provider) file = app::credential_store::LOCAL_CREDENTIALS() / source.file;
        app::credential_store::save_local_key(provider, value);
    }
    ~LocalKey() {
        std::error_code ec;
        stdfs::remove(file, ec);
    }
};

TEST_F(ImageWork, RequestsRefuseQuietlyDuringABatchAndExplainContentReasons) {
    LatchedEngine fake;
    ::unsetenv("ARK_API_KEY");
    write_user_image("ark");
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", {{{"id", 3}, {"name", "林舟"}, {"prompt", "短发"}}, {{"id", "C4"}}}},
                                  {"props", {{{"id", "P2"}, {"name", "欠条"}, {"visible_text", {{"lines", {"今借到"}}}}},
                                             {{"id", "P3"}, {"name", "怀表"}, {"prompt", "黄铜"}}}}});
    w->_asset_image_pending = "batch:props";
    w->_regenerate_character_image("3");
    w->_regenerate_asset_image("props", "P3");
    w->_generate_all_character_images();
    EXPECT_TRUE(seams.dialogs.shown.empty());
    w->_asset_image_pending.reset();

    w->_regenerate_character_image("C9");
    EXPECT_EQ(seams.dialogs.shown.back().message, "未找到此人物资产");
    w->_regenerate_asset_image("locations", "L1");
    EXPECT_EQ(seams.dialogs.shown.back().message, "没有可用的场景或道具资产");
    w->_regenerate_asset_image("props", "P9");
    EXPECT_EQ(seams.dialogs.shown.back().message, "未找到此资产");
    // Cancelled: nothing queued, nothing said.
    const auto shown = seams.dialogs.shown.size();
    w->_regenerate_character_image("3");
    EXPECT_EQ(seams.dialogs.shown.size(), shown + 1);
    EXPECT_EQ(seams.dialogs.shown.back().kind, "image_regeneration");
    // Confirmed without a model: told after the dialog; nothing queued.
    seams.dialogs.regeneration_answers.push_back(std::pair{Json{{"id", 3}, {"prompt", "短发"}}, QString()});
    w->_regenerate_character_image("3");
    EXPECT_EQ(seams.dialogs.shown.back().title, "图片模型未配置");
    EXPECT_TRUE(w->_regen_queued_counts.empty());
    // A typeset paper prop without an addition needs no model.
    seams.dialogs.regeneration_answers.push_back(std::pair{Json{{"id", "P2"}, {"name", "欠条"},
                                                                {"visible_text", {{"lines", {"今借到"}}}}},
                                                           QString()});
    w->_regenerate_asset_image("props", "P2");
    EXPECT_EQ(w->_regen_queued_counts["props:P2"], 1);
    // With a model, a numeric id is found by its text and queued under "characters:3".
    // The queue's thread has started by now: the key comes from its file.
    {
        const LocalKey key("ark", "sk-ark-1");
        seams.dialogs.regeneration_answers.push_back(
            std::pair{Json{{"id", 3}, {"name", "林舟"}, {"prompt", "短发"}}, QString("雨夜")});
        w->_regenerate_character_image("3");
        EXPECT_EQ(w->_regen_queued_counts["characters:3"], 1);
    }
    // The queue's running item holds the busy marker, which refuses a batch
    // quietly: the batch starters below are asked once the queue has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_regen_queued_counts.empty() && !w->_asset_image_pending; }, 30000));
    // Batch starters: nothing pending is said before the model is checked.
    ai::update_record(folder, "props", "P3", {{"status", "completed"}});
    w->_generate_all_asset_images("locations");
    EXPECT_EQ(seams.dialogs.shown.back().title, "无需生成");
    EXPECT_EQ(seams.dialogs.shown.back().message, "本类目图片已全部生成；如需重做请点击单张卡片上的按钮。");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->_regen_queued_counts.empty(); }, 5000));
}

// Every step-5 button that the busy markers refuse stands disabled while they
// stand, its tooltip saying what runs, also on a page built meanwhile; the
// requests the queue lets through beside it, and the uploads, stay usable.
TEST_F(ImageWork, ButtonsTheMarkersRefuseStandDisabledAndSayWhatRuns) {
    LatchedEngine fake;
    write_user_image("ark");
    ::setenv("ARK_API_KEY", "sk-ark-1", 1);
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", {{{"id", "C1"}, {"name", "林舟"}, {"prompt", "短发"}},
                                                  {{"id", "C2"}, {"name", "苏晚"}, {"prompt", "长发"}}}},
                                  {"locations", {{{"id", "L1"}, {"name", "码头"}}, {{"id", "L2"}, {"name", "灯塔"}}}},
                                  {"props", {{{"id", "P1"}, {"name", "怀表"}}, {{"id", "P2"}, {"name", "铜镜"}}}}});
    Received got(*w);
    std::unique_ptr<QWidget> page;
    const auto build_page = [&] {
        page.reset(w->_review_center(5));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->_asset_image_widgets.count("props:P2") > 0; }, 5000));
    };
    // Each control with the tooltip it must show held, or empty for a usable one.
    // `making`: the card whose picture is being made (still key or character id), whose upload waits for it.
    const auto expect_controls = [&](const std::string& when, const QString& stills, const QString& portraits,
                                     const QString& cards, const std::string& making = "") {
        const auto look_upload = [&](::QPushButton* upload, bool held, const std::string& name) {
            ASSERT_TRUE(upload) << when << " " << name;
            EXPECT_EQ(upload->isEnabled(), !held) << when << " " << name;
            EXPECT_EQ(upload->toolTip(), held ? "这张图片正在生成，生成完成后可上传" : "") << when << " " << name;
        };
        const auto look = [&](::QPushButton* button, const QString& tip, const std::string& name) {
            ASSERT_TRUE(button) << when << " " << name;
            if (!tip.isEmpty()) {
                EXPECT_FALSE(button->isEnabled()) << when << " " << name;
                EXPECT_EQ(button->toolTip(), tip) << when << " " << name;
            } else {
                // A card whose own picture is being made keeps its busy face.
                const bool own = button->text() == "生成中" || button->text() == "排队中";
                EXPECT_EQ(button->isEnabled(), !own) << when << " " << name;
                EXPECT_EQ(button->toolTip(), "") << when << " " << name;
            }
        };
        look(w->_asset_image_batch_buttons["locations"], stills, "locations");
        look(w->_asset_image_batch_buttons["props"], stills, "props");
        look(w->_character_batch_button, portraits, "characters");
        for (const auto& [key, card] : w->_asset_image_widgets) {
            look(card.button, cards, key);
            look_upload(card.upload, key == making, key);
        }
        for (const auto& [cid, card] : w->_character_image_widgets) {
            look(card.button, cards, cid);
            look_upload(card.upload, cid == making, cid);
        }
    };
    build_page();
    expect_controls("before", "", "", "");

    struct Case {
        std::string marker;
        std::function<void()> start;
        std::string held;
        std::string end;  // the event that ends it
        QString stills, portraits, cards;
    };
    const QString single_still = "正在重生一张场景或道具图片，完成后可用";
    const std::vector<Case> cases = {
        {"batch:characters", [&] { w->_generate_all_character_images(); }, "C1", "batch characters ok 已生成 2/2 张",
         "角色定妆图正在全部生成，完成后可用", "角色定妆图正在全部生成，完成后可用", "角色定妆图正在全部生成，完成后可用"},
        {"batch:locations", [&] { w->_generate_all_asset_images("locations"); }, "L1", "batch locations ok 已生成 2/2 张",
         "场景地点图片正在全部生成，完成后可用", "场景地点图片正在全部生成，完成后可用", "场景地点图片正在全部生成，完成后可用"},
        {"batch:props", [&] { w->_generate_all_asset_images("props"); }, "P1", "batch props ok 已生成 2/2 张",
         "关键道具图片正在全部生成，完成后可用", "关键道具图片正在全部生成，完成后可用", "关键道具图片正在全部生成，完成后可用"},
        {"locations:L2", [&] { w->_enqueue_regen(still_task(folder, "locations", "L2")); }, "L2", "run 1/0",
         single_still, single_still, ""},
        {"portrait C2", [&] { w->_enqueue_regen(portrait_task(folder, "C2")); }, "C2", "run 1/0",
         "", "正在重生一张角色定妆图，完成后可用", ""},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(fake.m);
            fake.held.insert(c.held);
        }
        got.events.clear();
        c.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->_asset_image_pending == c.marker || w->_image_pending == "C2"; }, 5000))
            << c.marker;
        const std::string making = c.held.starts_with("L") ? "locations:" + c.held
                                   : c.held.starts_with("P") ? "props:" + c.held
                                                             : c.held;
        expect_controls(c.marker + " during", c.stills, c.portraits, c.cards, making);
        build_page();
        expect_controls(c.marker + " rebuilt", c.stills, c.portraits, c.cards, making);
        fake.release(c.held);
        ASSERT_TRUE(saw_in(got, c.end)) << c.marker;
        expect_controls(c.marker + " after", "", "", "");
        EXPECT_EQ(w->_character_batch_button->text(), "全部生成");
    }
    ::unsetenv("ARK_API_KEY");
}

// A portrait that fails in a batch keeps its cause as its tooltip once the
// batch lets go of its buttons.
TEST_F(ImageWork, APortraitFailedInABatchKeepsItsCauseOnItsCard) {
    LatchedEngine fake;
    fake.failing.insert("C1");
    write_user_image("ark");
    ::setenv("ARK_API_KEY", "sk-ark-1", 1);
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", {{{"id", "C1"}, {"name", "林舟"}, {"prompt", "短发"}},
                                                  {{"id", "C2"}, {"name", "苏晚"}, {"prompt", "长发"}}}}});
    Received got(*w);
    std::unique_ptr<QWidget> page(w->_review_center(5));
    w->_generate_all_character_images();
    ASSERT_TRUE(saw_in(got, "batch characters failed 已生成 1/2 张；失败：林舟：渲染失败：C1"));
    ::QPushButton* failed = w->_image_buttons["C1"];
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->isEnabled());
    EXPECT_EQ(failed->toolTip(), "渲染失败：C1");
    EXPECT_EQ(w->_image_buttons["C2"]->toolTip(), "");
    ::unsetenv("ARK_API_KEY");
}

TEST_F(ImageWork, AnEmptyCardIdPreselectsNoCharacter) {
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", {{{"name", "无名"}, {"prompt", "短发"}},
                                                  {{"id", ""}, {"name", "空号"}, {"prompt", "长发"}},
                                                  {{"id", "C2"}, {"name", "阿青"}, {"prompt", "辫子"}},
                                                  {{"id", "C4"}, {"name", "无图"}}}}});
    w->_regenerate_character_image("");
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown.back().kind, "image_regeneration");
    EXPECT_EQ(seams.dialogs.shown.back().title, "");      // nothing preselected
    EXPECT_EQ(seams.dialogs.shown.back().message, "3");   // every character with a prompt offered
}

}  // namespace

namespace {

TEST_F(ImageWork, StillUploadsMatchFileNamesAndLockTheLastCopy) {
    desktop_fixtures::write_json(ai::index_path(folder),
                                 Json::array({{{"kind", "locations"}, {"id", "loc_001"}, {"name", "码头"}, {"status", "pending"}},
                                              {{"kind", "locations"}, {"id", "L2"}, {"name", "旧仓库"}, {"status", "pending"}}}));
    const stdfs::path src = folder / "uploads";
    QStringList files;
    for (const char* name : {"LOC-001.PNG", "loc_001.jpg", "Loc 001.webp", "旧仓库(1).png", "a1.png", "a2.png",
                             "a3.png", "a4.png", "a5.png", "a6.png"}) {
        write_png(src / name);
        files << q((src / name).string());
    }
    std::vector<std::string> finished;
    QObject::connect(w.get(), &MainWindow::assetImageFinished, w.get(),
                     [&](bool ok, const QString& k, const QString&) { if (ok) finished.push_back(k.toStdString()); });
    seams.dialogs.file_answers.push_back(files);
    w->_upload_asset_images("locations");
    EXPECT_EQ(finished, (std::vector<std::string>(3, "locations:loc_001")));
    EXPECT_EQ(seams.dialogs.shown.back().title, "上传完成");
    EXPECT_EQ(seams.dialogs.shown.back().message,
              "已锁定 3 张参考图，后续生成会使用这些图片；未匹配/失败：旧仓库(1).png、a1.png、a2.png、a3.png、a4.png");
    const auto record = ai::find_record(folder, "locations", "loc_001");
    EXPECT_EQ((*record)["status"], "completed");
    EXPECT_EQ((*record)["source"], "upload");
    EXPECT_EQ((*record)["source_name"], "Loc 001.webp");
    EXPECT_EQ(stdfs::path((*record)["path"].get<std::string>()).extension(), ".webp");

    // One file for one card: an unsupported type is reported in the summary.
    write_png(src / "x.gif");
    seams.dialogs.file_answers.push_back({q((src / "x.gif").string())});
    w->_upload_asset_images("locations", "L2");
    EXPECT_EQ(seams.dialogs.shown.back().message,
              "已锁定 0 张参考图，后续生成会使用这些图片；未匹配/失败：旧仓库：不支持的图片格式：.gif");
    w->_upload_asset_images("props", "P1");
    EXPECT_EQ(seams.dialogs.shown.back().message, "当前项目没有可用的类目资产");
}

TEST_F(ImageWork, PortraitUploadKeepsTheEarlierPromptAndMovesTheRecordLast) {
    desktop_fixtures::write_json(folder / "04_assets.json", {{"characters", {{{"id", "C1"}, {"name", "林舟"}}, {{"id", "C2"}}}}});
    desktop_fixtures::write_json(ci::index_path(folder),
                                 Json::array({{{"id", "C1"}, {"status", "completed"}, {"prompt", "旧提示词"}},
                                              {{"id", "C2"}, {"status", "completed"}}}));
    write_png(folder / "in" / "face.png");
    seams.dialogs.file_answers.push_back({q((folder / "in" / "face.png").string())});
    w->_upload_character_image("C1");
    const auto records = ci::load_character_records(folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["id"], "C1");
    EXPECT_EQ(records[1]["prompt"], "旧提示词");
    EXPECT_EQ(records[1]["source"], "upload");
    EXPECT_EQ(seams.dialogs.shown.back().title, "角色参考图已更新");
    EXPECT_EQ(seams.dialogs.shown.back().message.toStdString(), records[1]["path"].get<std::string>());
    // The batch form matches names and ids and counts what it locked.
    write_png(folder / "in" / "c-2.png");
    write_png(folder / "in" / "nobody.png");
    seams.dialogs.file_answers.push_back({q((folder / "in" / "c-2.png").string()), q((folder / "in" / "nobody.png").string())});
    w->_upload_character_images();
    EXPECT_EQ(seams.dialogs.shown.back().message, "已锁定 1 张角色参考图；未匹配/失败：nobody.png");
}

TEST_F(ImageWork, VoiceUploadConvertsWithFfmpegAndEnablesThePlayButton) {
    desktop_fixtures::write_json(folder / "04_assets.json", {{"characters", {{{"id", "C1"}, {"name", "林舟"}}}}});
    const stdfs::path mp3 = folder / "in" / "voice.mp3";
    stdfs::create_directories(mp3.parent_path());
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.4 " + mp3.string()).c_str()), 0);
    QPushButton play("播放音频");
    play.setEnabled(false);
    w->_character_image_widgets["C1"] = {nullptr, nullptr, nullptr, Json::object(), nullptr, &play};

    w->_play_character_voice("C1");
    EXPECT_EQ(seams.dialogs.shown.back().message, "该角色尚未绑定语音，请先点「上传语音」。");
    seams.dialogs.file_answers.push_back({q(mp3.string())});
    w->_upload_character_voice("C1");
    EXPECT_EQ(seams.dialogs.shown.end()[-2].title, "上传「林舟」的角色语音");
    EXPECT_EQ(seams.dialogs.shown.end()[-2].message, "voiceRefs");
    EXPECT_EQ(seams.dialogs.shown.back().title, "语音已绑定");
    EXPECT_EQ(seams.dialogs.shown.back().message, "已为「林舟」绑定音色参考；生成视频时会自动锁定该角色的声音。");
    EXPECT_TRUE(play.isEnabled());
    EXPECT_EQ(play.toolTip(), "播放已绑定的角色语音");
    const stdfs::path wav = folder / "04_voice_refs" / "C1.wav";
    std::string head(36, '\0');
    std::ifstream(wav, std::ios::binary).read(head.data(), 36);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(head[22]), 1u);                                   // mono
    EXPECT_EQ(static_cast<unsigned char>(head[24]) | (static_cast<unsigned char>(head[25]) << 8), 16000);
    w->_play_character_voice("C1");
    ASSERT_EQ(seams.opener.opened.size(), 1);
    EXPECT_EQ(seams.opener.opened[0].toStdString(), stdfs::canonical(wav).string());
    // The bound file itself as the source leaves it intact.
    const auto size = stdfs::file_size(wav);
    seams.dialogs.file_answers.push_back({q(wav.string())});
    w->_upload_character_voice("C1");
    EXPECT_EQ(stdfs::file_size(wav), size);
    // A file that is no audio is refused with the store's text.
    desktop_fixtures::write(folder / "in" / "notes.txt", "x");
    seams.dialogs.file_answers.push_back({q((folder / "in" / "notes.txt").string())});
    w->_upload_character_voice("C1");
    EXPECT_EQ(seams.dialogs.shown.back().title, "上传失败");
    EXPECT_EQ(seams.dialogs.shown.back().message, "不支持的音频格式：.txt");
    // An id with separators never leaves the voice folder.
    seams.dialogs.file_answers.push_back({q(mp3.string())});
    w->_upload_character_voice("../C9");
    EXPECT_FALSE(stdfs::exists(folder / "C9.wav"));
    // No project: told before any dialog.
    w->state["folder"] = "";
    w->_upload_character_voice("C1");
    EXPECT_EQ(seams.dialogs.shown.back().message, "请先创建或打开一个工程");
}

// Each broken upload is refused in plain words naming the file and why; the
// good portrait, still and voice stay with their records.
TEST_F(ImageWork, BrokenUploadsAreRefusedAndTheGoodPicturesAndVoiceStay) {
    desktop_fixtures::write_json(folder / "04_assets.json",
                                 {{"characters", {{{"id", "C_ZK"}, {"name", "周凯"}, {"prompt", "寸头"}}}}});
    desktop_fixtures::write_json(ai::index_path(folder),
                                 Json::array({{{"kind", "locations"}, {"id", "L1"}, {"name", "码头"}, {"status", "pending"}}}));
    const stdfs::path in = folder / "in";
    write_png(in / "good.png");
    test_support::write_sound(in / "good.wav", "wav");
    for (const auto& [file, upload] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"good.png", [&] { w->_upload_character_image("C_ZK"); }},
             {"good.png", [&] { w->_upload_asset_images("locations", "L1"); }},
             {"good.wav", [&] { w->_upload_character_voice("C_ZK"); }}}) {
        seams.dialogs.file_answers.push_back({q((in / file).string())});
        upload();
    }
    ASSERT_EQ(seams.dialogs.shown.back().title, "语音已绑定");
    const stdfs::path portrait = ci::image_folder(folder) / "C_ZK.png";
    const stdfs::path still = ai::image_folder(folder) / "locations_L1.png";
    const stdfs::path voice = folder / "04_voice_refs" / "C_ZK.wav";
    const auto kept = [&] {
        return std::vector<std::string>{test_support::read_file(portrait), test_support::read_file(still),
                                        test_support::read_file(voice), test_support::read_file(ci::index_path(folder)),
                                        test_support::read_file(ai::index_path(folder))};
    };
    const auto before = kept();

    const std::vector<std::tuple<std::string, std::string, std::string>> pictures = {
        {"empty.png", "", "文件是空的"},
        {"notes.png", "这不是图片，是一段文字。", "内容不是 PNG、JPEG 或 WebP 图片"},
        {"cut.png", test_support::cut_in_half(test_support::png_bytes(300, 300)), "图片数据不完整或已损坏"},
        {"notes.webp", "这不是图片，是一段文字。", "内容不是 PNG、JPEG 或 WebP 图片"},
        {"huge.png", test_support::huge_canvas_png(), "图片为 30000×30000 像素，超过图片与视频服务可接受的每边 6000 像素"},
    };
    for (const auto& [name, bytes, cause] : pictures) {
        SCOPED_TRACE(name);
        desktop_fixtures::write(in / name, bytes);
        const QString refusal = q("图片「" + name + "」无法使用：" + cause);
        seams.dialogs.file_answers.push_back({q((in / name).string())});
        w->_upload_character_image("C_ZK");
        EXPECT_EQ(seams.dialogs.shown.back().title, "上传失败");
        EXPECT_EQ(seams.dialogs.shown.back().message, refusal);
        seams.dialogs.file_answers.push_back({q((in / name).string())});
        w->_upload_asset_images("locations", "L1");
        EXPECT_EQ(seams.dialogs.shown.back().message,
                  "已锁定 0 张参考图，后续生成会使用这些图片；未匹配/失败：码头：" + refusal);
        EXPECT_EQ(kept(), before);
    }
    desktop_fixtures::write(in / "empty.wav", "");
    desktop_fixtures::write(in / "notes.wav", "这不是声音，是一段文字。");
    for (const auto& [name, cause] : std::vector<std::pair<std::string, std::string>>{
             {"empty.wav", "文件是空的"}, {"notes.wav", "读不出其中的声音（不是可识别的音频，或时长为 0）"}}) {
        seams.dialogs.file_answers.push_back({q((in / name).string())});
        w->_upload_character_voice("C_ZK");
        EXPECT_EQ(seams.dialogs.shown.back().title, "上传失败");
        EXPECT_EQ(seams.dialogs.shown.back().message, q("音频「" + name + "」无法使用：" + cause));
        EXPECT_EQ(kept(), before);
    }
}

}  // namespace

namespace {

Json library_of(int locations, int props) {
    Json lib = {{"characters", Json::array()}, {"locations", Json::array()}, {"props", Json::array()}};
    for (int i = 1; i <= locations; ++i) lib["locations"].push_back({{"id", "L" + std::to_string(i)}, {"name", "场景" + std::to_string(i)}, {"prompt", "石阶"}});
    for (int i = 1; i <= props; ++i) lib["props"].push_back({{"id", "P" + std::to_string(i)}, {"prompt", "黄铜"}});
    return lib;
}

std::vector<int> row_sizes(desktop::CardRows* grid) {
    std::vector<int> rows;
    for (int i = 0; i < grid->count(); ++i) {
        const auto [row, column] = grid->cell(i);
        if (row >= int(rows.size())) rows.resize(row + 1);
        ++rows[row];
    }
    return rows;
}

TEST_F(ImageWork, StillSectionsLayCardsInRowsOfThreeAndRegisterThem) {
    QWidget body;
    auto* content = new QVBoxLayout(&body);
    w->_asset_image_center(content, folder, library_of(2, 7));
    std::vector<desktop::CardRows*> grids;
    QStringList titles;
    for (int i = 0; i < content->count(); ++i) {
        if (auto* g = qobject_cast<desktop::CardRows*>(content->itemAt(i)->layout())) grids.push_back(g);
        if (auto* row = qobject_cast<QHBoxLayout*>(content->itemAt(i)->layout()))
            titles << qobject_cast<QLabel*>(row->itemAt(0)->widget())->text();
    }
    EXPECT_EQ(titles, (QStringList{"场景地点", "关键道具"}));
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(row_sizes(grids[0]), (std::vector<int>{2}));
    EXPECT_EQ(row_sizes(grids[1]), (std::vector<int>{3, 3, 1}));
    EXPECT_EQ(w->_asset_image_widgets.size(), 9u);
    ASSERT_TRUE(w->_asset_image_widgets.contains("props:P7"));
    const auto& card = w->_asset_image_widgets["props:P7"];
    EXPECT_EQ(card.button->text(), "重生");
    EXPECT_EQ(card.photo->text(), "未生成 · 可上传");
    EXPECT_EQ(card.photo->height(), 96);
    EXPECT_TRUE(card.photo->toolTip().isEmpty());
    // A card without a name shows its id.
    EXPECT_EQ(card.photo->_caption, "P7");
    EXPECT_EQ(w->_asset_image_batch_buttons.size(), 2u);

    // Props only: one section, one batch button.
    QWidget other;
    w->_asset_image_center(new QVBoxLayout(&other), folder, library_of(0, 1));
    EXPECT_EQ(w->_asset_image_batch_buttons.size(), 1u);
    EXPECT_TRUE(w->_asset_image_batch_buttons.contains("props"));
}

// A still whose file is no picture shows "未生成 · 可上传" once the worker has
// tried it, instead of "loading" for ever.
TEST_F(ImageWork, AStillFileThatIsNoPictureShowsNoneInsteadOfLoading) {
    desktop_fixtures::write_json(folder / "04_assets.json", library_of(1, 0));
    const stdfs::path bad = ai::image_folder(folder) / "L1_bad.png";
    desktop_fixtures::write(bad, "not a picture");
    ai::update_record(folder, "locations", "L1", {{"status", "completed"}, {"path", bad.string()}});
    w->_pending_thumbs.clear();
    QWidget body;
    w->_asset_image_center(new QVBoxLayout(&body), folder, *desktop::asset_page::read_library(folder));
    QPointer<desktop::ClickableImageLabel> photo = w->_asset_image_widgets["locations:L1"].photo.data();
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->text(), "缩略图加载中…");
    w->_process_pending_thumbs();
    EXPECT_TRUE(QTest::qWaitFor([&] { return photo->text() == "未生成 · 可上传"; }, 10000));
    EXPECT_EQ(photo->height(), 96);
}

TEST_F(ImageWork, ThumbnailsFillInCardOrderFromTheWorkerAndAnUnreadableLibraryKeepsTheMarks) {
    desktop_fixtures::write_json(folder / "04_assets.json", library_of(5, 0));
    for (int i = 1; i <= 5; ++i) {
        const stdfs::path png = ai::image_folder(folder) / ("L" + std::to_string(i) + "_" + std::to_string(std::rand()) + ".png");
        write_png(png, 40 + i, 80);
        ai::update_record(folder, "locations", "L" + std::to_string(i), {{"status", "completed"}, {"path", png.string()}});
    }
    w->_pending_thumbs.clear();
    QWidget body;
    w->_asset_image_center(new QVBoxLayout(&body), folder, *desktop::asset_page::read_library(folder));
    ASSERT_EQ(w->_pending_thumbs.size(), 5u);
    auto* first = w->_asset_image_widgets["locations:L1"].photo.data();
    EXPECT_EQ(first->text(), "缩略图加载中…");
    EXPECT_FALSE(first->_image_path.isEmpty());  // clickable at once
    // A filled card drops its "muted" mark: the order of those changes is the order of filling.
    QStringList filled;
    for (int i = 1; i <= 5; ++i) {
        const QString id = "L" + QString::number(i);
        QObject::connect(w->_asset_image_widgets["locations:" + id.toStdString()].photo.data(), &QObject::objectNameChanged,
                         &body, [&filled, id] { filled << id; });
    }
    // Handed to the worker: nothing is decoded on the GUI thread in the call.
    w->_process_pending_thumbs();
    EXPECT_TRUE(w->_pending_thumbs.empty());
    EXPECT_EQ(first->text(), "缩略图加载中…");
    EXPECT_TRUE(first->pixmap().isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return filled.size() == 5; }, 10000));
    EXPECT_EQ(filled, (QStringList{"L1", "L2", "L3", "L4", "L5"}));
    EXPECT_TRUE(first->text().isEmpty());
    EXPECT_TRUE(first->objectName().isEmpty());
    EXPECT_EQ(first->height(), first->pixmap().height());
    EXPECT_EQ(first->pixmap().width(), 190);
    EXPECT_EQ(first->height(), 371);  // 190 × 80 / 41 = 370.7, rounded

    // A library that cannot be read, or is missing, shows the index as it stands and leaves it alone.
    const std::string before = app::fs::read_utf8(ai::index_path(folder));
    for (const bool missing : {false, true}) {
        if (missing)
            stdfs::remove(folder / "04_assets.json");
        else
            desktop_fixtures::write(folder / "04_assets.json", "{broken");
        QWidget again;
        w->_asset_image_center(new QVBoxLayout(&again), folder, desktop::asset_page::read_library(folder).value_or(Json()));
        EXPECT_EQ(app::fs::read_utf8(ai::index_path(folder)), before) << missing;
        EXPECT_EQ(w->_asset_image_widgets.size(), 5u) << missing;
        EXPECT_TRUE(w->_asset_image_widgets.contains("locations:L5")) << missing;
    }
    // The library back: the stills are still done, nothing to pay for.
    desktop_fixtures::write_json(folder / "04_assets.json", library_of(5, 0));
    QWidget back;
    w->_asset_image_center(new QVBoxLayout(&back), folder, *desktop::asset_page::read_library(folder));
    w->_generate_all_asset_images("locations");
    EXPECT_EQ(seams.dialogs.shown.back().title.toStdString(), "无需生成");
}

}  // namespace
