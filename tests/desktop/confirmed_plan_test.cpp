// Files of a finished series deleted by hand, through the window against the
// real engine and the loopback services: the question before the run counts
// what the run will do, as the run's own plan says it, and the run pays no
// more than the question named.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <functional>
#include <set>

#include "app/base/fs.h"
#include "app/media/file_hash.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/main_window.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "road_windows.h"
#include "tests/support/pictures.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
namespace stdfs = std::filesystem;

namespace {

class ConfirmedPlan : public RoadWindows {
protected:
    ConfirmedPlan() : RoadWindows("雨夜欠条_confirmed_plan") {}

    // The task id of every clip record.
    std::map<std::string, std::string> task_ids() const {
        std::map<std::string, std::string> out;
        for (const Json& job : read(folder / "06_video_jobs.json")) out[job["clip_id"]] = job.value("task_id", "");
        return out;
    }

    // The board text of an episode as its editor shows it, changed by `edit`
    // and saved as the editor saves it.
    void edit_board_text(int episode, const std::function<std::string(const std::string&)>& edit) {
        const stdfs::path path = folder / "05_storyboards" / ("episode_00" + std::to_string(episode) + ".json");
        const Json board = read(path);
        const Json assets = app::storyboard_text::load_assets(folder);
        app::storyboard_text::save_edits(folder, path, board, edit(app::storyboard_text::render(board, assets)), assets);
    }

    // The clips the window's question names to make (again or anew), and the episodes of new ones.
    desktop::MainWindow::NamedClips named_by(desktop::MainWindow* w, std::set<std::int64_t>* new_in = nullptr) {
        desktop::MainWindow::NamedClips named;
        w->_rerender_line("full", true, &named, new_in);
        return named;
    }

    // A finished series, closed, with `path` deleted, open again.
    desktop::MainWindow* finished_without(const stdfs::path& path) {
        desktop::MainWindow* w = finished_series();
        if (!w) return nullptr;
        w->close();
        EXPECT_TRUE(stdfs::remove(folder / path)) << path;
        return open();
    }
};

// A picture a person can tell from the fixed one the service gives otherwise.
std::string red_picture(const std::string&) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

// The clip records gone, the clip and episode files left: the run makes
// every clip again, so the question counts all three episodes as remaining
// and names the 24 clips it pays for.
TEST_F(ConfirmedPlan, ClipsWithoutARecordAreCountedAsMadeAndPaid) {
    desktop::MainWindow* w = finished_without("06_video_jobs.json");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_TRUE(w->column.run_button->toolTip().contains("共 3 集，已完成 0 集，剩余约 3 集"))
        << w->column.run_button->toolTip().toStdString();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 0 集，剩余约 3 集。")) << question.toStdString();
    EXPECT_TRUE(question.contains("\n重做：已完成的 24 个片段的生成记录已丢失，会重新生成并再次计费；")) << question.toStdString();
    EXPECT_FALSE(question.contains("保留：")) << question.toStdString();

    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), 24u + 24u);
}

// A storyboard gone: the run plans the board anew, so the question says so
// and counts the episode's finished clips as they may be paid again; the new
// board comes out as the old one, and the run pays fewer (none).
TEST_F(ConfirmedPlan, ABoardMadeAnewIsToldWithTheFinishedClipsThatDependOnIt) {
    desktop::MainWindow* w = finished_without("05_storyboards/episode_002.json");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("\n重做：第 2 集分镜 会重新生成，依赖它们的已完成片段按可能变化计入；已完成的 8 "
                                  "个片段因分镜内容有变化，会重新生成并再次计费；"))
        << question.toStdString();
    EXPECT_FALSE(question.contains("保留：")) << question.toStdString();

    const std::size_t boards = fakes.counts()["llm:storyboard.txt"];
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_GT(fakes.counts()["llm:storyboard.txt"], boards);  // the board was planned anew
    EXPECT_TRUE(stdfs::is_regular_file(folder / "05_storyboards" / "episode_002.json"));
    EXPECT_LE(creates(), 24u + 8u);
    EXPECT_EQ(creates(), 24u);  // the fake model's board is the old one
}

