// A finished episode whose board has a clip pasted twice in step 6, saves
// between, and one copy trimmed: the copy left as it was is the finished
// clip, so the plan and the run make only the trimmed one, whichever it is.
#include <gtest/gtest.h>

#include "app/media/media_core.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace test_support;
namespace stdfs = std::filesystem;
namespace st = app::storyboard_text;

namespace {

// The editor's text cut at each clip block: the header lines, then one part per block.
std::vector<std::string> blocks_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("\n\n###", from + 1)) != std::string::npos; from = at)
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += part;
    return out;
}

}  // namespace

TEST(CopiedBlocksPlan, TheCopyLeftAsItWasIsTheFinishedClipAndOnlyTheTrimmedOneIsMade) {
    app::media::set_pause_scale(0.001);
    ProductionFakes fakes;
    app::models::ProjectConfig cfg = fakes.config(1, 1);
    cfg.pilot_approved = true;
    const stdfs::path finished = make_project_folder("copied_blocks_plan");
    for (int run = 0; run < 4 && (run == 0 || app::storage::read_json(finished / "status.json")["state"] != "completed"); ++run)
        run_job(cfg, finished);
    ASSERT_EQ(app::storage::read_json(finished / "status.json")["state"], "completed");
    for (const int trimmed : {0, 1}) {
        SCOPED_TRACE(trimmed ? "the second copy trimmed" : "the first copy trimmed");
        const stdfs::path dir = finished.parent_path() / ("copied_blocks_plan_" + std::to_string(trimmed));
        stdfs::remove_all(dir);
        stdfs::copy(finished, dir, stdfs::copy_options::recursive);
        const stdfs::path path = dir / "05_storyboards" / "episode_001.json";
        const Json assets = st::load_assets(dir);
        Json held = app::storage::read_json(path);
        ASSERT_GE(held["clips"].size(), 3u);
        ASSERT_GE(held["clips"][1]["shots"].size(), 2u);
        ASSERT_EQ(held["clips"][1]["clip_id"], "E01_C02");
        st::EarlierBoards earlier;
        earlier.add(held, assets);
        std::vector<std::string> parts = blocks_of(st::render(held, assets));
        const auto save = [&] {
            const std::string text = joined(parts);
            held = st::save_edits(dir, path, held, text, assets, nullptr, &earlier);
            earlier.add(held, assets, text);
        };
        // Clip 2 cut and pasted after clip 3 (saved), pasted again at the end (saved).
        const std::string clip2 = parts[2];
        parts.erase(parts.begin() + 2);
        parts.insert(parts.begin() + 3, clip2);
        save();
        parts.push_back(clip2);
        save();
        // 镜头2 deleted in one copy.
        const std::size_t edited = trimmed ? parts.size() - 1 : 3, kept = trimmed ? 3 : parts.size() - 1;
        std::string& block = parts[edited];
        const std::size_t from = block.find("\n镜头2：");
        const std::size_t to = block.find("\n镜头3：") != std::string::npos ? block.find("\n镜头3：") : block.find("\n台词");
        ASSERT_NE(from, std::string::npos);
        block.erase(from, to - from);
        save();
        EXPECT_EQ(held["clips"][kept - 1]["clip_id"], "E01_C02") << held.dump();

        const app::pipeline::VideoPlan plan = app::pipeline::video_plan(dir, cfg);
        ASSERT_EQ(plan.again.size(), 1u);
        EXPECT_EQ(plan.again[0].clip_id, held["clips"][edited - 1]["clip_id"]);
        EXPECT_EQ(plan.again[0].changes, std::vector<std::string>{app::pipeline::clip_change::NEW});
        const std::size_t creates = fakes.paid_counts()["video:create"];
        run_job(cfg, dir);
        EXPECT_EQ(fakes.paid_counts()["video:create"] - creates, 1u);
        stdfs::remove_all(dir);
    }
    app::media::set_pause_scale(1.0);
}
