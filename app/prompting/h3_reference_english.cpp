// English version of a compiled H3 prompt: only the Chinese direction
// fragments between protected tokens go to the translator, in one request;
// dialogue blocks, reference labels, markers, timings and headers never leave
// the prompt. Translation is best effort: a fragment without a usable answer
// keeps its Chinese text and a note says so.
#include <algorithm>
#include <tuple>

#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/prompting/h3_reference.h"
#include "app/prompting/h3_reference_internal.h"

namespace app::h3_reference {

// Serves two ends: english_h3_prompt cuts the prompt at each match, and later refuses a
// translation that contains one. DOTALL with the lazy `.*?` lets a dialogue block run over line
// breaks yet stop at its first closing tag. The section headers count only at the start of a line.
const Regex& _H3_PROTECTED() {
    static const Regex re(
        "<d>.*?</d>|<(?:Subject|Picture|Video|Audio) \\d+>|\\(S\\d+\\)|\\[Shot \\d+\\]|\\b\\d{2}:\\d{2}\\.\\d{3}\\b|"
        "\\b\\d+\\.\\d{2}s\\b|(?m:^(?:subject_definitions|summary|retention_analysis|detailed_description|"
        "overall_soundscape|non_diegetic_music):)",
        Regex::DOTALL);
    return re;
}

namespace {

// Punctuation such as “，” lies outside both ranges, so a gap holding nothing but punctuation is
// not sent for translation.
const Regex& cjk() {
    static const Regex re("[\\x{3400}-\\x{9fff}\\x{20000}-\\x{323af}]");
    return re;
}

const Regex& unreadable() {
    static const Regex re(
        "un[- ]?readable[- ]?(?:text|script|characters|words)?|illegible|garbled|乱码|不可读|看不懂|无法识别|[?？]{3,}",
        Regex::IGNORECASE);
    return re;
}

// Rows run in order. The “script” row has to come first, since the next row would otherwise turn
// “unreadable script” into “a short saying”.
const std::vector<_PatternRow>& junk_replacements() {
    static const std::vector<_PatternRow> rows = _pattern_rows({
        {"un[- ]?readable[- ]?script", "terse, aphoristic", Regex::IGNORECASE},
        {"unreadable(?:\\s+(?:text|words|characters|script))?", "a short saying", Regex::IGNORECASE},
        {"illegible|garbled|乱码|不可读|看不懂|无法识别", "a short saying", Regex::IGNORECASE},
        {"[?？]{3,}", "a short saying"},
    });
    return rows;
}

}  // namespace

// Returns the first placeholder exactly as it stands in the text, so that the caller can quote it;
// empty means none was found.
std::string translation_issue(const Json& value) {
    const std::string text = value::text_or_empty(value);
    const auto m = unreadable().search(text);
    return m ? m->str() : std::string();
}

std::string repair_translation(const Json& value) {
    static const Regex repeats(_ws("(?:\\ba short saying\\b\\s*){2,}"));
    static const Regex spaces(_ws("\\s{2,}"));
    std::string out = value::text_or_empty(value);
    // Text without a placeholder leaves here untouched, its spacing included.
    if (translation_issue(Json(out)).empty()) return out;
    for (const auto& row : junk_replacements()) out = row.pattern.replace(out, row.text);
    out = repeats.replace(out, "a short saying");
    out = spaces.replace(out, " ");
    return text::strip_chars(out, U" ,;:");
}

std::string english_h3_prompt(const std::string& prompt, const Translator& translate,
                              std::vector<std::string>* issues) {
    // Fragment text -> every (start, end) byte span it occupies, in order of
    // first appearance, so the numbering depends on the prompt alone.
    std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>> fragments;
    auto add_gap = [&](std::size_t from, std::size_t to) {
        const std::string_view gap = std::string_view(prompt).substr(from, to - from);
        if (!cjk().test(gap)) return;
        const std::string lead_trimmed = text::lstrip(gap);
        const std::string trimmed = text::rstrip(lead_trimmed);
        // Offsets are bytes. A gap at 10 with two leading spaces gives a span starting at 12, so
        // the white space around a fragment stays in the prompt.
        const std::size_t start = from + (gap.size() - lead_trimmed.size());
        const std::pair<std::size_t, std::size_t> span{start, start + trimmed.size()};
        // Equal fragments share one entry: they are translated once and each occurrence gets the
        // same wording.
        auto it = std::find_if(fragments.begin(), fragments.end(), [&](const auto& f) { return f.first == trimmed; });
        if (it == fragments.end()) fragments.push_back({trimmed, {span}});
        else it->second.push_back(span);
    };
    std::size_t last = 0;
    for (const auto& m : _H3_PROTECTED().find_all(prompt)) {
        add_gap(last, m.start());
        last = m.end();
    }
    // Covers the text after the last protected token, or the whole prompt when there is none.
    add_gap(last, prompt.size());
    if (fragments.empty()) return prompt;

    Json request = Json::object();
    for (std::size_t i = 0; i < fragments.size(); ++i) request[std::to_string(i + 1)] = fragments[i].first;
    Json answer = translate(request);
    // An answer of the wrong shape becomes an empty object, so each fragment falls back to its
    // Chinese text. An exception from `translate` is not caught here.
    if (!answer.is_object()) answer = Json::object();

    std::vector<std::tuple<std::size_t, std::size_t, std::string>> edits;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        const std::string key = std::to_string(i + 1);
        const Json* candidate = answer.contains(key) ? &answer[key] : nullptr;
        std::string final_text = fragments[i].first;
        bool usable = false;
        if (candidate && candidate->is_string()) {
            std::string text = candidate->get<std::string>();
            const std::string defect = translation_issue(Json(text));
            if (!defect.empty()) {
                text = repair_translation(Json(text));
                // Noted before the checks below, so a fragment that is repaired and then refused
                // gets two notes.
                if (issues) issues->push_back("导演说明 " + key + " 含翻译占位符“" + defect + "”，已按代码修复");
            }
            const std::string trimmed = text::strip(text);
            // A tag, label, marker or timing inside a translation would add structure the compiled
            // prompt did not have, so such an answer is refused.
            if (!trimmed.empty() && !_PROVIDER_TAG().test(text) && !_H3_PROTECTED().test(text)) {
                usable = true;
                final_text = trimmed;
            }
        }
        if (!usable && issues) issues->push_back("导演说明 " + key + " 保留中文原文");
        for (const auto& [start, end] : fragments[i].second) edits.emplace_back(start, end, final_text);
    }
    // From the end backwards, so earlier spans keep their offsets.
    std::sort(edits.begin(), edits.end(), std::greater<>());
    std::string out = prompt;
    for (const auto& [start, end, text] : edits) out.replace(start, end - start, text);
    return out;
}

}  // namespace app::h3_reference
