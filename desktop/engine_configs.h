#pragma once
// The engine's video and image configurations built from the parsed user
// configuration and the credential store. Keys are looked up on every call and
// never written anywhere.
#include <string>

#include "app/base/json.h"
#include "app/project/models.h"

namespace desktop {

// The video mode a provider label selects ("manifest" when none matches).
std::string video_mode_for(const std::string& label);
// `data`: the parsed desktop_config.json; `script_values`: its "script" section;
// `state_concurrency`: the window state's "video_concurrency".
app::models::VideoConfig video_config_from(const app::Json& data, const app::Json& script_values,
                                           const app::Json& state_concurrency);
app::models::ImageConfig image_config_from(const app::Json& data, const app::Json& script_values);

}  // namespace desktop
