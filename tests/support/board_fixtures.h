#pragma once
// Generated locked scripts with compiled storyboards in the shapes the
// storyboard stage produces, some of whose clips cram too much speech, for the
// planner's property test and benchmark.
#include <cstdint>

#include "app/base/json.h"

namespace test_support {

struct GeneratedEpisode {
    app::Json script;
    app::Json board;
};

// One episode from a seed: three to six scenes of two to eight lines; clips of
// one to seven lines that may run across a scene change; one to three shots
// per scene part, some silent, some missing a speaker from their cast. The
// same seed always gives the same episode.
GeneratedEpisode generated_episode(std::uint64_t seed, int episode);

}  // namespace test_support
