#include "app/story/fingerprints.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::adaptation {

namespace {

const std::string& ws_class() {
    static const std::string cls = std::string("[") + text::WS_CLASS + "]";
    return cls;
}

// Exact decimal digits of an integral double (glibc prints doubles exactly).
std::string integer_digits(double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Adds a small non-negative number to a decimal digit string, exactly.
std::string add_small(std::string digits, int add) {
    int carry = add;
    for (std::size_t i = digits.size(); i-- > 0 && carry > 0;) {
        const int d = (digits[i] - '0') + carry;
        digits[i] = static_cast<char>('0' + d % 10);
        carry = d / 10;
    }
    if (carry > 0) digits.insert(0, std::to_string(carry));
    return digits;
}

// Digits of any script read as their decimal values.
std::string ascii_number(std::string_view number) {
    std::string out;
    std::size_t i = 0;
    while (i < number.size()) {
        const char32_t cp = text::next_cp(number, i);
        if (cp == U'.') {
            out += '.';
            continue;
        }
        const int d = u_charDigitValue(static_cast<UChar32>(cp));
        out += static_cast<char>('0' + (d >= 0 ? d : 0));
    }
    return out;
}

// Whether the candidate, or another spelling of the same amount, is in use.
// A candidate is digits and a unit, so the spellings that normalise like it
// are few: looking them up keeps a long used set (thousands of source
// amounts) from costing a full scan per candidate. Entries written with
// blanks or digit commas are found through their normalised form, which the
// callers put into the set beside them.
bool taken(const std::string& candidate, const std::string& token, const std::set<std::string>& used) {
    if (candidate == token || used.count(candidate)) return true;
    const std::string norm = _norm_money(candidate);
    if (used.count(norm) || used.count(norm + "整")) return true;
    if (text::ends_with(norm, "万") || text::ends_with(norm, "亿"))
        return used.count(norm + "元") || used.count(norm + "元整");
    return false;
}

}  // namespace

const Regex& MONEY_RE() {
    static const Regex re("(?<![\\d.])(?<!\\d,)\\d+(?:,\\d{3})*(?:\\.\\d+)?" + ws_class() +
                          "*(?:亿元|万元|元整|元|万|亿|块钱|块)(?![\\d])");
    return re;
}

const std::vector<std::string>& OCCUPATIONS() {
    static const std::vector<std::string> words = {
        "会计", "出纳", "医生", "律师", "教师", "老师", "护士", "工程师", "建筑师", "设计师", "记者",
        "编辑", "保安", "警察", "法官", "检察官", "程序员", "收银员", "服务员", "快递员", "司机", "厨师",
        "摊主", "销售员", "客服", "公务员", "工人", "农民", "画家", "歌手", "演员", "作家", "摄影师"};
    return words;
}

std::string _text(const Json& value) { return text::strip(value::text_or_empty(value)); }

namespace {

// The amount without its white space and ASCII commas.
std::string compact_amount(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t at = i;
        const char32_t cp = text::next_cp(value, i);
        if (cp == U',' || text::is_space(cp)) continue;
        out.append(value.substr(at, i - at));
    }
    return out;
}

}  // namespace

std::string _norm_money(std::string_view value) {
    std::string out = compact_amount(value);
    if (text::ends_with(out, "整")) out.resize(out.size() - std::string_view("整").size());
    if (text::ends_with(out, "万元") || text::ends_with(out, "亿元")) out.resize(out.size() - std::string_view("元").size());
    return out;
}

std::set<std::string> money_terms(std::string_view text) {
    std::set<std::string> terms;
    for (const auto& m : MONEY_RE().find_all(text)) terms.insert(_norm_money(m.view()));
    return terms;
}

std::string replace_money(std::string_view text, const std::map<std::string, std::string>& replacements) {
    if (replacements.empty()) return std::string(text);
    return MONEY_RE().replace(text, [&](const Regex::Match& m) {
        auto it = replacements.find(_norm_money(m.view()));
        return it == replacements.end() ? m.str() : it->second;
    });
}

std::set<std::string> occupation_terms(std::string_view text) {
    std::set<std::string> found;
    for (const auto& word : OCCUPATIONS())
        if (text.find(word) != std::string_view::npos) found.insert(word);
    return found;
}

Fingerprint source_fingerprint(std::string_view source_text) {
    return Fingerprint{money_terms(source_text), occupation_terms(source_text)};
}

std::string _next_amount(const Json& original, std::set<std::string>& used) {
    static const Regex NUMBER("\\d+(?:\\.\\d+)?");
    const std::string body = _text(original);
    const auto m = MONEY_RE().search(body);
    if (!m) return body;
    const std::string token = compact_amount(m->view());
    const auto n = NUMBER.search(token);
    const std::string unit = token.substr(n->end());
    const double number = std::strtod(ascii_number(n->view()).c_str(), nullptr);
    const double value = std::trunc(number * 2.7 + 13.0);
    if (!std::isfinite(value)) return body;
    std::string digits = integer_digits(value);
    std::string candidate = digits + unit;
    // Bump until free: a new amount must never repeat another source amount or
    // an amount already handed out, or the leftover check would fire again.
    while (taken(candidate, token, used)) {
        digits = add_small(digits, 7);
        candidate = digits + unit;
    }
    used.insert(candidate);
    return candidate;
}