// A portrait gone that the asset step makes anew, the picture service giving
// a new picture: every clip that shows the character is named (all 24 show
// 林晚), and the run pays just those.
TEST_F(ConfirmedPlan, APictureMadeAnewCountsEveryClipItCanChange) {
    desktop::MainWindow* w = finished_without("04_character_images/C_LW.png");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    fakes.images.still_for = red_picture;
    std::size_t showing = 0;
    for (const Json& job : read(folder / "06_video_jobs.json"))
        for (const Json& ref : job["reference_images"])
            if (stdfs::path(ref.get<std::string>()).filename() == "C_LW.png") ++showing;
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("\n重做：参考图 C_LW.png 会重新生成，依赖它们的已完成片段按可能变化计入；已完成的 " +
                                  QString::number(showing) + " 个片段因角色参考图有变化，会重新生成并再次计费；"))
        << question.toStdString();

    const auto before = task_ids();
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_TRUE(stdfs::is_regular_file(folder / "04_character_images" / "C_LW.png"));
    EXPECT_EQ(creates(), 24u + showing);
    std::size_t paid_again = 0;
    for (const auto& [clip, task] : task_ids()) paid_again += before.at(clip) != task;
    EXPECT_EQ(paid_again, showing);
}

// The two indexes deleted: the still index is rebuilt from the files by the
// asset step, so nothing is named and nothing paid; without the episode
// records the run joins every episode again, and the run button and the
// overview both count them as remaining.
TEST_F(ConfirmedPlan, DeletedIndexesAreCountedAsTheRunTreatsThem) {
    desktop::MainWindow* w = finished_without("04_asset_images.json");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 3 集，剩余约 0 集。")) << question.toStdString();
    EXPECT_FALSE(question.contains("再次计费")) << question.toStdString();
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 24u);

    w->close();
    ASSERT_TRUE(stdfs::remove(folder / "07_final_episodes.json"));
    w = open();
    EXPECT_TRUE(w->column.run_button->toolTip().contains("共 3 集，已完成 0 集，剩余约 3 集"))
        << w->column.run_button->toolTip().toStdString();
    w->show_overview();
    const auto playable = [&] {
        QLabel* label = w->overview_video_labels.value("可播放剧集");
        return label ? label->text() : QString();
    };
    // The figures come with the episode list, which decodes each episode file
    // without a join record: the bound is for a hang, not for the decodes' speed.
    EXPECT_TRUE(wait_until([&] { return playable() == "0 / 3"; }, 60)) << playable().toStdString();
    EXPECT_FALSE(asked(w).contains("再次计费"));
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 24u);
    EXPECT_TRUE(wait_until([&] { return w->column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5))
        << w->column.run_button->toolTip().toStdString();
}

