#pragma once
// The stage steps a production run drives. The run modes reach every stage
// only through this seam, so each mode can be exercised with fake steps and
// the real stages plug in one place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::pipeline {

class Pipeline;

class RunSteps {
public:
    virtual ~RunSteps() = default;
    // Step 2: (rename plan, story bible).
    virtual std::pair<Json, Json> adaptation_and_bible() = 0;
    // Step 3.
    virtual Json generate_outline(const Json& bible) = 0;
    virtual Json enforce_naming(const Json& outline, const Json& rename_plan) = 0;
    // Step 4: `limit` null means every card.
    virtual Json scripts(const Json& bible, const Json& outline, const Json& limit) = 0;
    virtual Json load_scripts(const std::optional<Json>& outline) = 0;
    // Step 5.
    virtual Json build_assets(const Json& bible, const Json& outline, const Json& scripts) = 0;
    // {"characters": [ids], "locations": [ids], "props": [ids]}
    virtual Json pilot_asset_scope(const Json& assets, const Json& scripts, std::int64_t count) = 0;
    // Null id lists mean the whole library.
    virtual void generate_reference_images(const Json& assets, const Json& character_ids, const Json& visual_ids) = 0;
    // Whether a completed portrait of the character exists.
    virtual bool has_character_image(const std::string& character_id) = 0;
    // The still records (kind, id, status, path) of the project.
    virtual Json still_records() = 0;
    // Step 6.
    virtual Json storyboards(const Json& bible, const Json& outline, const Json& scripts, const Json& assets,
                             bool force) = 0;
    virtual void review_active_continuity(const Json& outline, const Json& scripts, const Json& boards,
                                          bool scripts_locked) = 0;
    virtual Json write_reference_audit(const Json& boards, const Json& assets) = 0;
    // The saved board of an episode when it is still usable; null otherwise.
    virtual Json cached_storyboard(std::int64_t episode, const Json& script) = 0;
    virtual std::vector<std::string> validate_storyboards(const Json& boards, const Json& assets) = 0;
    // Step 7.
    virtual void video_jobs(const Json& boards, const Json& assets) = 0;
};

}  // namespace app::pipeline
