#include "desktop/damaged_files.h"

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"

namespace desktop {

namespace stdfs = std::filesystem;

namespace {

// The bytes from `at` to the end are the start of one character that the end
// of the file cut off.
bool cut_character(const std::string& bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    const std::size_t rest = bytes.size() - at;
    if (need == 0 || rest >= need || lead >= 0xF5) return false;
    for (std::size_t k = at + 1; k < bytes.size(); ++k)
        if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80) return false;
    return true;
}

// A parse failure at the end of the text, or inside a word or a string the end cut off.
bool cut_text(const std::string& text, std::size_t at) {
    if (at >= text.size()) return true;
    const std::string tail = text.substr(at);
    // A string that runs to the end of the file, the failure in it (at its quote or in an escape).
    bool in_string = false, escaped = false;
    std::size_t string_start = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (!in_string) {
            if (c == '"') in_string = true, string_start = k;
        } else if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_string = false;
        }
    }
    if (in_string && at >= string_start) return true;
    for (const char* word : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
        const std::string w(word);
        if (tail.size() < w.size() && w.compare(0, tail.size(), tail) == 0) return true;
    }
    return false;
}

// What keeps the file from reading as JSON, or its value in `value`.
std::optional<std::string> parse_fault(const stdfs::path& path, app::Json& value) {
    if (!app::fs::exists(path)) return std::nullopt;
    const std::string name = path.filename().string();
    std::string bytes;
    try {
        bytes = app::fs::read_bytes(path);
    } catch (const app::FileError& e) {
        return name + " 无法读取（" + e.reason() + "）";
    }
    if (bytes.empty()) return name + " 是空文件";
    const std::string size = std::to_string(bytes.size());
    const std::size_t bad = app::text::invalid_utf8_at(bytes);
    if (bad != std::string::npos) {
        if (cut_character(bytes, bad)) return name + " 不是有效的 JSON（第 " + size + " 字节处中断）";
        return name + " 不是有效的 UTF-8 文本（第 " + std::to_string(bad + 1) + " 字节）";
    }
    try {
        value = app::json::parse(bytes);
    } catch (const app::JsonParseError& e) {
        if (cut_text(bytes, e.pos())) return name + " 不是有效的 JSON（第 " + size + " 字节处中断）";
        return name + " 不是有效的 JSON（第 " + std::to_string(e.pos() + 1) + " 字节处有误）";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> json_fault(const stdfs::path& path) {
    app::Json value;
    return parse_fault(path, value);
}

std::optional<std::string> json_object_fault(const stdfs::path& path) {
    app::Json value;
    if (auto fault = parse_fault(path, value)) return fault;
    if (app::fs::exists(path) && !value.is_object()) return path.filename().string() + " 不是 JSON 对象";
    return std::nullopt;
}

app::Json read_json_object(const stdfs::path& path) {
    if (const auto fault = json_object_fault(path)) throw app::ValueError(*fault);
    if (!app::fs::exists(path)) return app::Json::object();
    app::Json value = app::json::parse(app::fs::read_utf8(path));
    // Changed between the check and this reading: the same words.
    if (!value.is_object()) throw app::ValueError(path.filename().string() + " 不是 JSON 对象");
    return value;
}

std::string damaged_project_notice(const stdfs::path& folder) {
    std::string text;
    const auto add = [&](const char* file, const char* consequence) {
        const auto fault = json_object_fault(folder / file);
        if (!fault) return;
        if (!text.empty()) text += "\n\n";
        text += *fault + "。\n" + consequence;
    };
    add("config.json", damaged_texts::CONFIG_CONSEQUENCE);
    add("status.json", damaged_texts::STATUS_CONSEQUENCE);
    return text;
}

}  // namespace desktop
