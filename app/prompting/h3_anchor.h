#pragma once
// The continuation anchor: the sentence that pins a clip's opening frame to the
// previous clip's last frame. The video clients put it in front of the prompt
// they send, so it sits apart from the prompt compilers they must not pull in.
#include <string>

#include "app/base/json.h"

namespace app::h3_anchor {

std::string continuation_anchor(const Json& picture_label);
// Puts the anchor in front once; an anchor already in the prompt is not repeated.
std::string apply_continuation_anchor(const std::string& prompt, const Json& picture_label);

}  // namespace app::h3_anchor