namespace {

// The new amounts of one artefact: a source amount keeps one new amount in
// every text of it, and no two source amounts share one.
struct Renumbering {
    std::set<std::string> used;
    std::map<std::string, std::string> table;
};

void collect_money_terms(const Json& value, std::set<std::string>& out) {
    if (value.is_string()) {
        for (auto& term : money_terms(value.get_ref<const std::string&>())) out.insert(std::move(term));
    } else if (value.is_structured()) {
        for (const auto& item : value) collect_money_terms(item, out);
    }
}

std::string sanitize_text(std::string_view text, const Fingerprint& fingerprint, Renumbering& numbers) {
    std::map<std::string, std::string> table;
    for (const auto& term : money_terms(text)) {
        if (!fingerprint.amounts.count(term)) continue;
        auto it = numbers.table.find(term);
        if (it == numbers.table.end()) it = numbers.table.emplace(term, _next_amount(Json(term), numbers.used)).first;
        table.insert(*it);
    }
    return table.empty() ? std::string(text) : replace_money(text, table);
}

Json sanitize_value(const Json& value, const Fingerprint& fingerprint, Renumbering& numbers) {
    if (value.is_string()) return Json(sanitize_text(value.get_ref<const std::string&>(), fingerprint, numbers));
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sanitize_value(item, fingerprint, numbers));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sanitize_value(it.value(), fingerprint, numbers);
        return out;
    }
    return value;
}

// Every source amount, every amount the artefact already holds and the
// reserved ones are off limits, so a replacement can neither be a leftover
// itself nor merge two amounts.
Renumbering renumbering_for(const Json& artefact, const Fingerprint& fingerprint, const std::set<std::string>& reserved) {
    Renumbering numbers;
    numbers.used = fingerprint.amounts;
    collect_money_terms(artefact, numbers.used);
    numbers.used.insert(reserved.begin(), reserved.end());
    return numbers;
}

}  // namespace

std::string sanitize_fingerprints(std::string_view text, const Fingerprint& fingerprint,
                                  const std::set<std::string>& reserved) {
    if (fingerprint.amounts.empty()) return std::string(text);
    Renumbering numbers = renumbering_for(Json(std::string(text)), fingerprint, reserved);
    return sanitize_text(text, fingerprint, numbers);
}

Json sanitize_fingerprints_value(const Json& value, const Fingerprint& fingerprint,
                                 const std::set<std::string>& reserved) {
    if (fingerprint.amounts.empty()) return value;
    Renumbering numbers = renumbering_for(value, fingerprint, reserved);
    return sanitize_value(value, fingerprint, numbers);
}

namespace {

std::string first_six(const std::vector<std::string>& terms) {
    std::vector<std::string> head(terms.begin(), terms.begin() + std::min<std::size_t>(6, terms.size()));
    return text::join(head, "、");
}

template <class Set>
std::vector<std::string> intersect(const Set& a, const Set& b) {
    std::vector<std::string> out;
    for (const auto& x : a)
        if (b.count(x)) out.push_back(x);
    return out;
}

}  // namespace

std::vector<std::string> output_issues(const Fingerprint& fingerprint, const Json& text, const std::string& label) {
    const std::string body = _text(text);
    if (body.empty()) return {label + "为空，无法检查改编指纹"};
    std::vector<std::string> issues;
    const auto amounts = intersect(money_terms(std::string_view(body)), fingerprint.amounts);
    if (!amounts.empty()) issues.push_back(label + "仍沿用原小说金额：" + first_six(amounts) + "；必须换成不同数值");
    const auto jobs = intersect(occupation_terms(std::string_view(body)), fingerprint.occupations);
    if (!jobs.empty()) issues.push_back(label + "仍沿用原小说职业：" + first_six(jobs) + "；必须换到不同职业大类");
    return issues;
}

std::string json_dumps(const Json& value) {
    try {
        return json::dump_line(value);
    } catch (const std::exception&) {
        return value::text_form(value);
    }
}

std::vector<std::string> check_stages(const Fingerprint& fingerprint, const StageList& stages) {
    std::vector<std::string> issues;
    for (const auto& [label, value] : stages) {
        const Json body = value.is_string() ? value : Json(json_dumps(value));
        for (auto& issue : output_issues(fingerprint, body, label)) {
            if (issues.size() >= 10) return issues;
            issues.push_back(std::move(issue));
        }
    }
    return issues;
}

}  // namespace app::adaptation
