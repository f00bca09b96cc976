/*
 * Asks a model, through the injected call, to set a source novel beside its adaptation, then holds
 * the answer against the inputs. generate packs shortened texts, bible extracts and the rename map
 * into one payload, while its checks use the full texts. Money amounts in each plot summary must
 * occur in the matching text, or the model gets a second try with the offending terms listed.
 * Character rows are then filtered by name and by the rename plan. Failed checks surface as
 * ValueError, and no state outlives a call.
 */
#include "app/story/story_comparison.h"

#include <map>
#include <set>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/story/fingerprints.h"

namespace app::story_comparison {

namespace {

constexpr std::size_t SOURCE_LIMIT = 30000;
constexpr std::size_t ADAPTED_LIMIT = 18000;
constexpr std::size_t TIMELINE_LIMIT = 6000;
constexpr std::size_t LOGLINE_CUT = 1000;
constexpr std::size_t BIBLE_CHARACTERS = 24;
constexpr std::size_t FIELD_CUT = 240;
constexpr std::size_t MAX_ROWS = 8;
constexpr const char* MARKER = "\n\n〔中间节选省略〕\n\n";

// Only texts count here: numbers and other values read as empty.
std::string _text(const Json& value) {
    return value.is_string() ? text::strip(value.get_ref<const std::string&>()) : std::string();
}

// A record that is no object, a missing key and a value that is no text all read as empty, so
// callers need a single empty() test.
std::string field(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) ? _text(record.at(key)) : std::string();
}

// Copies out the object items and drops the rest. A value that is no array gives an empty list, so
// generate can loop over absent or malformed sections.
std::vector<Json> _dicts(const Json& value) {
    std::vector<Json> out;
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_object()) out.push_back(item);
    return out;
}

// Compares exact terms as money_terms yields them; an empty result means every amount found in the
// plot is in the allowed set.
std::vector<std::string> unsupported(const std::string& plot, const std::set<std::string>& allowed) {
    std::vector<std::string> out;
    for (const auto& term : adaptation::money_terms(plot))
        if (!allowed.count(term)) out.push_back(term);
    return out;
}

}  // namespace

std::string _excerpt(std::string_view text_value, std::size_t limit) {
    // Length and offsets count code points, not bytes, so a cut cannot split a multi-byte UTF-8
    // character.
    const std::u32string cps = text::to_u32(text_value);
    if (cps.size() <= limit) return std::string(text_value);
    const std::size_t size = limit / 6;
    std::vector<std::string> slices;
    for (std::size_t index = 0; index < 6; ++index) {
        // Slice 0 sits at the start and slice 5 ends flush with the text. For 60000 characters and
        // a limit of 30000, size is 5000 and the offsets are 0, 11000, 22000, 33000, 44000 and
        // 55000.
        const std::size_t offset = ((cps.size() - size) * index) / 5;
        slices.push_back(text::from_u32(std::u32string_view(cps).substr(offset, size)));
    }
    // The five markers come on top of the slices, so the result can run slightly over the limit.
    return text::join(slices, MARKER);
}

