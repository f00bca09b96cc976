#pragma once
// Image prompts of locked reference sheets: the project's style paragraph
// (added once), the character sheet, the interior or exterior location sheet
// and the still prompt of a location or prop; and the two-stage character
// sheet of the local workflow (a stored base portrait, then the four views).
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/json.h"
#include "app/project/models.h"

namespace app::reference_sheets {

namespace stdfs = std::filesystem;

extern const char* const STYLE_MARKER;
extern const char* const CHARACTER_LAYOUT_HEADING;
extern const char* const LOCATION_LAYOUT_HEADING;
extern const char* const BASE_PORTRAIT_INSTRUCTION;
inline constexpr const char* BASE_FOLDER = "_base";

std::string _style_block(const std::string& style_name);
// Idempotent: a prompt already holding the style marker is returned unchanged.
std::string with_style(const Json& prompt, const std::string& style_name = "");
std::string character_reference_prompt(const Json& base_prompt, const std::string& style_name = "");
// Never undecided: anything that is not clearly a room is an exterior.
bool location_is_interior(const Json& item);
std::string location_reference_prompt(const Json& base_prompt, const std::string& style_name = "",
                                      std::optional<bool> interior = std::nullopt);
std::string prompt_for(const std::string& kind, const Json& item, const std::string& style_name = "");

// The prompt with the trimmed addition after a blank line.
std::string append_prompt_text(const std::string& prompt, const std::string& addition = "");
// The stored base portrait of a sheet target (in "_base" beside it), made once.
stdfs::path krea_character_base(const models::ImageConfig& config, const std::string& prompt,
                                const stdfs::path& target);
// The four-view sheet rendered from the base portrait; a prompt addition gets
// a throwaway base of its own.
std::string krea_character_views(const models::ImageConfig& config, const std::string& prompt,
                                 const stdfs::path& target, const std::string& prompt_addition = "");

}  // namespace app::reference_sheets
