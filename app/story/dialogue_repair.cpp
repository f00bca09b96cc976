// Mechanical script defects removed in code, so that a whole episode is never
// sent back to the model for them: bracketed actions inside spoken lines and
// body movements inside delivery directions.
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"
#include "app/story/dialogue_internal.h"

namespace app::dialogue {

namespace {

const Regex& bracket_group() {
    static const Regex re("[（(][^）)]{0,60}[）)]");
    return re;
}

const Regex& separator_run() {
    static const Regex re("[，,、；;]+");
    return re;
}

constexpr std::u32string_view TRIM_SET = U" ，,、；;";
constexpr const char* FALLBACK_DELIVERY = "压低声音，语速偏慢";

void repair_line(Json& line) {
    const std::string raw = detail::line_field_text(line);
    const std::string cleaned = text::strip(bracket_group().replace(raw, ""));
    if (cleaned != raw) line[line.contains("line") ? "line" : "text"] = cleaned;

    const std::string delivery = text::strip(detail::field_text(line, "delivery"));
    const std::string without = text::strip(bracket_group().replace(delivery, ""));
    if (delivery_issue(Json(delivery)).empty() && without == delivery) return;
    std::string kept = detail::delivery_action_pattern().replace(without, "");
    kept = text::strip_chars(separator_run().replace(kept, "，"), TRIM_SET);
    line["delivery"] = kept.empty() ? std::string(FALLBACK_DELIVERY) : kept;
}

}  // namespace

Json& repair_script_style(Json& script) {
    const Json* scenes = detail::list_field(script, "scenes");
    if (!scenes) return script;
    for (auto& scene : script["scenes"]) {
        if (!scene.is_object()) continue;
        if (!detail::list_field(scene, "dialogue")) continue;
        for (auto& line : scene["dialogue"]) {
            if (line.is_object()) repair_line(line);
        }
    }
    return script;
}

}  // namespace app::dialogue
