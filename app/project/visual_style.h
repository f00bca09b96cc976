#pragma once
// The series' single visual style contract: eleven presets shared by the
// settings column, reference images, storyboard prompts and H3 compilers.
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::visual_style {

struct StylePreset {
    std::string name;
    std::string medium;        // live_action, animation_2d, animation_3d, stop_motion
    std::string medium_label;
    std::string h3_phrase;
    std::string image_note;
    std::string rules;
    bool operator==(const StylePreset&) const = default;
};

const std::vector<StylePreset>& _PRESETS();
extern const char* const DEFAULT_NAME;

std::vector<std::pair<std::string, std::string>> choices();
std::string normalize(const Json& value);
const StylePreset& preset(const Json& value);
std::string h3_phrase(const Json& value);
std::string image_note(const Json& value);
std::string contract(const Json& value);
std::string tooltip(const Json& value);

}  // namespace app::visual_style
