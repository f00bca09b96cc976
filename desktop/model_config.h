#pragma once
// Keeps the user configuration's script and video sections in line with the
// local credentials folder, without any dialog.
#include <filesystem>

namespace desktop {

// The Seedance 2.0 default of an empty video section.
inline constexpr const char* ARK_VIDEO_DEFAULT_PROVIDER = "火山方舟 · Seedance 2.0";
inline constexpr const char* ARK_VIDEO_DEFAULT_MODEL = "doubao-seedance-2-0-260128";

// Returns whether the file was written.
bool ensure_automatic_model_config();

}  // namespace desktop
