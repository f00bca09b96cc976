#include "app/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"

namespace app::json {

std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    std::string sign;
    std::size_t p = 0;
    if (sci[0] == '-') { sign = "-"; p = 1; }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = p; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    const int exp = std::stoi(sci.substr(e + 1));
    std::string out = sign;
    if (exp >= -4 && exp < 16) {
        // Fixed notation inside [1e-4, 1e16), exponent form outside it.
        if (exp >= 0) {
            const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

namespace {

void escape_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out.push_back('"');
    static const char* hex = "0123456789abcdef";
    auto u_escape = [&](unsigned v) {
        out += "\\u";
        out.push_back(hex[(v >> 12) & 0xF]);
        out.push_back(hex[(v >> 8) & 0xF]);
        out.push_back(hex[(v >> 4) & 0xF]);
        out.push_back(hex[v & 0xF]);
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) u_escape(c);
                    else out.push_back(static_cast<char>(c));
            }
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = text::next_cp(s, i);
        if (!ensure_ascii) {
            out.append(s, start, i - start);
        } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            u_escape(0xD800 + (v >> 10));
            u_escape(0xDC00 + (v & 0x3FF));
        } else {
            u_escape(cp);
        }
    }
    out.push_back('"');
}

struct Writer {
    const DumpOptions& o;
    std::string out;

    void newline(int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth * o.indent), ' ');
    }

    void write(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
            case Json::value_t::number_float: {
                const double d = v.get<double>();
                if (!std::isfinite(d) && !o.allow_nan)
                    throw ValueError("数值超出 JSON 允许范围：" + format_double(d));
                out += format_double(d);
                break;
            }
            case Json::value_t::string: escape_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
            case Json::value_t::array: {
                if (v.empty()) { out += "[]"; break; }
                out.push_back('[');
                bool first = true;
                for (const auto& el : v) {
                    if (!first) out += o.indent >= 0 ? "," : o.item_sep;
                    first = false;
                    if (o.indent >= 0) newline(depth + 1);
                    write(el, depth + 1);
                }
                if (o.indent >= 0) newline(depth);
                out.push_back(']');
                break;
            }
            case Json::value_t::object: {
                if (v.empty()) { out += "{}"; break; }
                out.push_back('{');
                std::vector<const std::pair<const std::string, Json>*> items;
                items.reserve(v.size());
                for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
                if (o.sort_keys)
                    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) {
                        // Code-point order; UTF-8 byte order is the same.
                        return a->first < b->first;
                    });
                bool first = true;
                for (auto* kv : items) {
                    if (!first) out += o.indent >= 0 ? "," : o.item_sep;
                    first = false;
                    if (o.indent >= 0) newline(depth + 1);
                    escape_string(out, kv->first, o.ensure_ascii);
                    out += o.indent >= 0 ? ": " : o.key_sep;
                    write(kv->second, depth + 1);
                }
                if (o.indent >= 0) newline(depth);
                out.push_back('}');
                break;
            }
            case Json::value_t::binary:
                throw TypeError("无法写成 JSON 的值类型：binary");
            case Json::value_t::discarded:
                throw TypeError("无法写成 JSON 的值类型：discarded");
        }
    }
};

}  // namespace

std::string dump(const Json& value, const DumpOptions& options) {
    Writer w{options, {}};
    w.write(value, 0);
    return std::move(w.out);
}

std::string dump_pretty(const Json& value) {
    DumpOptions o;
    o.indent = 2;
    return dump(value, o);
}

std::string dump_line(const Json& value, bool ensure_ascii) {
    DumpOptions o;
    o.ensure_ascii = ensure_ascii;
    return dump(value, o);
}

std::string dump_compact(const Json& value, bool sort_keys) {
    DumpOptions o;
    o.item_sep = ",";
    o.key_sep = ":";
    o.sort_keys = sort_keys;
    return dump(value, o);
}

namespace {

struct Parser {
    std::string_view s;
    std::size_t i = 0;
    int depth = 0;

