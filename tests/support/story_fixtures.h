#pragma once
// Well-formed episode cards, outlines, bibles and scripts that pass every
// structural gate, for tests that then break one thing at a time.
#include <memory>
#include <string>

#include "app/base/json.h"
#include "app/pipeline/pipeline.h"

namespace test_support {

// The locked outcome the fixture bible and the last card agree on.
extern const char* const LOCKED_OUTCOME;

app::Json story_bible();
app::Json good_card(int episode, int total);
app::Json good_outline(int total);
app::Json good_script(int episode, bool final = false);

// The JSON payload at the start of a stage request's user message.
app::Json leading_json(const std::string& text);

// Project settings for the outline and script stages, with a test model key.
app::models::ProjectConfig story_config(int episodes);
// A pipeline over a fresh project folder (or `folder`, reused as a resume).
std::unique_ptr<app::pipeline::Pipeline> story_pipeline(app::models::ProjectConfig cfg,
                                                         const std::string& folder = "");

}  // namespace test_support
