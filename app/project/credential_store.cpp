#include "app/project/credential_store.h"

#include <cstdlib>

#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/llm/providers.h"
#include "app/project/models.h"
#include "app/project/runtime_paths.h"

namespace app::credential_store {

namespace {

// Default addresses of the four script providers; the Kimi relay and the Ark
// host are build settings shared with provider detection.
#ifndef VNT_KIMI_RELAY_BASE_URL
#define VNT_KIMI_RELAY_BASE_URL "https://api.packycode.com/v1"
#endif
#ifndef VNT_DEEPSEEK_BASE_URL
#define VNT_DEEPSEEK_BASE_URL "https://api.deepseek.com"
#endif

const ProviderFiles& row_of(const std::string& pid) {
    for (const auto& [id, files] : PROVIDER_FILES())
        if (id == pid) return files;
    for (const auto& [id, files] : PROVIDER_FILES())
        if (id == "custom") return files;
    static const ProviderFiles none;
    return none;
}

bool has_folder(const stdfs::path& p) { return !p.empty(); }

// Whole key file, trimmed; nullopt when missing, unreadable or not UTF-8.
std::optional<std::string> read_key_file(const stdfs::path& path) {
    try {
        if (!fs::is_regular_file(path)) return std::nullopt;
        return text::strip(fs::read_utf8(path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

const std::vector<std::pair<std::string, ProviderFiles>>& PROVIDER_FILES() {
    static const std::vector<std::pair<std::string, ProviderFiles>> table = {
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

const std::vector<std::pair<std::string, std::string>>& LABEL_TO_ID() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"GPT · OpenAI Responses", "chatgpt"},
        {"Kimi · Moonshot AI", "kimi"},
        {"DeepSeek · 官方 API", "deepseek"},
        {"豆包 · 火山方舟", "doubao"},
    };
    return table;
}

std::string id_to_label(const std::string& pid) {
    for (const auto& [label, id] : LABEL_TO_ID())
        if (id == pid) return label;
    return "";
}

std::string default_base_url(const std::string& pid) {
    if (pid == "chatgpt") return VNT_OPENAI_BASE_URL;
    if (pid == "kimi") return VNT_KIMI_RELAY_BASE_URL;
    if (pid == "deepseek") return VNT_DEEPSEEK_BASE_URL;
    if (pid == "doubao") return VNT_ARK_BASE_URL;
    return "";
}

stdfs::path LOCAL_CREDENTIALS() { return runtime_paths::CREDENTIALS_DIR(); }

std::string provider_id(const std::string& label) {
    for (const auto& [l, id] : LABEL_TO_ID())
        if (l == label) return id;
    return "custom";
}

std::map<std::string, std::string> _read_env_file(const stdfs::path& path) {
    std::map<std::string, std::string> out;
    std::string content;
    try {
        if (!fs::is_regular_file(path)) return out;
        content = fs::drop_bom(fs::read_bytes(path));
        if (!text::valid_utf8(content)) return out;
    } catch (const std::exception&) {
        return out;
    }
    // Line breaks: LF, CR, CR LF and the Unicode line and paragraph separators.
    std::string norm = text::normalize_newlines(content);
    norm = text::replace_all(norm, "\u2028", "\n");
    norm = text::replace_all(norm, "\u2029", "\n");
    for (const std::string& raw : text::split(norm, "\n")) {
        std::string line = text::strip(raw);
        if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos) continue;
        if (text::starts_with(line, "export ")) line = text::lstrip(line.substr(7));
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = text::strip(line.substr(0, eq));
        std::string val = text::strip(line.substr(eq + 1));
        if (!val.empty() && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
            val = val.size() >= 2 ? val.substr(1, val.size() - 2) : "";
        if (!name.empty()) out[name] = val;
    }
    return out;
}

std::optional<std::string> resolve_key(const std::string& pid, const stdfs::path& external_dir) {
    const ProviderFiles& row = row_of(pid);
    if (const char* env = std::getenv(row.env.c_str())) {
        const std::string v = text::strip(env);
        if (!v.empty()) return v;
    }
    std::vector<stdfs::path> dotenvs;
    if (has_folder(external_dir)) dotenvs.push_back(external_dir / ".env");
    dotenvs.push_back(runtime_paths::ROOT() / ".env");
    for (const auto& file : dotenvs) {
        const auto entries = _read_env_file(file);
        auto it = entries.find(row.env);
        if (it != entries.end()) {
            const std::string v = text::strip(it->second);
            if (!v.empty()) return v;
        }
    }
    std::vector<stdfs::path> key_files;
    if (has_folder(external_dir)) key_files.push_back(external_dir / row.file);
    key_files.push_back(LOCAL_CREDENTIALS() / row.file);
    for (const auto& file : key_files) {
        auto v = read_key_file(file);
        if (v && !v->empty()) return v;
    }
    return std::nullopt;
}

Json read_profile(const stdfs::path& directory) {
    if (directory.empty()) return Json::object();
    const stdfs::path file = directory / PROFILE_NAME;
    try {
        if (!fs::is_regular_file(file)) return Json::object();
        Json v = json::parse(fs::read_utf8(file));  // a byte-order mark makes it invalid
        return v.is_object() ? v : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

std::string profile_model(const std::string& pid, const stdfs::path& external_dir) {
    if (external_dir.empty()) return "";
    const Json profile = read_profile(external_dir);
    Json models = profile.contains("models") && value::truthy(profile["models"]) ? profile["models"] : Json::object();
    if (!models.is_object()) return "";
    return models.contains(pid) ? value::text_or_empty(models[pid]) : "";
}

std::string profile_base_url(const std::string& pid, const stdfs::path& external_dir) {
    if (external_dir.empty()) return "";
    const Json profile = read_profile(external_dir);
    const char* key = pid == "kimi" ? "packy_base_url" : pid == "doubao" ? "ark_base_url" : nullptr;
    if (!key || !profile.contains(key)) return "";
    return value::text_or_empty(profile[key]);
}

Json automatic_script_config(const stdfs::path& directory) {
    const Json profile = read_profile(directory);
    const std::string pid = text::strip(profile.contains("provider") ? value::text_or_empty(profile["provider"]) : "");
    const std::string label = id_to_label(pid);
    if (pid.empty() || label.empty()) return Json::object();
    const std::string model = profile_model(pid, directory);
    std::string base_url = profile_base_url(pid, directory);
    if (base_url.empty()) base_url = default_base_url(pid);
    if (model.empty() || base_url.empty() || !resolve_key(pid, directory)) return Json::object();
    std::string folder = directory.lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    Json out = Json::object();
    out["provider"] = label;
    out["base_url"] = base_url;
    out["model"] = model;
    out["credential_dir"] = folder;
    out["workflow_id"] = "";
    out["workflow_json"] = "";
    return out;
}

}  // namespace app::credential_store
