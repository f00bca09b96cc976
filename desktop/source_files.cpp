#include "desktop/source_files.h"

#include <algorithm>
#include <variant>

#include "app/base/text.h"
#include "app/base/value.h"

namespace desktop {

namespace {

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

using Piece = std::variant<std::string, std::string>;  // 0: text, 1: digits

std::vector<std::pair<bool, std::string>> natural_key(const std::string& name) {
    std::vector<std::pair<bool, std::string>> key;  // (is number, piece)
    std::string current;
    bool digits = false;
    key.emplace_back(false, "");
    for (char c : name) {
        const bool d = c >= '0' && c <= '9';
        if (d != digits) {
            key.back().second = current;
            key.emplace_back(d, "");
            current.clear();
            digits = d;
        }
        current.push_back(c);
    }
    key.back().second = current;
    if (digits) key.emplace_back(false, "");
    for (auto& [number, piece] : key) {
        if (number) {
            const std::size_t nz = piece.find_first_not_of('0');
            piece = nz == std::string::npos ? "0" : piece.substr(nz);
        } else {
            piece = app::text::lower(piece);
        }
    }
    return key;
}

int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

bool natural_less(const std::string& a, const std::string& b) {
    const auto ka = natural_key(a), kb = natural_key(b);
    const std::size_t n = std::min(ka.size(), kb.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int c = ka[i].first ? compare_numbers(ka[i].second, kb[i].second)
                                  : (ka[i].second < kb[i].second ? -1 : ka[i].second > kb[i].second ? 1 : 0);
        if (c != 0) return c < 0;
    }
    return ka.size() < kb.size();
}

std::vector<std::string> source_file_names(const std::filesystem::path& folder, const app::Json& cfg_in) {
    const app::Json cfg = cfg_in.is_object() ? cfg_in : app::Json::object();
    const std::vector<std::string> names = cleaned(cfg.contains("source_files") ? cfg["source_files"] : app::Json());
    if (!names.empty()) {
        const std::vector<std::string> order = cleaned(cfg.contains("merge_order") ? cfg["merge_order"] : app::Json());
        if (order.empty()) return names;
        std::vector<std::string> ranked;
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
        return {};
    }
    std::stable_sort(out.begin(), out.end(), natural_less);
    return out;
}

std::pair<std::string, std::string> source_display(const app::Json& names_in, const app::Json& fallback_name) {
    const std::vector<std::string> names = cleaned(names_in);
    if (names.empty()) return {app::value::text_form(fallback_name), ""};
    if (names.size() == 1) return {names.front(), ""};
    const std::string n = std::to_string(names.size());
    return {names.front() + " 等 " + n + " 份", "已合并 " + n + " 份原文"};
}

}  // namespace desktop
