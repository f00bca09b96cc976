/*
 * Source names come from the configuration when it lists any, and otherwise from the files in the
 * "originals" folder. Configured names follow the merge order, listed files the natural order.
 */
#include "desktop/source_files.h"

#include <algorithm>

#include "app/base/text.h"
#include "app/base/value.h"
#include "desktop/novel_import.h"

namespace desktop {

namespace {

// Gives the stripped, non-empty texts of an array; any other value counts as an empty list.
std::vector<std::string> cleaned(const app::Json& v) {
    std::vector<std::string> out;
    if (app::value::is_empty(v)) return out;
    if (!v.is_array()) return out;
    for (const auto& item : v) {
        std::string s = app::text::strip(app::value::text_form(item));
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

bool natural_less(const std::string& a, const std::string& b) {
    return novel_import::natural_key_less(novel_import::natural_key(a), novel_import::natural_key(b));
}

std::vector<std::string> source_file_names(const std::filesystem::path& folder, const app::Json& cfg_in) {
    const app::Json cfg = cfg_in.is_object() ? cfg_in : app::Json::object();
    const std::vector<std::string> names = cleaned(cfg.contains("source_files") ? cfg["source_files"] : app::Json());
    if (!names.empty()) {
        const std::vector<std::string> order = cleaned(cfg.contains("merge_order") ? cfg["merge_order"] : app::Json());
        if (order.empty()) return names;
        std::vector<std::string> ranked;
        // The merge order ranks names but cannot add them, and names it omits follow in their own
        // order: names a, b, c with order c, x, a give c, a, b.
        for (const auto& o : order)
            if (std::find(names.begin(), names.end(), o) != names.end()) ranked.push_back(o);
        std::vector<std::string> out = ranked;
        for (const auto& n : names)
            if (std::find(ranked.begin(), ranked.end(), n) == ranked.end()) out.push_back(n);
        return out;
    }
    std::vector<std::string> out;
    std::error_code ec;
    const auto originals = folder / "originals";
    if (!std::filesystem::is_directory(originals, ec)) return out;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(originals)) {
            if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
        }
    } catch (const std::exception&) {
        // A listing that breaks off is dropped whole, so callers never take part of the files for
        // all of them.
        return {};
    }
    // Natural order puts 2.txt before 10.txt, which a plain string sort would reverse.
    std::stable_sort(out.begin(), out.end(), natural_less);
    return out;
}

std::pair<std::string, std::string> source_display(const app::Json& names_in, const app::Json& fallback_name) {
    // One name stands alone with no subtitle; with three, the title is the first name plus a count
    // of 3, and the count includes that first file.
    const std::vector<std::string> names = cleaned(names_in);
    if (names.empty()) return {app::value::text_form(fallback_name), ""};
    if (names.size() == 1) return {names.front(), ""};
    const std::string n = std::to_string(names.size());
    return {names.front() + " 等 " + n + " 份", "已合并 " + n + " 份原文"};
}

}  // namespace desktop
