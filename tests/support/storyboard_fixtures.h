#pragma once
// A realistic eight-clip episode (locked script, asset library and the
// model's shot plan) and the storyboard stage's order of rules over it, for
// tests and benchmarks that break one thing at a time.
#include <string>
#include <vector>

#include "app/base/json.h"

namespace test_support {

struct StoryboardEpisode {
    app::Json script;
    app::Json assets;
    app::Json answer;  // plan format 2, as the model writes it
};

// tests/fixtures/storyboard_episode.json, episode 3.
StoryboardEpisode storyboard_episode();

// The fixture's plan with its clip ids written for `episode`.
app::Json storyboard_plan_for(long long episode);

// Where a board stopped and why: stage "" with no issues means it would be stored.
struct StageResult {
    std::string stage;  // "compile", "camera", "validate", "audit" or ""
    std::vector<std::string> issues;
    app::Json board;
};

// Stamp, compile, promote and check the camera, validate (timing the
// dialogue), carry off-screen prop rows, repair payoff coverage, then the
// coverage and strict audits, as the storyboard stage runs them.
StageResult run_storyboard_stages(const app::Json& script, const app::Json& answer, const app::Json& assets,
                                  long long episode = 3);

}  // namespace test_support
