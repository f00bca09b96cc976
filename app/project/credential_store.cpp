/*
 * Looks up, reports and saves provider API keys, and turns a writing-tool profile into a script
 * configuration. Fixed tables map a provider id to an environment variable and a key file name;
 * resolve_key and key_source take that row through the same five sources in the same order, and
 * save_local_key writes the last of them. automatic_script_config joins the profile readers, the
 * label tables and resolve_key, and fills its result only when provider, model, address and key
 * are all found. A file that is missing or raises Error while being read counts as empty, so a
 * lookup goes on to the next source.
 */
#include "app/project/credential_store.h"

#include <sys/stat.h>

#include <cstdlib>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/providers.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"

namespace app::credential_store {

const std::vector<std::pair<std::string, KeySource>>& PROVIDER_FILES() {
    // Rows may repeat a variable and file: "doubao", "video_ark" and "ark" share one key, as do
    // "autodl" and "zealman", so saving a key under one id changes it for the others. The "custom"
    // row must stay, because row_of falls back to it without a null check.
    static const std::vector<std::pair<std::string, KeySource>> table = {
        {"doubao", {"ARK_API_KEY", ".doubao_api_key"}},
        {"deepseek", {"DEEPSEEK_API_KEY", ".deepseek_api_key"}},
        {"kimi", {"KIMI_API_KEY", ".kimi_api_key"}},
        {"chatgpt", {"OPENAI_API_KEY", ".openai_api_key"}},
        {"custom", {"CUSTOM_LLM_API_KEY", ".custom_llm_api_key"}},
        {"runninghub", {"RUNNINGHUB_API_KEY", ".runninghub_api_key"}},
        {"autodl", {"AUTODL_API_KEY", ".autodl_api_key"}},
        {"zealman", {"AUTODL_API_KEY", ".autodl_api_key"}},
        {"autodl_api", {"AUTODL_COMFYUI_API_KEY", ".autodl_comfyui_api_key"}},
        {"video_ark", {"ARK_API_KEY", ".doubao_api_key"}},
        {"ark", {"ARK_API_KEY", ".doubao_api_key"}},
        {"apiz", {"APIZ_API_KEY", ".apiz_api_key"}},
        {"metaso", {"METASO_API_KEY", ".metaso_api_key"}},
        {"zzdh", {"ZZDH_API_KEY", ".zzdh_api_key"}},
    };
    return table;
}

// Each id here also needs a row in DEFAULT_BASE_URLS: automatic_script_config dereferences that
// lookup once the id is known to have a label.
const std::vector<std::pair<std::string, std::string>>& LABEL_TO_ID() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"GPT · OpenAI Responses", "chatgpt"},
        {"Kimi · Moonshot AI", "kimi"},
        {"DeepSeek · 官方 API", "deepseek"},
        {"豆包 · 火山方舟", "doubao"},
    };
    return table;
}

const std::vector<std::pair<std::string, std::string>>& ID_TO_LABEL() {
    // Derived from LABEL_TO_ID on first use, so a new script provider is entered there only and
    // both directions stay in step.
    static const std::vector<std::pair<std::string, std::string>> table = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [label, id] : LABEL_TO_ID()) out.emplace_back(id, label);
        return out;
    }();
    return table;
}

const std::vector<std::pair<std::string, std::string>>& DEFAULT_BASE_URLS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"chatgpt", "https://api.openai.com/v1"},
        {"kimi", "https://api.moonshot.cn/v1"},
        {"deepseek", "https://api.deepseek.com"},
        {"doubao", "https://ark.cn-beijing.volces.com/api/v3"},
    };
    return table;
}

stdfs::path LOCAL_CREDENTIALS() { return runtime_paths::CREDENTIALS_DIR(); }