Json generate(const CallFn& call, const std::string& original, const std::string& adapted, const Json& bible,
              const Json& rename_plan) {
    if (text::strip(original).empty() || text::strip(adapted).empty() || !bible.is_object())
        throw ValueError("生成对比需要原著、改编底稿和剧情发展结果");
    const Json plan = rename_plan.is_object() ? rename_plan : Json::object();
    // Keyed by the new name because the row filter looks up the adapted name. A repeated new name
    // keeps its last original.
    Json rename_map = Json::object();
    for (const auto& entry : _dicts(plan.contains("characters") ? plan.at("characters") : Json())) {
        const std::string fresh = field(entry, "new_name");
        const std::string old = field(entry, "original_name");
        if (!fresh.empty() && !old.empty()) rename_map[fresh] = old;
    }
    const std::vector<Json> bible_characters = _dicts(bible.contains("characters") ? bible.at("characters") : Json());
    // Taken from the whole cast, whereas the payload carries the first 24, so a later character
    // still passes the name check.
    std::set<std::string> bible_names;
    for (const auto& c : bible_characters) bible_names.insert(field(c, "name"));

    Json characters = Json::array();
    for (std::size_t i = 0; i < bible_characters.size() && i < BIBLE_CHARACTERS; ++i) {
        Json person = Json::object();
        for (const char* key : {"name", "role", "occupation", "want", "arc"})
            person[key] = text::left(field(bible_characters[i], key), FIELD_CUT);
        characters.push_back(std::move(person));
    }
    std::vector<std::string> lines;
    for (const auto& entry : _dicts(bible.contains("timeline") ? bible.at("timeline") : Json()))
        lines.push_back(field(entry, "event") + " / " + field(entry, "cause") + " / " + field(entry, "effect"));
    Json payload = Json::object();
    payload["original_source"] = _excerpt(original, SOURCE_LIMIT);
    payload["adapted_source"] = _excerpt(adapted, ADAPTED_LIMIT);
    payload["adapted_bible"] = Json{{"logline", text::left(field(bible, "logline"), LOGLINE_CUT)},
                                    {"characters", std::move(characters)},
                                    {"timeline", _excerpt(text::join(lines, "\n"), TIMELINE_LIMIT)}};
    payload["rename_map"] = rename_map;

    // Terms come from the full texts, so an amount that fell into an omitted stretch of an excerpt
    // still counts as confirmed.
    const std::map<std::string, std::set<std::string>> allowed = {
        {"original_plot", adaptation::money_terms(original)}, {"adapted_plot", adaptation::money_terms(adapted)}};
    Json answer;
    // A missing plot summary throws at once; unconfirmed amounts throw only on the second attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        answer = call(PROMPT_FILE, payload, SCHEMA, TOKEN_BUDGET);
        if (!answer.is_object() || field(answer, "original_plot").empty() || field(answer, "adapted_plot").empty())
            throw ValueError("剧本模型未返回完整的原剧情与新剧情对照");
        const auto original_extra = unsupported(field(answer, "original_plot"), allowed.at("original_plot"));
        const auto adapted_extra = unsupported(field(answer, "adapted_plot"), allowed.at("adapted_plot"));
        if (original_extra.empty() && adapted_extra.empty()) break;
        if (attempt == 1) throw ValueError("对比摘要仍含正文未确认的金额，请重新生成剧情对比");
        payload["unsupported_amounts"] = Json{{"original_plot", original_extra}, {"adapted_plot", adapted_extra}};
    }

    // Gives one cleaned side of a row, or null when the name is empty or is neither a substring of
    // the text nor in the known set. A missing occupation or plot gets placeholder wording instead
    // of dropping the person.
    auto person = [](const Json& value, const std::string& text_value, const std::set<std::string>& known) -> Json {
        if (!value.is_object()) return nullptr;
        const std::string name = field(value, "name");
        if (name.empty() || (text_value.find(name) == std::string::npos && !known.count(name))) return nullptr;
        const std::string occupation = field(value, "occupation");
        const std::string plot = field(value, "plot");
        return Json{{"name", name},
                    {"occupation", occupation.empty() ? "未交代" : occupation},
                    {"plot", plot.empty() ? "素材未交代" : plot}};
    };
    Json rows = Json::array();
    std::set<std::string> used_source, used_adapted;
    static const std::set<std::string> no_names;
    for (const auto& entry : _dicts(answer.contains("characters") ? answer.at("characters") : Json())) {
        // The original side must be named in the novel itself, hence the empty set; the adapted
        // side may also be named in the bible alone.
        const Json before = person(entry.contains("original") ? entry.at("original") : Json(), original, no_names);
        const Json after = person(entry.contains("adapted") ? entry.at("adapted") : Json(), adapted, bible_names);
        if (before.is_null() && after.is_null()) continue;
        const std::string source_name = before.is_null() ? "" : before["name"].get<std::string>();
        const std::string adapted_name = after.is_null() ? "" : after["name"].get<std::string>();
        // If the plan renames A to B, a row pairing B with C is dropped, and so is B without an
        // original, because the empty name differs from A.
        if (rename_map.contains(adapted_name) && rename_map[adapted_name].get<std::string>() != source_name) continue;
        // The first row for a name wins. Empty names are never recorded, so several one-sided rows
        // can coexist.
        if (used_source.count(source_name) || used_adapted.count(adapted_name)) continue;
        if (!source_name.empty()) used_source.insert(source_name);
        if (!adapted_name.empty()) used_adapted.insert(adapted_name);
        rows.push_back(Json{{"original", before}, {"adapted", after}});
        // Counts accepted rows, so rejected ones do not use up the limit.
        if (rows.size() >= MAX_ROWS) break;
    }
    return Json{{"original_plot", field(answer, "original_plot")},
                {"adapted_plot", field(answer, "adapted_plot")},
                {"characters", std::move(rows)}};
}

}  // namespace app::story_comparison