    [[noreturn]] void fail(const char* what, std::size_t at) const {
        std::size_t line = 1, col = 1;
        for (std::size_t k = 0; k < at && k < s.size(); ++k) {
            if (s[k] == '\n') { ++line; col = 1; }
            else if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) ++col;
        }
        throw JsonParseError(std::string("JSON 解析失败：") + what + "（第 " + std::to_string(line) + " 行第 " +
                                 std::to_string(col) + " 列）",
                             at, line, col);
    }

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }

    bool lit(std::string_view w) {
        if (s.substr(i, w.size()) == w) { i += w.size(); return true; }
        return false;
    }

    unsigned hex4(std::size_t at) {
        if (at + 4 > s.size()) fail("\\u 转义不完整", at);
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = s[at + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("\\u 转义不合法", at);
        }
        return v;
    }

    std::string str() {
        const std::size_t start = i;
        ++i;  // opening quote
        std::string out;
        while (true) {
            if (i >= s.size()) fail("字符串没有结束", start);
            const char c = s[i];
            if (c == '"') { ++i; return out; }
            if (static_cast<unsigned char>(c) < 0x20) fail("字符串中有未转义的控制字符", i);
            if (c != '\\') {
                const std::size_t run = i;
                while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
                out.append(s.substr(run, i - run));
                continue;
            }
            if (i + 1 >= s.size()) fail("字符串没有结束", start);
            const char e = s[i + 1];
            i += 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned v = hex4(i);
                    i += 4;
                    char32_t cp = v;
                    if (v >= 0xD800 && v <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                        const unsigned lo = hex4(i + 2);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
                    text::append_cp(out, cp);
                    break;
                }
                default: fail("非法的转义字符", i - 1);
            }
        }
    }

    Json number() {
        const std::size_t start = i;
        if (s[i] == '-') ++i;
        if (i < s.size() && s[i] == '0') {
            ++i;
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        } else {
            if (s[start] == '-' && lit("Infinity")) return -std::numeric_limits<double>::infinity();
            fail("缺少值", start);
        }
        bool is_float = false;
        if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
            is_float = true;
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            std::size_t k = i + 1;
            if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
            if (k < s.size() && s[k] >= '0' && s[k] <= '9') {
                is_float = true;
                i = k;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            }
        }
        const char* b = s.data() + start;
        const char* e = s.data() + i;
        if (!is_float) {
            std::int64_t iv;
            auto r = std::from_chars(b, e, iv);
            if (r.ec == std::errc() && r.ptr == e) return iv;
            std::uint64_t uv;
            r = std::from_chars(b, e, uv);
            if (r.ec == std::errc() && r.ptr == e) return uv;
        }
        double d;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) {
            d = std::strtod(std::string(b, e).c_str(), nullptr);
        } else if (r.ec != std::errc()) {
            fail("数字格式不正确", start);
        }
        return d;
    }

    Json value() {
        if (i >= s.size()) fail("缺少值", i);
        if (++depth > 2000) fail("嵌套层数过深", i);
        Json out;
        const char c = s[i];
        if (c == '{') {
            ++i;
            out = Json::object();
            ws();
            if (i < s.size() && s[i] == '}') { ++i; --depth; return out; }
            auto& members = out.get_ref<Json::object_t&>();
            // The ordered object finds keys by a linear scan; a large object gets
            // a hash index while it is read so that reading stays linear.
            std::unordered_map<std::string, std::size_t> index;
            while (true) {
                ws();
                if (i >= s.size() || s[i] != '"') fail("缺少用双引号括起的键名", i);
                std::string key = str();
                ws();
                if (i >= s.size() || s[i] != ':') fail("缺少冒号", i);
                ++i;
                ws();
                Json member = value();
                // A repeated key keeps its first place and takes the last value.
                if (index.empty() && members.size() < 32) {
                    const auto it = members.find(key);
                    if (it != members.end()) it->second = std::move(member);
                    else members.emplace_back(std::move(key), std::move(member));
                    if (members.size() == 32)
                        for (std::size_t k = 0; k < members.size(); ++k) index.emplace((members.begin() + static_cast<std::ptrdiff_t>(k))->first, k);
                } else {
                    const auto [it, fresh] = index.try_emplace(key, members.size());
                    if (fresh) members.emplace_back(std::move(key), std::move(member));
                    else (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(member);
                }
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') { ++i; break; }
                fail("缺少逗号或右花括号", i);
            }
        } else if (c == '[') {
            ++i;
            out = Json::array();
            ws();
            if (i < s.size() && s[i] == ']') { ++i; --depth; return out; }
            while (true) {
                ws();
                out.push_back(value());
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == ']') { ++i; break; }
                fail("缺少逗号或右方括号", i);
            }
        } else if (c == '"') {
            out = str();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            out = number();
        } else if (lit("true")) {
            out = true;
        } else if (lit("false")) {
            out = false;
        } else if (lit("null")) {
            out = nullptr;
        } else if (lit("NaN")) {
            out = std::numeric_limits<double>::quiet_NaN();
        } else if (lit("Infinity")) {
            out = std::numeric_limits<double>::infinity();
        } else {
            fail("缺少值", i);
        }
        --depth;
        return out;
    }
};

}  // namespace

Json parse(std::string_view text) {
    Parser p{text};
    if (text.starts_with("\xEF\xBB\xBF")) p.fail("文档以字节顺序标记（BOM）开头", 0);
    p.ws();
    Json v = p.value();
    p.ws();
    if (p.i != text.size()) p.fail("文档末尾有多余内容", p.i);
    return v;
}

Json raw_decode(std::string_view text, std::size_t pos, std::size_t& end) {
    Parser p{text, pos};
    Json v = p.value();
    end = p.i;
    return v;
}

}  // namespace app::json