namespace {

// The block of the `n`-th clip (from 0) of a board text: its header line to the next one.
std::string clip_block(const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = text.find("###【", i == 0 ? 0 : at + 1);
        if (at == std::string::npos) return "";
    }
    const std::size_t end = text.find("###【", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// Clips added to finished episodes, by a header line typed into a clip block
// (a split) and by a block pasted from another episode's board: the question
// counts each with its episode and those episodes as remaining, and the run
// pays for exactly the clips it named.
TEST_F(ConfirmedPlan, NewClipsInFinishedEpisodesAreCountedWithTheirEpisodesAndPaidAsNamed) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const std::size_t clips_before = read(folder / "06_video_jobs.json").size();
    // The split: E01's first block ends before its second shot and a new one begins there.
    edit_board_text(1, [](const std::string& text) {
        const std::string first = clip_block(text, 0);
        const std::size_t shot = first.find("\n镜头2：");
        EXPECT_NE(shot, std::string::npos) << first;
        const std::size_t at = text.find(first) + shot + 1;
        const std::string header = first.substr(0, first.find('\n'));
        return text.substr(0, at) + header + "\n" + text.substr(at);
    });
    // The paste: E02's second block at the end of E03's board.
    const std::string pasted = clip_block(
        app::storyboard_text::render(read(folder / "05_storyboards" / "episode_002.json"),
                                     app::storyboard_text::load_assets(folder)),
        1);
    ASSERT_FALSE(pasted.empty());
    edit_board_text(3, [&](const std::string& text) { return text + (text.ends_with("\n") ? "" : "\n") + pasted; });
    ASSERT_EQ(read(folder / "05_storyboards" / "episode_001.json")["clips"].size(), 9u);
    ASSERT_EQ(read(folder / "05_storyboards" / "episode_003.json")["clips"].size(), 9u);

    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 1 集，剩余约 2 集。")) << question.toStdString();
    EXPECT_TRUE(question.contains("\n新增：第 1 集新增 1 个片段、第 3 集新增 1 个片段，会生成并计费，所在集会重新拼接成片。"))
        << question.toStdString();
    EXPECT_FALSE(question.contains("直接复用，不重复生成。\n费用")) << question.toStdString();
    std::set<std::int64_t> new_in;
    const auto named = named_by(w, &new_in);
    EXPECT_EQ(new_in, (std::set<std::int64_t>{1, 3}));
    std::size_t fresh = 0;
    for (const auto& [episode, clip] : named) fresh += episode != 2;
    EXPECT_EQ(fresh, named.size()) << "only the edited episodes";
    // The split block's own clip lost shots: it is told as changed, beside the two new ones.
    EXPECT_EQ(named.size(), 3u);
    EXPECT_TRUE(question.contains("重做：已完成的 1 个片段因分镜内容有变化")) << question.toStdString();

    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), 24u + named.size());
    const Json jobs = read(folder / "06_video_jobs.json");
    EXPECT_EQ(jobs.size(), clips_before + 2);
    for (const Json& job : jobs) EXPECT_EQ(job["status"], "completed") << job.dump();
    for (const Json& film : read(folder / "07_final_episodes.json")) {
        EXPECT_EQ(film["status"], "completed") << film.dump();
        EXPECT_EQ(film["inputs"].size(), film["episode"] == 2 ? 8u : 9u) << film.dump();
    }
    EXPECT_TRUE(wait_until([&] { return w->column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5))
        << w->column.run_button->toolTip().toStdString();
    EXPECT_TRUE(named_by(w).empty());
}

