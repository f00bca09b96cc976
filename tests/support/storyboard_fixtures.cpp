/*
 * Loads the stored episode, renumbers its plan and runs a plan through the storyboard rules in a
 * fixed order. The first three steps each end the run when they find a fault; the two closing
 * audits both report. One board passes through every step and is changed on the way, and it is
 * returned wherever the run ends.
 */
#include "tests/support/storyboard_fixtures.h"

#include <cstdio>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/storyboard/camera_plan.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_gates.h"

using app::Json;

namespace test_support {

StoryboardEpisode storyboard_episode() {
    const Json all = app::json::parse(app::fs::read_utf8(std::string(VNT_FIXTURES_DIR) + "/storyboard_episode.json"));
    return {all["script"], all["assets"], all["answer"]};
}

Json storyboard_plan_for(long long episode) {
    Json plan = storyboard_episode().answer;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "E%02lld_", episode);
    // Four characters are cut off, the length of a prefix such as E03_. For episode 12 an id E03_x
    // becomes E12_x; an id shorter than four characters makes substr throw.
    for (auto& clip : plan["clips"]) clip["clip_id"] = prefix + clip["clip_id"].get<std::string>().substr(4);
    return plan;
}

StageResult run_storyboard_stages(const Json& script, const Json& answer, const Json& assets, long long episode) {
    namespace sc = app::storyboard_checks;
    StageResult result;
    Json board = sc::stamp_board(answer, episode);
    result.issues = sc::compile_shot_plan(script, board, assets);
    if (!result.issues.empty()) {
        result.stage = "compile";
        result.board = std::move(board);
        return result;
    }
    // Promotion edits the clips in place and must come before the check, which then reports what
    // is still static.
    app::camera_plan::ensure_dynamic_camera(board["clips"]);
    result.issues = app::camera_plan::static_camera_issues(board);
    if (!result.issues.empty()) {
        result.stage = "camera";
        result.board = std::move(board);
        return result;
    }
    try {
        const long long clips = static_cast<long long>(board["clips"].size());
        // The clip count comes from the board itself. The last argument is [4, 8] for eight clips
        // and [4, 11] for eleven.
        app::storyboard_gates::validate_storyboard(board, episode, clips, 15, 3.2, 20, script, Json::array({4, std::max(8LL, clips)}));
    } catch (const app::ValueError& e) {
        result.stage = "validate";
        // A ValueError becomes an ordinary result; other exception types pass through to the
        // caller.
        result.issues = {e.what()};
        result.board = std::move(board);
        return result;
    }
    // Both calls edit the board before the audits read it.
    sc::carry_offscreen_props(board);
    app::storyboard_gates::repair_storyboard_coverage(script, board);
    const Json coverage = app::storyboard_gates::audit_storyboard_coverage(script, board);
    result.issues = coverage["issues"].get<std::vector<std::string>>();
    for (auto& issue : sc::audit(script, board, 3.2)) result.issues.push_back(std::move(issue));
    if (!result.issues.empty()) result.stage = "audit";
    result.board = std::move(board);
    return result;
}

}  // namespace test_support