namespace {

// Linear search where the first match wins. The result points into the table, so the table must
// outlive it; the callers pass function-local statics, which last until program exit.
template <class Table>
const typename Table::value_type::second_type* lookup(const Table& table, const std::string& key) {
    for (const auto& entry : table)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

// An unknown id gets the "custom" row, so reading or saving under a mistyped id touches the custom
// provider's key.
const KeySource& row_of(const std::string& pid) {
    const KeySource* row = lookup(PROVIDER_FILES(), pid);
    return row ? *row : *lookup(PROVIDER_FILES(), std::string("custom"));
}

bool given(const std::optional<stdfs::path>& dir) { return dir && !dir->empty(); }

// An unset variable and one holding only white space both give "", which callers take as "ask the
// next source".
std::string env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? text::strip(v) : std::string();
}

std::string dotenv_value(const stdfs::path& file, const std::string& name) {
    const auto entries = _read_env_file(file);
    auto it = entries.find(name);
    return it == entries.end() ? std::string() : text::strip(it->second);
}

// A key file of ours that others can read is narrowed to its owner when read.
void tighten_local(const stdfs::path& file) {
    struct stat st {};
    // Only the owner's bits are kept, so 0644 becomes 0600. The result of chmod is ignored, and
    // the key is read whether or not the mode could be changed.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(file.c_str(), st.st_mode & 0700);
}

// Gives a value only for a regular file with something besides white space in it. The flag "ours"
// limits the mode change to the local credentials folder; files in an external folder keep their
// permissions.
std::optional<std::string> key_file_value(const stdfs::path& file, bool ours) {
    if (!fs::is_regular_file(file)) return std::nullopt;
    if (ours) tighten_local(file);
    try {
        std::string v = text::strip(fs::read_utf8(file));
        if (!v.empty()) return v;
    } catch (const Error&) {
        // unreadable or not UTF-8: the next source is asked
    }
    return std::nullopt;
}

// Lines as the dotenv rules split them: LF, CR, CR LF, U+2028, U+2029.
std::vector<std::string> dotenv_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_cp(s, i);
        if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) {
            // CR LF counts as one break: "A=1\r\nB=2" gives two lines, with no blank one between
            // them.
            if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
            lines.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(s, start, i - start);
        }
    }
    // The last line need not end with a break.
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// Empty values are caught first because text_form would turn a null into the text "None".
std::string text_of(const Json& v) { return value::is_empty(v) ? std::string() : value::text_form(v); }

// Folder text without trailing separators, doubled separators or "." parts.
std::string normalised(const stdfs::path& p) {
    // "/a//b/./" becomes "/a/b/" and then "/a/b". The size test below keeps the root folder "/"
    // from shrinking to nothing.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string provider_id(const std::string& label) {
    const std::string* id = lookup(LABEL_TO_ID(), label);
    return id ? *id : "custom";
}

// Matches by substring, so the order of the tests decides for labels with several words: one
// holding both "AutoDL" and "纯 API" must reach the "autodl_api" test before the plain "AutoDL"
// one.
std::string video_provider_id(const std::string& label) {
    auto has = [&](const char* w) { return text::contains(label, w); };
    if (has("字字动画")) return "zzdh";
    if (has("MetaSo")) return "metaso";
    if (has("MiniMax H3")) return "apiz";
    if (has("RunningHub")) return "runninghub";
    if (has("Zealman")) return "zealman";
    if (has("纯 API")) return "autodl_api";
    if (has("AutoDL")) return "autodl";
    if (has("火山方舟") || has("Seedance")) return "video_ark";
    return "custom";
}

// The first non-blank source wins: environment, external .env, project .env, external key file,
// local key file. Both .env files thus come before either key file, and a blank entry never hides
// a later source. A missing or empty external_dir skips its two steps.
std::optional<std::string> resolve_key(const std::string& pid, const std::optional<stdfs::path>& external_dir) {
    const KeySource& row = row_of(pid);
    if (std::string v = env_value(row.env); !v.empty()) return v;
    if (given(external_dir))
        if (std::string v = dotenv_value(*external_dir / ".env", row.env); !v.empty()) return v;
    if (std::string v = dotenv_value(runtime_paths::ROOT() / ".env", row.env); !v.empty()) return v;
    if (given(external_dir))
        if (auto v = key_file_value(*external_dir / row.file, false)) return v;
    if (auto v = key_file_value(LOCAL_CREDENTIALS() / row.file, true)) return v;
    return std::nullopt;
}

// Builds display text from the kind of source and the variable or file name; the key itself is
// never part of it. Its tests must follow the order of resolve_key.
std::string key_source(const std::string& pid, const std::optional<stdfs::path>& external_dir) {
    const KeySource& row = row_of(pid);
    if (!env_value(row.env).empty()) return "环境变量 " + row.env;
    if (given(external_dir) && !dotenv_value(*external_dir / ".env", row.env).empty()) return "外部 .env · " + row.env;
    if (!dotenv_value(runtime_paths::ROOT() / ".env", row.env).empty()) return "项目 .env · " + row.env;
    if (given(external_dir) && fs::exists(*external_dir / row.file)) return "外部配置 " + row.file;
    if (fs::exists(LOCAL_CREDENTIALS() / row.file)) return "本机配置 " + row.file;
    return "未配置";
}

