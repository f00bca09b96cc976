/*
 * Runs the storyboard stage against a fake model server, from the request payload to the checks
 * that come before video. Most tests number copies of one fixture script, let the server return a
 * good or deliberately faulty plan, call _storyboards and inspect the boards, the index and the
 * request count. Others write a board to disk first and ask whether the stage would reuse it. A
 * board is tied to its script by a fingerprint, and a user_edited mark puts it under different
 * rules from a generated one. The last test joins these parts, including an edit made as text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/storyboard_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::pipeline::Pipeline;
using namespace test_support;
namespace stdfs = std::filesystem;
namespace st = app::storyboard_text;

namespace {

// Padded to three digits: 1 gives "05_storyboards/episode_001.json", relative to the project
// folder.
std::string board_file(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "05_storyboards/episode_%03d.json", n);
    return buf;
}

int asked_episode(const LlmRequest& request) {
    // The episode is read from the first slot id. In "E01_C01" the underscore is at position 3, so
    // two characters from position 1 are taken, and "01" becomes 1.
    const std::string first = leading_json(request.user_text())["clip_slots"][0];
    return std::stoi(first.substr(1, first.find('_') - 1));
}

Json payload_of(const LlmRequest& request) { return leading_json(request.user_text()); }

// The fixture's plan, written for the episode the request asks about.
LlmReply good_plan(const LlmRequest& request) { return answer(storyboard_plan_for(asked_episode(request))); }

// A plan whose last clip stages the last scene's lines in the scene before it.
LlmReply wrong_scene_plan(const LlmRequest&) {
    // The request is ignored, so the plan is the same whichever episode asked for it.
    Json plan = storyboard_episode().answer;
    // Index 7 is the last of the fixture's eight clips.
    for (auto& shot : plan["clips"][7]["shots"]) shot["scene_id"] = "S4";
    return answer(plan);
}

// A plan whose only fault is a cut without a bridge (no structural retry).
LlmReply bridgeless_plan(const LlmRequest&) {
    Json plan = storyboard_episode().answer;
    // A single blank counts as a missing transition.
    plan["clips"][5]["shots"][1]["transition"] = " ";
    return answer(plan);
}

// The fixture plan supplies script, assets and a matching answer, so a test needs to change only
// the one detail it is about.
class StoryboardStage : public ::testing::Test {
protected:
    // Passing the folder of an earlier run makes the new pipeline work on the files stored there.
    std::unique_ptr<Pipeline> make(int episodes, int concurrency = 6, const std::string& folder = "") {
        auto cfg = story_config(episodes);
        cfg.api = llm.config();
        cfg.llm_concurrency = concurrency;
        return story_pipeline(cfg, folder);
    }
    Json scripts(int n) {
        Json out = Json::array();
        for (int i = 1; i <= n; ++i) {
            // Copies of the same script that differ in number and closing state, so a mix-up
            // between episodes shows in the payload.
            Json s = fixture.script;
            s["episode"] = i;
            s["asset_refs"] = Json::array({"手提包"});  // the plan stages the bag the script only implies
            // The text names the episode, which lets the payload check prove that the state came
            // from the script directly before.
            s["continuity_out"] = Json{{"林晚", "第" + std::to_string(i) + "集末握着账本"}};
            out.push_back(s);
        }
        return out;
    }
    Json read(const Pipeline& p, const std::string& name) { return app::storage::read_json(p.dir / name); }

    FakeLlmServer llm;
    StoryboardEpisode fixture = storyboard_episode();
};

}  // namespace

TEST_F(StoryboardStage, PayloadBoardsFilesIndexAndResume) {
    auto p = make(3, 2);
    llm.set_default(good_plan);
    const Json outline = good_outline(3);
    const Json input = scripts(3);
    const Json boards = p->_storyboards(story_bible(), outline, input, fixture.assets);
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(llm.request_count(), 3u);
    EXPECT_EQ(p->job->message, "已完成 3/3 集，2 路并发");

    for (const auto& r : llm.requests()) {
        const Json payload = payload_of(r);
        std::vector<std::string> keys;
        for (const auto& [k, v] : payload.items()) keys.push_back(k);
        // The order of the keys is checked along with their names.
        EXPECT_EQ(keys, (std::vector<std::string>{
                            "bible_fixed_facts", "episode_seconds", "duration_contract", "clip_seconds",
                            "required_clip_count", "clip_count_min", "clip_count_max", "clip_count_hard_max",
                            "episode_seconds_ceiling", "visual_style", "video_aspect_ratio", "clip_slots",
                            "episode_card", "script", "required_payoffs", "dialogue_source",
                            "dialogue_budget_by_scene", "assets", "previous_episode_state", "speech_rate",
                            "max_dialogue_chars", "dialogue_contract"}));
        const int e = asked_episode(r);
        // The request offers slots up to the hard maximum of 12, more than the eight clips the
        // plan fills.
        EXPECT_EQ(payload["clip_slots"].size(), 12u);
        EXPECT_EQ(payload["clip_count_hard_max"], 12);
        // Payoff references count from 1, so the entry at index 2 has ref 3.
        EXPECT_EQ(payload["required_payoffs"][2]["ref"], 3);
        EXPECT_EQ(payload["required_payoffs"][2]["scene_id"], "S5");
        EXPECT_EQ(payload["dialogue_source"][0]["source_line_id"], "D0001");
        EXPECT_TRUE(payload["dialogue_source"][0].contains("min_speech_seconds"));
        EXPECT_EQ(payload["episode_card"]["episode"], e);
        EXPECT_FALSE(payload["episode_card"].contains("synopsis"));
        // Episode 1 has no predecessor and gets an empty object; episode 2 gets the closing state
        // of input[0]. The state comes from the script and not from the previous board, so an
        // episode need not wait for another to be planned.
        EXPECT_EQ(payload["previous_episode_state"],
                  e == 1 ? Json::object() : input[e - 2]["continuity_out"]);
        EXPECT_EQ(r.system_text().find("分镜演绎与衔接") != std::string::npos, true);
    }
    for (int e = 1; e <= 3; ++e) {
        const Json& b = boards[e - 1];
        EXPECT_EQ(b["episode"], e);
        EXPECT_EQ(b["plan_format"], 2);
        EXPECT_EQ(b["coverage_version"], 1);
        EXPECT_EQ(b["shot_contract_version"], 1);
        EXPECT_EQ(b["prop_contract_version"], 1);
        // The fingerprint records which script the board was planned from; later runs compare it
        // to find stale boards.
        EXPECT_EQ(b["source_script_sha256"], Pipeline::_script_fingerprint(input[e - 1]));
        EXPECT_EQ(read(*p, board_file(e)), b);
    }
    EXPECT_EQ(read(*p, "05_storyboards_index.json"), boards);

    // A resumed run reuses every board that still passes: no model call.
    const Json again = p->_storyboards(story_bible(), outline, input, fixture.assets);
    EXPECT_EQ(llm.request_count(), 3u);
    EXPECT_EQ(again.size(), 3u);
    // A changed script makes its board stale and only that episode is planned again.
    Json changed = input;
    // A new title is enough to change the fingerprint. Episodes 1 and 3 still match theirs, so the
    // fourth request is for episode 2 alone.
    changed[1]["title"] = "账本（改）";
    p->_storyboards(story_bible(), outline, changed, fixture.assets);
    EXPECT_EQ(llm.request_count(), 4u);
    EXPECT_EQ(asked_episode(llm.requests()[3]), 2);
}

TEST_F(StoryboardStage, WorkerCountAndEmptyStage) {
    // Zero lanes is raised to one, and twenty is cut to one because there is only one episode.
    const std::vector<std::tuple<int, int, std::string>> cases = {{0, 1, "1 路并发"}, {20, 1, "1 路并发"}};
    for (const auto& [concurrency, episodes, words] : cases) {
        auto p = make(episodes, concurrency);
        llm.set_default(good_plan);
        p->_storyboards(story_bible(), good_outline(episodes), scripts(episodes), fixture.assets);
        EXPECT_TRUE(app::text::contains(p->job->message, words)) << p->job->message;
    }
    auto p = make(1);
    EXPECT_EQ(p->_storyboards(story_bible(), good_outline(1), Json::array(), fixture.assets), Json::array());
    EXPECT_EQ(read(*p, "05_storyboards_index.json"), Json::array());
    // With no scripts the opening message stays as the last one, and an empty index is still
    // written.
    EXPECT_EQ(p->job->message, "开始检查或生成 0 集分镜");
}

TEST_F(StoryboardStage, AttemptsAndFeedback) {
    auto p = make(1);
    // An array, then a malformed body (the call's own retry), then a good plan.
    llm.push(answer(Json::array({1})));
    llm.push(answer_text("{\"clips\": [ broken"));
    llm.push(good_plan);
    const Json boards = p->_storyboards(story_bible(), good_outline(1), scripts(1), fixture.assets);
    ASSERT_EQ(llm.request_count(), 3u);
    // The second request tells the model why its first reply was refused. The previous plan is
    // null because an array is no plan that could be sent back.
    const Json second = payload_of(llm.requests()[1]);
    EXPECT_EQ(second["storyboard_validation_feedback"], Json::array({"分镜必须输出为完整的 JSON 对象"}));
    EXPECT_TRUE(second["previous_storyboard_plan"].is_null());
    EXPECT_EQ(boards[0]["clips"].size(), 8u);

    // Wrong scene twice still earns the third attempt; it fails with "两次".
    auto q = make(1);
    // Three replies for one first attempt and two repeats.
    for (int i = 0; i < 3; ++i) llm.push(wrong_scene_plan);
    try {
        q->_storyboards(story_bible(), good_outline(1), scripts(1), fixture.assets);
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_TRUE(app::text::starts_with(e.what(), "第1集分镜校验失败（已重试两次）：")) << e.what();
        EXPECT_TRUE(app::text::contains(e.what(), "不属于该原场次"));
    }
    // The server is shared with the first pipeline: 3 + 3 = 6, so index 5 below is the last
    // attempt of this run.
    EXPECT_EQ(llm.request_count(), 6u);
    const Json third = payload_of(llm.requests()[5]);
    // The refused plan travels with the retry, so the model can see the clip that was placed in
    // the wrong scene.
    EXPECT_EQ(third["previous_storyboard_plan"]["clips"][7]["shots"][0]["scene_id"], "S4");
    // A refused plan leaves neither a board nor an index on disk.
    EXPECT_FALSE(stdfs::exists(q->dir / board_file(1)));
    EXPECT_FALSE(stdfs::exists(q->dir / "05_storyboards_index.json"));

    // Issues that need no structural retry stop after the second attempt.
    auto r = make(1);
    // Exactly two replies are queued, since a third request is not expected for this kind of
    // fault: 6 + 2 = 8.
    llm.push(bridgeless_plan);
    llm.push(bridgeless_plan);
    try {
        r->_storyboards(story_bible(), good_outline(1), scripts(1), fixture.assets);
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_TRUE(app::text::contains(e.what(), "（已重试一次）：")) << e.what();
        EXPECT_TRUE(app::text::contains(e.what(), "缺少可见或可听的切换依据"));
    }
    EXPECT_EQ(llm.request_count(), 8u);
}

TEST_F(StoryboardStage, OneFailingEpisodeLeavesTheOthersSavedAndNoIndex) {
    auto p = make(4, 4);
    // Episode 2 gets an array on every attempt, so its retries cannot rescue it.
    llm.set_default([](const LlmRequest& r) { return asked_episode(r) == 2 ? answer(Json::array()) : good_plan(r); });
    EXPECT_THROW(p->_storyboards(story_bible(), good_outline(4), scripts(4), fixture.assets), app::ValueError);
    for (int e : {1, 3, 4}) EXPECT_TRUE(stdfs::exists(p->dir / board_file(e))) << e;
    EXPECT_FALSE(stdfs::exists(p->dir / board_file(2)));
    // Unlike the script stage, which keeps an index of the results taken before a failure, this
    // stage writes none unless all episodes succeed.
    EXPECT_FALSE(stdfs::exists(p->dir / "05_storyboards_index.json"));
}

TEST_F(StoryboardStage, ClipIdsBecomeSlotIds) {
    auto p = make(1);
    llm.set_default([](const LlmRequest& r) {
        // Starts from the good plan and changes only the ids, so any effect seen below comes from
        // them.
        Json plan = app::json::parse(good_plan(r).text.value());
        plan["clips"][0]["clip_id"] = "../../etc/passwd";
        plan["clips"][1]["clip_id"] = 7;
        return answer(plan);
    });
    const Json boards = p->_storyboards(story_bible(), good_outline(1), scripts(1), fixture.assets);
    // Ids are assigned by position, so neither path-like text nor a number from the model gets
    // into the board.
    EXPECT_EQ(boards[0]["clips"][0]["clip_id"], "E01_C01");
    EXPECT_EQ(boards[0]["clips"][1]["clip_id"], "E01_C02");
}

TEST_F(StoryboardStage, SavedBoardReuseRules) {
    auto p = make(3);
    llm.set_default(good_plan);
    const Json input = scripts(3);
    const Json boards = p->_storyboards(story_bible(), good_outline(3), input, fixture.assets);
    const stdfs::path file = p->dir / board_file(3);

    // A user's edit is kept by a plain run and replaced by a forced one.
    Json edited = boards[2];
    // Text instead of a number: the board is still recognised as episode 3, and the loaded copy
    // carries the number.
    edited["episode"] = "3";
    edited["user_edited"] = true;
    // Two clips and a clip of 30 seconds would not do for a generated board; the user_edited mark
    // is what lets them pass.
    edited["clips"] = Json::array({edited["clips"][0], edited["clips"][1]});
    edited["clips"][0]["duration_seconds"] = 30;
    app::storage::write_json(file, edited);
    Json reused = p->_cached_storyboard(3, input[2]);
    EXPECT_EQ(reused["episode"], 3);
    EXPECT_EQ(reused["clips"].size(), 2u);
    // With the third argument set, the cache lookup passes over the user's board, so the stage has
    // to plan it again.
    EXPECT_TRUE(p->_cached_storyboard(3, input[2], true).is_null());
    const std::size_t before = llm.request_count();
    p->_storyboards(story_bible(), good_outline(3), input, fixture.assets, true);
    // A forced run plans all three episodes again, including the two that nobody edited.
    EXPECT_EQ(llm.request_count(), before + 3);
    EXPECT_FALSE(read(*p, board_file(3)).contains("user_edited"));

    // Generated boards: shape, count and length tests.
    const auto refused = [&](const std::function<void(Json&)>& edit) {
        Json b = boards[2];
        edit(b);
        app::storage::write_json(file, b);
        return p->_cached_storyboard(3, Json()).is_null();
    };
    // The unchanged board must pass first; otherwise the refusals below would prove nothing.
    EXPECT_FALSE(refused([](Json&) {}));
    EXPECT_TRUE(refused([](Json& b) { b["episode"] = 4; }));
    EXPECT_TRUE(refused([](Json& b) { b["clips"] = Json::array({b["clips"][0], b["clips"][1], b["clips"][2]}); }));
    // Repeats the first clip's id with a blank in front, which must not make it count as a
    // different id.
    EXPECT_TRUE(refused([](Json& b) { b["clips"][1]["clip_id"] = " " + b["clips"][0]["clip_id"].get<std::string>(); }));
    // Too long, while 11.5 seconds is accepted below.
    EXPECT_TRUE(refused([](Json& b) { b["clips"][0]["duration_seconds"] = 15.6; }));
    // Text with a unit is refused, but the plain "15" further down is accepted and comes back as
    // the number 15.0.
    EXPECT_TRUE(refused([](Json& b) { b["clips"][0]["duration_seconds"] = "15秒"; }));
    // A generated board may not have an empty shot list; the next test shows that a writer's board
    // may.
    EXPECT_TRUE(refused([](Json& b) { b["clips"][0]["shots"] = Json::array(); }));
    EXPECT_FALSE(refused([](Json& b) { b["clips"][0]["duration_seconds"] = 11.5; }));
    Json b = boards[2];
    b["clips"][0]["duration_seconds"] = "15";
    app::storage::write_json(file, b);
    EXPECT_EQ(p->_cached_storyboard(3, Json())["clips"][0]["duration_seconds"], 15.0);

    // A stale fingerprint is reported and refused.
    Json changed = input[2];
    changed["title"] = "新版";
    EXPECT_EQ(p->_storyboard_report(changed, boards[2])["issues"],
              Json::array({"锁定剧本已更新，当前分镜来自旧版剧本"}));
    // The report treats a board without a script as stale, although the cache lookup above
    // accepted that pairing.
    EXPECT_EQ(p->_storyboard_report(Json(), boards[2])["status"], "stale");
}

// Every shape that keeps the stage from taking up a writer's board is named,
// and exactly those make it refuse the board.
TEST_F(StoryboardStage, AWritersBoardIsRefusedExactlyForTheFaultsItIsNamedBy) {
    auto p = make(3);
    llm.set_default(good_plan);
    const Json input = scripts(3);
    Json writer = p->_storyboards(story_bible(), good_outline(3), input, fixture.assets)[2];
    // The mark alone turns this generated board into a writer's board for the checks below.
    writer["user_edited"] = true;
    const stdfs::path file = p->dir / board_file(3);
    namespace bf = app::pipeline::board_fault;
    using Fault = std::pair<std::optional<std::size_t>, std::string>;
    // An empty expectation means the board is taken up. The last case fixes the order: by clip,
    // and within clip 7 the missing id before the missing shots.
    const std::vector<std::tuple<const char*, std::function<void(Json&)>, std::vector<Fault>>> cases = {
        {"as saved", [](Json&) {}, {}},
        {"a shot list emptied", [](Json& b) { b["clips"][1]["shots"] = Json::array(); }, {}},
        {"a block without a shot line", [](Json& b) { b["clips"][2].erase("shots"); }, {{2, bf::NO_SHOTS}}},
        {"shots of another type", [](Json& b) { b["clips"][0]["shots"] = "镜头"; }, {{0, bf::NO_SHOTS}}},
        {"a clip without its id", [](Json& b) { b["clips"][4]["clip_id"] = ""; }, {{4, bf::NO_CLIP_ID}}},
        {"a clip that is no record", [](Json& b) { b["clips"][3] = "片段"; }, {{3, bf::NOT_A_CLIP}}},
        {"every block deleted", [](Json& b) { b["clips"] = Json::array(); }, {{std::nullopt, bf::NO_CLIPS}}},
        {"another episode", [](Json& b) { b["episode"] = 4; }, {{std::nullopt, bf::OTHER_EPISODE}}},
        {"two blocks at fault",
         [](Json& b) {
             b["clips"][0].erase("shots");
             b["clips"][7].erase("clip_id");
             b["clips"][7].erase("shots");
         },
         {{0, bf::NO_SHOTS}, {7, bf::NO_CLIP_ID}, {7, bf::NO_SHOTS}}},
    };
    for (const auto& [name, edit, expected] : cases) {
        SCOPED_TRACE(name);
        // A new copy for each case, so changes do not pile up.
        Json board = writer;
        edit(board);
        std::vector<Fault> found;
        for (const auto& fault : app::pipeline::writer_board_faults(board, 3)) found.emplace_back(fault.clip, fault.kind);
        EXPECT_EQ(found, expected);
        app::storage::write_json(file, board);
        // Ties the two functions together: the cache refuses the board exactly when at least one
        // fault is named. The matching script is passed, so a stale fingerprint cannot be the
        // cause.
        EXPECT_EQ(p->_cached_storyboard(3, input[2]).is_null(), !expected.empty());
    }
    // A generated board is judged by its own checks, not named as a writer's.
    Json generated = writer;
    // The same fault as in the table, but without the mark the list stays empty.
    generated.erase("user_edited");
    generated["clips"][2].erase("shots");
    EXPECT_TRUE(app::pipeline::writer_board_faults(generated, 3).empty());
}

TEST_F(StoryboardStage, CorruptSavedBoard) {
    auto p = make(1);
    llm.set_default(good_plan);
    // std::ofstream does not create folders, so this write makes 05_storyboards exist before the
    // broken file goes in.
    app::storage::write_json(p->dir / "05_storyboards/placeholder.json", Json::object());
    const stdfs::path file = p->dir / board_file(1);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the stage runs.
    std::ofstream(file) << "{ not json";
    try {
        p->_storyboards(story_bible(), good_outline(1), scripts(1), fixture.assets);
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_TRUE(app::text::contains(e.what(), "05_storyboards/episode_001.json")) << e.what();
    }
    // The broken file stops the run before any model call, and the error names it.
    EXPECT_EQ(llm.request_count(), 0u);
    // A forced run replaces the broken board instead of failing on it.
    const Json boards = p->_storyboards(story_bible(), good_outline(1), scripts(1), fixture.assets, true);
    EXPECT_EQ(llm.request_count(), 1u);
    EXPECT_EQ(read(*p, board_file(1)), boards[0]);
    // The old bytes must survive next to the new board, under a name that contains
    // "episode_001.corrupt-".
    bool aside = false;
    for (const auto& entry : stdfs::directory_iterator(p->dir / "05_storyboards"))
        if (app::text::contains(entry.path().filename().string(), "episode_001.corrupt-")) aside = true;
    EXPECT_TRUE(aside);
}

// An autosave of the editor while the run works on other episodes stays in the index.
TEST_F(StoryboardStage, EditorSaveDuringTheRunIsKept) {
    auto p = make(2, 1);
    llm.set_default(good_plan);
    const Json input = scripts(2);
    p->_storyboards(story_bible(), good_outline(2), input, fixture.assets);
    std::atomic<bool> saved{false};
    Json changed = input;
    // Only episode 2 becomes stale, so its request arrives while the run is reusing the board of
    // episode 1.
    changed[1]["title"] = "改";
    llm.set_default([&](const LlmRequest& r) {
        // The exchange lets the save happen once, even if the model were asked again.
        if (!saved.exchange(true)) {
            Json board = app::storage::read_json(p->dir / board_file(1));
            const Json assets = st::load_assets(p->dir);
            std::string text = st::render(board, assets);
            // The added newline is the only difference from the rendered text, and the board still
            // ends up marked as edited by the user.
            text += "\n";
            st::save_board(p->dir, p->dir / board_file(1), st::apply_edits(board, text, assets));
        }
        return good_plan(r);
    });
    const Json boards = p->_storyboards(story_bible(), good_outline(2), changed, fixture.assets);
    // The run has to pick up the board saved in the meantime; returning the copy from its start
    // would lose the mark here and in the index.
    EXPECT_EQ(boards[0]["user_edited"], true);
    EXPECT_EQ(read(*p, "05_storyboards_index.json")[0]["user_edited"], true);
}

TEST_F(StoryboardStage, ContinuityReview) {
    auto p = make(10);
    p->cfg.pilot_episodes = 2;
    // In the first board clip 1 has no continuity_out and clip 2 only blanks, so both are listed
    // and the last also lacks a closing state. In the second board the 5 is no clip record, and
    // that is its only reported issue.
    Json boards = Json::parse(R"([
      {"clips": [{"continuity_in": "a"}, {"continuity_in": "b", "continuity_out": "  "}]},
      {"clips": [{"continuity_out": "x"}, 5, {"continuity_in": "c", "continuity_out": "d"}]}])");
    // Recognisable content, so the byte comparison below shows whether the review rewrote the
    // index.
    app::storage::write_json(p->dir / "03_scripts_index.json", Json::array({"keep"}));
    const std::string before = read_file(p->dir / "03_scripts_index.json");
    p->_review_active_continuity(Json(), scripts(10), boards, true);
    EXPECT_EQ(read(*p, "05_continuity_reviews/episode_001.json"),
              Json::parse(R"({"episode": 1, "deterministic": true,
                              "issues": ["片段1/2缺少衔接状态", "末片段缺少结尾状态，无法承接下一集"]})"));
    EXPECT_EQ(read(*p, "05_continuity_reviews/episode_002.json")["issues"], Json::array({"片段2格式错误"}));
    // Ten scripts are passed, but before approval the review stops after the two pilot episodes.
    EXPECT_FALSE(stdfs::exists(p->dir / "05_continuity_reviews/episode_003.json"));
    EXPECT_EQ(read_file(p->dir / "03_scripts_index.json"), before);
    EXPECT_EQ(read(*p, "05_storyboards_index.json"), boards);
    p->cfg.pilot_approved = true;
    // Three scripts meet two boards, so episode 3 is reviewed as having no clips to submit. This
    // call also writes the script index, which the earlier one left alone.
    p->_review_active_continuity(Json(), scripts(3), boards, false);
    EXPECT_EQ(read(*p, "05_continuity_reviews/episode_003.json")["issues"], Json::array({"分镜没有可提交的片段"}));
    EXPECT_EQ(read(*p, "03_scripts_index.json").size(), 3u);
    const Json soft = read(*p, "quality_soft_issues.json");
    // All issues of one episode are joined by "；" into a single soft finding.
    EXPECT_EQ(soft[0]["problem"], "片段1/2缺少衔接状态；末片段缺少结尾状态，无法承接下一集");
}

// Scripts to boards through the fake model, an edit in the storyboard editor,
// its save, then the gates before video.
TEST_F(StoryboardStage, EndToEndThroughEditAndGates) {
    auto p = make(3, 3);
    p->cfg.pilot_approved = true;
    // Must be on disk before load_assets is called below.
    app::storage::write_json(p->dir / "04_assets.json", fixture.assets);
    const Json input = scripts(3);
    app::storage::write_json(p->dir / "03_scripts_index.json", input);
    std::mutex lock;
    std::map<int, int> asked;
    llm.set_default([&](const LlmRequest& r) {
        const int e = asked_episode(r);
        int n;
        {
            // Replies may run on several threads, and operator[] inserts missing episodes into the
            // map, so both the lookup and the count need the lock.
            std::lock_guard guard(lock);
            n = asked[e]++;
        }
        if (e == 2 && n == 0) return answer(Json::array({"wrong shape"}));
        if (e == 3 && n == 0) return answer_text("{\"episode\": 3, \"clips\": [");
        // Attempt 0 was answered on the line before, so this covers attempts 1 and 2, and attempt
        // 3 falls through to the good plan.
        if (e == 3 && n <= 2) return wrong_scene_plan(r);
        return good_plan(r);
    });
    Json boards = p->_storyboards(story_bible(), good_outline(3), input, st::load_assets(p->dir));
    EXPECT_EQ(asked[1], 1);
    EXPECT_EQ(asked[2], 2);
    EXPECT_EQ(asked[3], 4);  // malformed (the call's retry), two wrong scenes, then accepted

    // The editor: render, edit one field and add an untimed line, merge, save.
    const Json assets = st::load_assets(p->dir);
    const Json stored = read(*p, board_file(1));
    std::string text = st::render(stored, assets);
    const auto at = text.find("空间：");
    // Replaces the first such line from its label up to, but not including, the line break, so the
    // lines after it stay in place.
    text.replace(at, text.find('\n', at) - at, "空间：大堂前台左侧");
    // Inserted before the line break that leads to the first sound line, which puts the new line
    // at the end of the first clip's dialogue. "待配时" stands where the seconds would be and is
    // stored as "?".
    text.insert(text.find("\n音效："), "\n  @林晚（待配时-待配时秒）：你先别走");
    const Json merged = st::apply_edits(stored, text, assets);
    st::save_board(p->dir, p->dir / board_file(1), merged);
    const Json index = read(*p, "05_storyboards_index.json");
    // Saving a board also updates its entry in the index.
    EXPECT_EQ(index[0], merged);
    EXPECT_EQ(merged["clips"][0]["spatial_anchor"], "大堂前台左侧");
    EXPECT_EQ(merged["clips"][0]["dialogue"].back()["start_second"], "?");
    // Fields the user did not touch keep their stored values through the merge.
    EXPECT_EQ(merged["clips"][0]["video_prompt"], stored["clips"][0]["video_prompt"]);
    EXPECT_EQ(merged["clips"][0]["camera_plan"], stored["clips"][0]["camera_plan"]);

    // An untimed line: the structural gate and the reference audit say so in Chinese.
    Json gated = merged;
    try {
        p->_validate_storyboard(gated, 1, input[0]);
    } catch (const app::ValueError& e) {
        EXPECT_TRUE(app::text::starts_with(e.what(), "第1集")) << e.what();
    }
    const Json audit = p->_write_reference_audit(index, assets);
    EXPECT_EQ(read(*p, "05_reference_audit.json"), audit);
    bool untimed = false;
    for (const auto& issue : audit["issues"])
        if (app::text::contains(issue.get<std::string>(), "禁止问号")) untimed = true;
    EXPECT_TRUE(untimed) << audit.dump();
    EXPECT_EQ(audit["count"], audit["issues"].size());
    EXPECT_EQ(p->job->stage, "引用校验");

    // The coverage gate passes the user's board and the generated ones.
    Json scoped = index;
    // A clean pass means no exception. The user's board is listed as user_edited and not as
    // checked, even with its untimed line.
    p->_check_storyboard_coverage(scoped);
    const Json coverage = read(*p, "05_storyboard_coverage.json");
    ASSERT_EQ(coverage.size(), 3u);
    EXPECT_EQ(coverage[0]["status"], "user_edited");
    EXPECT_EQ(coverage[1]["status"], "checked");
    EXPECT_EQ(coverage[1]["issues"], Json::array());

    // A board planned from an older script stops the video.
    scoped[2]["source_script_sha256"] = "0000";
    try {
        p->_check_storyboard_coverage(scoped);
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "分镜覆盖检查发现 1 处问题，视频未提交。第3集 锁定剧本已更新，当前分镜来自旧版剧本。"
                  "请在第6步重生分镜。详见 05_storyboard_coverage.json");
    }
    // The report is written before the error is raised, so the file named in the message already
    // shows the stale board.
    EXPECT_EQ(read(*p, "05_storyboard_coverage.json")[2]["status"], "stale");
}
