#pragma once
// Well-formed episode cards, outlines, bibles and scripts that pass every
// structural gate, for tests that then break one thing at a time.
#include "app/base/json.h"

namespace test_support {

// The locked outcome the fixture bible and the last card agree on.
extern const char* const LOCKED_OUTCOME;

app::Json story_bible();
app::Json good_card(int episode, int total);
app::Json good_outline(int total);
app::Json good_script(int episode, bool final = false);

}  // namespace test_support
