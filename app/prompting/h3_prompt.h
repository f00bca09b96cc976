#pragma once
// The provider-neutral H3 prompt of one storyboard clip: three sections and no
// reference labels, since media attachment numbers belong to the provider
// adapters. Shares the shot, camera and performance wording of h3_reference.
#include <string>

#include "app/base/json.h"

namespace app::h3_prompt {

// `style_name`, when not empty, overrides the clip's `visual_style`. Throws
// ValueError "H3 prompt requires at least one shot" for a clip without shots,
// and a Chinese ValueError naming the clip for a timing that is not a number.
std::string compile_h3_clip(const Json& clip, const Json& style_name = "");

}  // namespace app::h3_prompt
