/*
 * Fills the script and video sections from what the local credentials folder offers and saves when
 * something changed. Detection runs first; one lambda then applies its result, either to an empty
 * object when no configuration file exists or as the callback of an update of the existing file.
 * The two sections are judged separately, and an exception on either path ends in false.
 */
#include "desktop/model_config.h"

#include "app/base/value.h"
#include "app/project/credential_store.h"
#include "app/project/models.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"

namespace desktop {

using app::Json;
namespace cs = app::credential_store;

bool ensure_automatic_model_config() {
    const std::filesystem::path local = cs::LOCAL_CREDENTIALS();
    std::error_code ec;
    const Json detected = std::filesystem::is_directory(local, ec) ? cs::automatic_script_config(local) : Json::object();
    auto complete = [&](Json& config) {
        if (!config.is_object()) config = Json::object();
        bool changed = false;
        const Json script = config.contains("script") && config["script"].is_object() ? config["script"] : Json::object();
        auto text = [](const Json& section, const char* key) {
            return section.contains(key) ? app::value::text_or_empty(section[key]) : std::string();
    };
                const bool using_local = std::filesystem::path(text(script, "credential_dir")) == local;
                // Usable takes all of these: the section points at the local folder, names a
                // provider and a model, and a key for that provider resolves there. Failing one,
                // it is replaced whole, but not by an empty detection, which would wipe what is
                // there.
                const bool usable = using_local && !text(script, "provider").empty() && !text(script, "model").empty() &&
                                    cs::resolve_key(cs::provider_id(text(script, "provider")), local).has_value();
                if (!usable && !detected.empty()) {
                    config["script"] = detected;
                    changed = true;
                }
                const Json video = config.contains("video") && config["video"].is_object() ? config["video"] : Json::object();
                // A video section that names a provider is left alone; so is one without a
                // provider while no key resolves.
                if (text(video, "provider").empty() && cs::resolve_key("video_ark", local)) {
                    Json def = Json::object();
                    def["provider"] = ARK_VIDEO_DEFAULT_PROVIDER;
                    def["base_url"] = VNT_ARK_BASE_URL;
                    def["model"] = ARK_VIDEO_DEFAULT_MODEL;
                    def["workflow_id"] = "";
                    def["workflow_json"] = "";
                    def["credential_dir"] = local.string();
                    config["video"] = def;
                    changed = true;
                }
                return changed;
            };
    try {
        // A missing file is created only when there is something to put in it.
        if (!std::filesystem::exists(CONFIG(), ec)) {
            Json config = Json::object();
            if (!complete(config)) return false;
            app::user_config::save(config, CONFIG());
            return true;
        }
        return app::user_config::update(complete, CONFIG());
    } catch (const std::exception&) {
        return false;  // the window opens all the same; the next start tries again
    }
}

}  // namespace desktop
