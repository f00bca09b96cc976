#include "app/project/record.h"

#include <cmath>

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::record {

namespace {
std::string describe(const std::string& record, const std::vector<FieldFailure>& failures) {
    std::string out = record + " 设置有误：";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) out += "；";
        out += failures[i].field + "：" + failures[i].message;
    }
    return out;
}
}  // namespace

ValidationError::ValidationError(std::string record, std::vector<FieldFailure> failures)
    : ValueError(describe(record, failures)), record_(std::move(record)), failures_(std::move(failures)) {}

const Json Reader::EMPTY_OBJECT = Json::object();

std::optional<std::int64_t> as_int(const Json& v) {
    // Beyond the 64-bit range a whole number is held at the limit, so range rules still judge it.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_boolean()) return value::to_int(v);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d)) return value::saturating_int(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        if (auto i = value::parse_int(v.get_ref<const std::string&>())) return i;
        if (auto d = value::parse_float(v.get_ref<const std::string&>()); d && std::isfinite(*d) && *d == std::trunc(*d))
            return value::saturating_int(*d);
    }
    return std::nullopt;
}

std::optional<double> as_float(const Json& v) {
    if (v.is_null() || v.is_array() || v.is_object()) return std::nullopt;
    return value::to_float(v);
}

std::optional<bool> as_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) {
        const auto i = value::to_int(v);
        if (i == 0) return false;
        if (i == 1) return true;
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string s = text::ascii_lower(text::strip(v.get_ref<const std::string&>()));
        if (s == "true" || s == "1" || s == "yes" || s == "y" || s == "on" || s == "t") return true;
        if (s == "false" || s == "0" || s == "no" || s == "n" || s == "off" || s == "f") return false;
    }
    return std::nullopt;
}

Reader::Reader(const Json& values, std::string record)
    : values_(values.is_object() ? values : EMPTY_OBJECT), record_(std::move(record)) {
    if (!values.is_object() && !values.is_null()) fail("*", "应为字典");
}

bool Reader::supplied(const char* name) const { return values_.contains(name); }

void Reader::fail(const std::string& field, const std::string& message) { failures_.push_back({field, message}); }

void Reader::required(const char* name) {
    if (!supplied(name)) fail(name, "缺少必填字段");
}

void Reader::text(const char* name, std::string& out, const std::function<std::string(std::string)>& rule) {
    if (!supplied(name)) return;
    const Json& v = values_.at(name);
    if (!v.is_string()) return fail(name, "应为文本");
    try {
        out = rule ? rule(v.get<std::string>()) : v.get<std::string>();
    } catch (const RuleFailure& e) {
        fail(name, e.what());
    }
}

void Reader::integer(const char* name, std::int64_t& out, const std::function<std::int64_t(std::int64_t)>& rule) {
    if (!supplied(name)) return;
    const auto i = as_int(values_.at(name));
    if (!i) return fail(name, "应为整数");
    try {
        out = rule ? rule(*i) : *i;
    } catch (const RuleFailure& e) {
        fail(name, e.what());
    }
}

void Reader::number(const char* name, double& out, const std::function<double(double)>& rule) {
    if (!supplied(name)) return;
    const auto d = as_float(values_.at(name));
    if (!d) return fail(name, "应为数字");
    try {
        out = rule ? rule(*d) : *d;
    } catch (const RuleFailure& e) {
        fail(name, e.what());
    }
}

void Reader::number(const char* name, Json& out) {
    if (!supplied(name)) return;
    const Json& v = values_.at(name);
    if (v.is_number() && !v.is_number_unsigned()) { out = v; return; }
    if (v.is_number_unsigned()) { out = static_cast<double>(v.get<std::uint64_t>()); return; }
    const auto d = as_float(v);
    if (!d) return fail(name, "应为数字");
    out = *d;
}

void Reader::boolean(const char* name, bool& out) {
    if (!supplied(name)) return;
    const auto b = as_bool(values_.at(name));
    if (!b) return fail(name, "应为布尔值");
    out = *b;
}

void Reader::enumeration(const char* name, std::string& out, const std::vector<std::string>& allowed) {
    if (!supplied(name)) return;
    const Json& v = values_.at(name);
    if (v.is_string()) {
        for (const auto& a : allowed)
            if (v.get_ref<const std::string&>() == a) { out = a; return; }
    }
    fail(name, "必须是以下之一：" + text::join(allowed, "、"));
}

void Reader::list(const char* name, Json& out) {
    if (!supplied(name)) return;
    const Json& v = values_.at(name);
    if (!v.is_array()) return fail(name, "应为列表");
    out = v;
}

void Reader::text_list(const char* name, std::vector<std::string>& out) {
    if (!supplied(name)) return;
    const Json& v = values_.at(name);
    if (!v.is_array()) return fail(name, "应为列表");
    std::vector<std::string> items;
    for (const auto& el : v) {
        if (!el.is_string()) return fail(name, "列表元素应为文本");
        items.push_back(el.get<std::string>());
    }
    out = std::move(items);
}

void Reader::object(const char* name, Json& out) {
    if (!supplied(name)) return;
    const Json& v = values_.at(name);
    if (!v.is_object()) return fail(name, "应为字典");
    out = v;
}

void Reader::finish() const {
    if (!failures_.empty()) throw ValidationError(record_, failures_);
}

}  // namespace app::record
