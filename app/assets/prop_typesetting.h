#pragma once
// Render legible text-bearing paper props from locked asset data: contracts,
// receipts, letters and ledgers are typeset from the library's visible text
// instead of being drawn by an image model, so every word is the locked one.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::prop_typesetting {

namespace stdfs = std::filesystem;

inline constexpr int PAGE_WIDTH = 1080;
inline constexpr int PAGE_HEIGHT = 1440;

extern const char* const LIMITS_MESSAGE;
extern const char* const TITLE_TOO_WIDE_MESSAGE;
extern const char* const OVERFLOW_MESSAGE;
extern const char* const NO_FONT_MESSAGE;

// "document", "ledger" or "" (not a typeset paper prop).
std::string text_layout(const Json& record);

struct FontChoice {
    std::string path;
    int face = 0;
};
// The candidate font files in their order (environment first).
std::vector<FontChoice> _font_candidates();
// The first candidate whose face covers every non-blank character of `text`.
FontChoice _fonts(const std::string& text);

// Typesets the prop on a 1080x1440 page and replaces `target` (PNG for ".png",
// JPEG q95 4:4:4 for ".jpg"/".jpeg"); on a refusal or failure the target is
// left as it was. Refusals raise ValueError with the messages above.
void render(const Json& record, const stdfs::path& target);

}  // namespace app::prop_typesetting