void save_local_key(const std::string& pid, const std::string& value) {
    const std::string key = text::strip(value);
    // Returns before the folder is created, so blank input leaves the disk untouched as well.
    if (key.empty()) return;
    const stdfs::path dir = LOCAL_CREDENTIALS();
    fs::make_dirs(dir);
    // Set on an existing folder too, and before the key is written into it.
    if (::chmod(dir.c_str(), 0700) != 0) throw_errno(dir.string(), errno);
    // The storage writer creates its temporary file owner-only and renames it
    // over the target, so the key file is never partial and never wider.
    storage::write_text(dir / row_of(pid).file, key + "\n");
}

std::map<std::string, std::string> _read_env_file(const stdfs::path& path) {
    std::map<std::string, std::string> out;
    std::string content;
    try {
        if (!fs::is_regular_file(path)) return out;
        // A BOM left in place could stick to the first variable's name and make its lookup miss.
        content = fs::drop_bom(fs::read_bytes(path));
    } catch (const Error&) {
        return out;
    }
    // Bad UTF-8 anywhere discards the whole file, and dotenv_lines then only sees text it can step
    // through by code point.
    if (!text::valid_utf8(content)) return out;
    for (const std::string& raw : dotenv_lines(content)) {
        std::string line = text::strip(raw);
        // Only a "#" at the start of a line makes a comment; one after a value stays part of that
        // value.
        if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos) continue;
        if (text::starts_with(line, "export ")) line = text::lstrip(line.substr(7));
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = text::strip(line.substr(0, eq));
        std::string val = text::strip(line.substr(eq + 1));
        // One matching pair of quotes is removed, after trimming, so blanks inside the quotes
        // survive. A lone quote character is its own first and last character and becomes empty,
        // which the size test handles.
        if (!val.empty() && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
            val = val.size() >= 2 ? val.substr(1, val.size() - 2) : std::string();
        // A repeated name keeps its last value, even when that one is empty.
        if (!name.empty()) out[name] = val;
    }
    return out;
}

// Returns an object in every case, so callers can search it by name without checking its type.
Json read_profile(const std::optional<stdfs::path>& directory) {
    const Json empty = Json::object();
    if (!given(directory)) return empty;
    const stdfs::path file = *directory / PROFILE_NAME;
    try {
        if (!fs::is_regular_file(file)) return empty;
        Json v = json::parse(fs::read_utf8(file));
        return v.is_object() ? v : empty;
    } catch (const Error&) {
        return empty;
    }
}

std::string profile_model(const std::string& pid, const std::optional<stdfs::path>& external_dir) {
    if (!given(external_dir)) return "";
    const Json profile = read_profile(external_dir);
    auto it = profile.find("models");
    if (it == profile.end() || value::is_empty(*it)) return "";
    if (!it->is_object()) return "";
    auto m = it->find(pid);
    return m == it->end() ? std::string() : text_of(*m);
}

std::string profile_base_url(const std::string& pid, const std::optional<stdfs::path>& external_dir) {
    if (!given(external_dir)) return "";
    // Only these two ids have an address field in the profile; for others the result is "" and
    // automatic_script_config uses the default address.
    const char* field = pid == "kimi" ? "packy_base_url" : pid == "doubao" ? "ark_base_url" : nullptr;
    if (!field) return "";
    const Json profile = read_profile(external_dir);
    auto it = profile.find(field);
    return it == profile.end() ? std::string() : text_of(*it);
}

Json automatic_script_config(const stdfs::path& directory) {
    const Json profile = read_profile(directory);
    auto pv = profile.find("provider");
    const std::string pid = text::strip(pv == profile.end() ? std::string() : text_of(*pv));
    // The profile stores an id, while the result carries the display label. Ids without a script
    // label, such as "runninghub" or "custom", end here with {}.
    const std::string* label = lookup(ID_TO_LABEL(), pid);
    if (!label) return Json::object();
    const std::string model = profile_model(pid, directory);
    std::string base_url = text::strip(profile_base_url(pid, directory));
    if (base_url.empty()) base_url = *lookup(DEFAULT_BASE_URLS(), pid);
    // The key is only tested for presence. The result names the folder in credential_dir instead
    // of carrying the key.
    if (model.empty() || base_url.empty() || !resolve_key(pid, directory)) return Json::object();
    // The address is copied into the user configuration and every project's
    // config.json: one carrying a password or a line break is left for the
    // user to mend in "配置", whose save says why.
    if (providers::address_has_credentials(base_url) || providers::has_control_character(base_url))
        return Json::object();
    Json out = Json::object();
    out["provider"] = *label;
    out["base_url"] = base_url;
    out["model"] = model;
    out["credential_dir"] = normalised(directory);
    out["workflow_id"] = "";
    out["workflow_json"] = "";
    return out;
}

}  // namespace app::credential_store
