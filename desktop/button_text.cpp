/*
 * Shortens a button's wording by trying rules in order, the first match winning: blank text, an
 * exact shortcut, the pilot confirmation, a percentage behind other wording, and last a plain cut
 * to BUTTON_TEXT_LIMIT.
 */
#include "desktop/button_text.h"

#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "desktop/constants.h"

namespace desktop {

std::string _short_button_text(const std::string& text) {
    static const app::Regex spaces(R"([\s·…]+)");
    static const app::Regex pilot(R"(确认前\d+集)");
    static const app::Regex percent(R"((\d{1,3}%))");
    static const app::Regex non_digit(R"([^\d])");
    const std::string raw = app::text::strip(text);
    if (raw.empty()) return "";
    const std::string cleaned = spaces.replace(raw, "");
    for (const auto& [label, face] : _BUTTON_TEXT_SHORTCUTS())
        if (cleaned == label) return face;
    if (pilot.test(cleaned)) return "确认续跑";
    if (auto m = percent.search(cleaned)) {
        // Something other than a digit must come before the percentage: 生成中45% gives 45%, while
        // 1234%, where only 234% matches, falls through to the cut.
        if (non_digit.test(std::string_view(cleaned).substr(0, m->start()))) return m->str(1);
    }
    return app::text::left(cleaned, BUTTON_TEXT_LIMIT);
}

std::string _short_button_text(const app::Json& text) {
    if (app::value::is_empty(text)) return "";
    return _short_button_text(app::value::text_form(text));
}

}  // namespace desktop