// A block split off on step 6 whose shot has no number of seconds ("约3秒")
// has no length the run could ask for: the question names it as not made,
// apart from the clips it pays for, and the run sends nothing for it and
// leaves its episode as it was until the length is written.
TEST_F(ConfirmedPlan, AClipWhoseLengthCannotBeKnownIsNamedAndNeverPaidFor) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    edit_board_text(1, [](const std::string& text) {
        const std::string first = clip_block(text, 0);
        std::string changed = first;
        const std::size_t shot = changed.find("\n镜头2：");
        EXPECT_NE(shot, std::string::npos) << first;
        const std::size_t seconds = shot + std::string("\n镜头2：").size();
        changed.replace(seconds, changed.find("秒", seconds) - seconds, "约3");
        changed.insert(shot + 1, first.substr(0, first.find('\n')) + "\n");
        return text.substr(0, text.find(first)) + changed + text.substr(text.find(first) + first.size());
    });
    const Json board = read(folder / "05_storyboards" / "episode_001.json");
    ASSERT_EQ(board["clips"].size(), 9u);
    ASSERT_FALSE(board["clips"][1].contains("duration_seconds")) << board["clips"][1].dump();
    const std::string unknown = board["clips"][1]["clip_id"];

    const QString question = asked(w);
    EXPECT_TRUE(question.contains(QString::fromStdString("\n无法生成：第 1 集 " + unknown +
                                                         " 没有时长，这次不会生成，也不计费。请在第 6 步为它写上「时长：N秒」。")))
        << question.toStdString();
    EXPECT_FALSE(question.contains("新增：")) << question.toStdString();
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 2 集，剩余约 1 集。")) << question.toStdString();
    // Only the clip it was split from is paid for: it lost shots.
    const auto named = named_by(w);
    EXPECT_EQ(named.size(), 1u);
    EXPECT_FALSE(named.count({1, unknown}));

    const Json film = read(folder / "07_final_episodes.json")[0];
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 120)) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "failed");
    EXPECT_EQ(creates(), 24u + named.size());
    for (const Json& job : read(folder / "06_video_jobs.json")) {
        if (job["clip_id"] != unknown) {
            EXPECT_EQ(job["status"], "completed") << job.dump();
            continue;
        }
        EXPECT_EQ(job["status"], "failed") << job.dump();
        EXPECT_TRUE(job.value("error", "").starts_with(unknown + " 没有时长：")) << job.dump();
        EXPECT_FALSE(job.contains("task_id")) << job.dump();
    }
    const QString ended = QString::fromStdString(read(folder / "status.json").dump());
    EXPECT_TRUE(ended.contains(QString::fromStdString(unknown + " 没有时长"))) << ended.toStdString();
    // The episode is not joined without it.
    EXPECT_TRUE(stdfs::exists(film["path"].get<std::string>()));
    EXPECT_EQ(read(folder / "07_final_episodes.json")[0]["status"], "failed");
}

// A portrait spoiled by hand (text saved in its place, a picture far too
// wide): the run would refuse every clip that sends it before paying, so
// the question names the picture and its fault and promises no remake; the
// run pays nothing and keeps the finished clips.
TEST_F(ConfirmedPlan, ASpoiledPortraitIsNamedWithItsFaultAndNotPromisedAsARemake) {
    const struct {
        const char* kind;
        std::string bytes;
        const char* fault;
    } cases[] = {
        {"text", "这不是图片", "内容不是 PNG、JPEG 或 WebP 图片"},
        {"too wide", test_support::png_bytes(6500, 120), "图片为 6500×120 像素，超过图片与视频服务可接受的每边 6000 像素"},
    };
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const stdfs::path portrait = folder / "04_character_images" / "C_LW.png";
    const std::string made = app::fs::read_bytes(portrait);
    std::size_t showing = 0;
    for (const Json& job : read(folder / "06_video_jobs.json"))
        for (const Json& ref : job["reference_images"]) showing += stdfs::path(ref.get<std::string>()).filename() == "C_LW.png";
    ASSERT_GT(showing, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        desktop_fixtures::write(portrait, c.bytes);
        const QString question = asked(w);
        EXPECT_TRUE(question.contains(QString::fromStdString(
            std::string("\n无法生成：角色「林晚」的参考图（C_LW.png）无法使用：") + c.fault + "；用到它的 " +
            std::to_string(showing) + " 个片段这次不会生成，也不计费")))
            << question.toStdString();
        EXPECT_FALSE(question.contains("计费；")) << question.toStdString();
        EXPECT_FALSE(question.contains("再次计费")) << question.toStdString();
        EXPECT_TRUE(named_by(w).empty());

        const Json jobs = read(folder / "06_video_jobs.json");
        w = run_confirmed(w);
        ASSERT_TRUE(w) << read(folder / "status.json").dump();
        EXPECT_EQ(creates(), 24u);
        for (const Json& job : read(folder / "06_video_jobs.json")) {
            EXPECT_EQ(job["status"], "completed") << job.dump();
            for (const Json& before : jobs)
                if (before["clip_id"] == job["clip_id"]) EXPECT_EQ(job["path"], before["path"]);
        }
    }
    // The portrait put back: nothing was changed, nothing is named.
    desktop_fixtures::write(portrait, made);
    EXPECT_TRUE(named_by(w).empty());
    EXPECT_FALSE(asked(w).contains("无法生成"));
}

