/*
 * Trims both settings, parses the user's text as JSON and writes the chosen ratio over it, so the
 * ratio replaces a value typed under the same key.
 */
#include "desktop/video_extra.h"

#include "app/base/text.h"
#include "app/base/value.h"

namespace desktop {

std::string _video_extra(const app::Json& values, const std::string& mode) {
    auto member = [&](const char* key) {
        return values.is_object() && values.contains(key) ? app::text::strip(app::value::text_or_empty(values[key])) : std::string();
    };
    const std::string raw = member("panel_extra");
    app::Json extra = app::Json::object();
    if (!raw.empty()) {
        app::Json loaded;
        try {
            loaded = app::json::parse(raw);
        } catch (const std::exception&) {
            // Text that does not parse is returned trimmed, without the ratio merged in.
            return raw;
        }
        // JSON other than an object, such as [1], is dropped; only the ratio can remain.
        if (loaded.is_object()) extra = loaded;
    }
    const std::string ratio = member("aspect_ratio");
    if (mode == "zealman" && !ratio.empty()) {
        extra["aspect_ratio"] = ratio;
        extra["aspect_ratio_2"] = ratio;
    }
    if (mode == "autodl_api" && !ratio.empty()) extra["resolution"] = ratio;
    if (extra.empty()) return "";
    return app::json::dump_line(extra);
}

}  // namespace desktop
