/*
 * Builds the engine's video and image configurations from the parsed desktop configuration. The
 * helpers at the top turn a missing section, key or stored credential into an empty value, so a
 * partial configuration still gives a whole result. The video side settles the mode from the
 * provider label first, because the panel's extra fields and the source of the aspect ratio depend
 * on it. The image side branches on the provider and fills in just what that branch needs. Nothing
 * is kept between calls but the constant label table.
 */
#include "desktop/engine_configs.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/base/value.h"
#include "app/media/apiz.h"
#include "app/media/local_comfyui.h"
#include "app/project/credential_store.h"
#include "desktop/video_extra.h"

namespace desktop {

using app::Json;
namespace cs = app::credential_store;

namespace {

// A copy of the named section, or an empty object when it is absent or of another type, so callers
// look up keys without checking first.
Json section_of(const Json& data, const char* name) {
    if (data.is_object()) {
        const auto it = data.find(name);
        if (it != data.end() && it->is_object()) return *it;
    }
    return Json::object();
}

// Null stands for a missing key; text_of() turns it into empty text.
Json member(const Json& section, const char* key) {
    if (!section.is_object()) return Json();
    const auto it = section.find(key);
    return it == section.end() ? Json() : *it;
}

std::string text_of(const Json& section, const char* key) { return app::value::text_or_empty(member(section, key)); }

// Empty text means no folder was chosen, which the credential store must see as no path rather
// than an empty one.
std::optional<std::filesystem::path> folder_of(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return std::filesystem::path(text);
}

// A key that is not found becomes empty text, which image_config_from() reads as "not enabled".
std::string key_of(const std::string& pid, const std::string& folder) {
    return cs::resolve_key(pid, folder_of(folder)).value_or("");
}

// "16:9" for a landscape choice, "9:16" for every other.
std::string orientation_of(const std::string& choice) {
    const std::string landscape_mark = "横";
    // The length is compared first, since the subtraction below would wrap round for a shorter
    // choice. Sizes are in bytes: the mark takes 3 in UTF-8, so "1280x720横" (11 bytes) is compared
    // from byte 8.
    const bool ends_landscape = choice.size() >= landscape_mark.size() &&
                                choice.compare(choice.size() - landscape_mark.size(), landscape_mark.size(), landscape_mark) == 0;
    return choice.rfind("16:9", 0) == 0 || ends_landscape ? "16:9" : "9:16";
}

}  // namespace

std::string video_mode_for(const std::string& label) {
    // The order decides, as the first word found anywhere in the label wins: "AutoDL 纯 API" gives
    // autodl_api because "纯 API" stands before "AutoDL". A more specific word must therefore stay
    // ahead of a wider one.
    static const std::pair<const char*, const char*> table[] = {
        {"纯 API", "autodl_api"},      {"Zealman", "zealman"},         {"字字动画", "zzdh_h3"},
        {"MetaSo", "metaso_h3"},       {"MiniMax H3", "minimax_h3"},   {"本地配音动态剧", "motion_comic"},
        {"RunningHub", "runninghub"},  {"AutoDL", "autodl_comfyui"},   {"火山方舟", "ark"},
        {"Seedance", "ark"},
    };
    for (const auto& [word, mode] : table)
        if (label.find(word) != std::string::npos) return mode;
    return "manifest";
}

app::models::VideoConfig video_config_from(const Json& data, const Json& script_values, const Json& state_concurrency) {
    const Json section = section_of(data, "video");
    const std::string label = text_of(section, "provider");
    std::string folder = text_of(section, "credential_dir");
    // The video section's own folder goes first; the script section's is the fallback.
    if (folder.empty()) folder = text_of(script_values, "credential_dir");
    app::models::VideoConfig config;
    config.api_key = key_of(cs::video_provider_id(label), folder);
    config.mode = video_mode_for(label);
    config.provider = label;
    config.base_url = text_of(section, "base_url");
    config.model = text_of(section, "model");
    config.workflow_id = text_of(section, "workflow_id");
    config.workflow_json = text_of(section, "workflow_json");
    // Needs config.mode, so it has to come after the mode is set.
    config.panel_extra = _video_extra(section, config.mode);
    Json advanced = Json::object();
    if (!config.panel_extra.empty()) {
        // Extra fields that do not parse, or are not an object, count as none for the aspect ratio
        // below; config.panel_extra keeps its text either way.
        try {
            advanced = app::json::parse(config.panel_extra);
        } catch (const std::exception&) {
            advanced = Json::object();
        }
        if (!advanced.is_object()) advanced = Json::object();
    }
    std::string choice = text_of(section, "aspect_ratio");
    // In these two modes the panel's own choice replaces the section's aspect_ratio; an empty one
    // leaves it standing.
    if (config.mode == "autodl_api") {
        if (const std::string r = text_of(advanced, "resolution"); !r.empty()) choice = r;
    } else if (config.mode == "zealman") {
        if (const std::string a = text_of(advanced, "aspect_ratio"); !a.empty()) choice = a;
        else if (const std::string b = text_of(advanced, "aspect_ratio_2"); !b.empty()) choice = b;
    }
    config.aspect_ratio = orientation_of(choice);
    config.concurrency = app::models::normalize_video_concurrency(state_concurrency);
    return config;
}

app::models::ImageConfig image_config_from(const Json& data, const Json& script_values) {
    const Json section = section_of(data, "image");
    const std::string provider = text_of(section, "provider");
    const std::string script_folder = text_of(script_values, "credential_dir");
    app::models::ImageConfig config;
    // The local providers look up no key and leave `enabled` at its default; images are made one
    // at a time.
    if (provider == "comfyui_local" || provider == "krea2_local") {
        config.provider = provider;
        const std::string base = text_of(section, "base_url");
        config.base_url = base.empty() ? app::media::local_comfy_image::DEFAULT_URL : base;
        config.workflow_json = text_of(section, "workflow_json");
        config.character_views_workflow = text_of(section, "character_views_workflow");
        config.model = "";
        config.concurrency = 1;
        return config;
    }
    // An unset provider falls to apiz when a key for it is stored. Naming apiz outright selects it
    // even without a key, and the configuration then comes out disabled.
    const bool hosted = provider == "apiz" || (provider.empty() && !key_of("apiz", script_folder).empty());
    if (hosted) {
        const std::string key = key_of("apiz", script_folder);
        const std::string base = text_of(section, "base_url");
        const std::string model = text_of(section, "model");
        config.enabled = !key.empty();
        config.provider = "apiz";
        config.base_url = base.empty() ? app::media::APIZ_PUBLIC_ENDPOINT : base;
        config.model = model.empty() ? "apiz/gpt-image-2.5-flare" : model;
        config.api_key = key;
        return config;
    }
    // Any other provider name ends here too: just the key and `enabled` are set, and the remaining
    // fields keep the defaults of ImageConfig.
    const std::string key = key_of("video_ark", script_folder);
    config.enabled = !key.empty();
    config.api_key = key;
    return config;
}

}  // namespace desktop