// Two finished clips' files exchanged by hand (within one episode, and
// across two), the window open: the question names both, and the run keeps
// the files as they now are, joining their episodes from them without paying.
TEST_F(ConfirmedPlan, ClipFilesExchangedByHandAreNamedAndJoinedAsTheyAre) {
    // The pilot, its approval, then the third episode in clips of other forms: bytes to exchange.
    desktop::MainWindow* w = open();
    for (int run = 0; run < 3 && w; ++run) {
        fakes.video.mixed_forms = run == 2;
        w = run_confirmed(w);
    }
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    ASSERT_EQ(creates(), 24u);
    // Two clips of other bytes: of E03, and one of E01 with one of E03, each
    // to get bytes other than it was made with. The service hands its forms
    // out in the order the clips ask, so an E03 clip may share E01's bytes,
    // and one the first exchange moved may get its own back: it then holds
    // what it was made with, and is rightly not named.
    const Json jobs = read(folder / "06_video_jobs.json");
    const auto digest = [](const Json& job) { return app::hashing::file_sha256(job["path"].get<std::string>()); };
    std::map<std::string, std::string> made;
    for (const Json& job : jobs) made[job["clip_id"]] = digest(job);
    const auto pair_of = [&](int first, int second) -> std::pair<Json, Json> {
        for (const Json& a : jobs)
            for (const Json& b : jobs)
                if (a["episode"] == first && b["episode"] == second && a["clip_index"] < b["clip_index"] &&
                    digest(a) != digest(b) && digest(a) != made[b["clip_id"]] && digest(b) != made[a["clip_id"]])
                    return {a, b};
        return {};
    };
    for (const auto& [first, second] : {std::pair{3, 3}, std::pair{1, 3}}) {
        SCOPED_TRACE("episodes " + std::to_string(first) + " and " + std::to_string(second));
        const auto [a, b] = pair_of(first, second);
        ASSERT_TRUE(a.is_object() && b.is_object()) << "no two clips of other bytes";
        const stdfs::path pa = a["path"].get<std::string>(), pb = b["path"].get<std::string>();
        const std::string da = app::hashing::file_sha256(pa), db = app::hashing::file_sha256(pb);
        stdfs::rename(pa, folder / "swap.mp4");
        stdfs::rename(pb, pa);
        stdfs::rename(folder / "swap.mp4", pb);
        const QString question = asked(w);
        EXPECT_TRUE(question.contains(QString::fromStdString(
            "\n替换：" + a["clip_id"].get<std::string>() + "、" + b["clip_id"].get<std::string>() +
            " 的视频文件已不是当初生成的文件（换成了其他片段），会按现在的文件拼接成集，不重新生成，不计费。")))
            << question.toStdString();
        EXPECT_FALSE(question.contains("计费；")) << question.toStdString();
        EXPECT_TRUE(named_by(w).empty());

        w = run_confirmed(w);
        ASSERT_TRUE(w) << read(folder / "status.json").dump();
        EXPECT_EQ(read(folder / "status.json")["state"], "completed");
        EXPECT_EQ(creates(), 24u);
        EXPECT_EQ(app::hashing::file_sha256(pa), db);
        EXPECT_EQ(app::hashing::file_sha256(pb), da);
        for (const Json& film : read(folder / "07_final_episodes.json")) {
            EXPECT_EQ(film["status"], "completed") << film.dump();
            for (const Json& input : film["inputs"])
                EXPECT_EQ(input[1], static_cast<long long>(stdfs::file_size(input[0].get<std::string>()))) << film.dump();
        }
        EXPECT_FALSE(asked(w).contains("替换："));
    }
}
