/*
 * Decides which assets a pilot needs pictures for and counts how many of those pictures exist.
 * pilot_asset_scope turns the asset library and scripts into three sets of ids, and picture_gaps
 * checks those ids against the portrait index and the still records. pilot_picture_gaps joins the
 * two from the files on disk. Ids from position_id link the steps, so the library's list order
 * matters for items without an id.
 */
#include "app/assets/pilot_scope.h"

#include <cstdio>
#include <vector>

#include "app/assets/asset_images.h"
#include "app/assets/asset_library.h"
#include "app/assets/character_images.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::pilot_scope {

using fields::_episode_number;
using fields::_get;

// The kinds are merged, so an id used by both a location and a prop appears once.
std::set<std::string> PilotScope::visual_ids() const {
    std::set<std::string> out = locations;
    out.insert(props.begin(), props.end());
    return out;
}

Json PilotScope::to_json() const {
    const auto list = [](const std::set<std::string>& ids) {
        Json out = Json::array();
        for (const auto& id : ids) out.push_back(id);
        return out;
    };
    return Json{{"characters", list(characters)}, {"locations", list(locations)}, {"props", list(props)}};
}

std::string position_id(const std::string& kind, const Json& item, std::size_t position) {
    const Json& id = _get(item, "id");
    if (value::truthy(id)) return value::text_form(id);
    char digits[32];
    // Pads to three digits without cutting longer numbers: position 1000 of the props gives
    // "props_1000".
    std::snprintf(digits, sizeof digits, "%03zu", position);
    return (kind == "characters" ? std::string("character_") : kind + "_") + digits;
}

PilotScope pilot_asset_scope(const Json& assets, const Json& scripts, const Json& episode_limit) {
    PilotScope scope;
    if (!assets.is_object()) return scope;
    const std::int64_t limit = value::is_empty(episode_limit) ? 0 : value::to_int_or_throw(episode_limit);
    if (limit < 1) return scope;

    Json pilot = Json::array();
    // Only the upper bound is tested, so a script whose episode reads as 0 is included as well.
    if (scripts.is_array())
        for (const auto& script : scripts)
            if (script.is_object() && _episode_number(_get(script, "episode")) <= limit) pilot.push_back(script);
    // One text of all pilot scripts lets each spelling be searched once, wherever in a script it
    // occurs.
    const std::string blob = pilot.empty() ? std::string() : json::dump_line(pilot);

    for (const auto& kind : asset_library::KINDS) {
        std::set<std::string>& ids =
            kind == "characters" ? scope.characters : kind == "locations" ? scope.locations : scope.props;
        const Json& items = _get(assets, kind.c_str());
        if (!items.is_array()) continue;
        std::size_t position = 0;
        for (const auto& item : items) {
            // Counted before entries are skipped, so ids follow the place in the library: a
            // non-object in first place leaves the next item at 002.
            ++position;
            if (!item.is_object()) continue;
            const std::string id = position_id(kind, item, position);
            const long long first = _episode_number(_get(item, "first_episode"));
            // Zero means no usable first episode and leaves the decision to the text search. With
            // a limit of 3, an item first seen in 2 is taken at once, and one first seen in 5 only
            // if a pilot script mentions it.
            if (first != 0 && first <= limit) {
                ids.insert(id);
                continue;
            }
            if (blob.empty()) continue;
            std::vector<const Json*> spellings{&_get(item, "id"), &_get(item, "name")};
            const Json& aliases = _get(item, "aliases");
            if (aliases.is_array())
                for (const auto& a : aliases) spellings.push_back(&a);
            for (const Json* s : spellings) {
                const std::string spelling = text::strip(value::text_or_empty(*s));
                // This is a plain substring match, so a spelling of one character is ignored: it
                // would turn up inside unrelated words.
                if (text::length(spelling) >= 2 && blob.find(spelling) != std::string::npos) {
                    ids.insert(id);
                    break;
                }
            }
        }
    }
    return scope;
}

// Each id in the scope adds one to exactly one counter, so total() equals the sizes of the three
// sets together.
PictureGaps picture_gaps(const std::filesystem::path& folder, const PilotScope& scope) {
    PictureGaps gaps;
    const auto count = [&](bool failed) { ++(failed ? gaps.failed : gaps.missing); };
    const Json portraits = character_images::load_character_records(folder);
    for (const auto& id : scope.characters) {
        // A usable portrait counts as made even when the latest record says failed.
        if (character_images::character_image_path(folder, Json(id))) {
            ++gaps.made;
            continue;
        }
        bool failed = false;
        // No break here: among several records of one id the last one decides, so a failure
        // followed by another status counts as missing.
        for (const auto& r : portraits)
            if (value::text_form(_get(r, "id")) == id) failed = _get(r, "status") == Json("failed");
        count(failed);
    }
    const Json stills = asset_images::load_records(folder);
    for (const char* kind : {"locations", "props"}) {
        for (const auto& id : kind == std::string("locations") ? scope.locations : scope.props) {
            bool made = false, failed = false;
            if (stills.is_array())
                for (const auto& r : stills) {
                    if (value::text_form(_get(r, "kind")) != kind || value::text_form(_get(r, "id")) != id) continue;
                    const std::string path = value::text_or_empty(_get(r, "path"));
                    std::filesystem::path file(path);
                    if (file.is_relative()) file = folder / file;
                    // Both flags are overwritten by each matching record, so the last one decides
                    // here too. A completed record whose file is gone sets neither flag and ends
                    // up as missing.
                    made = _get(r, "status") == Json("completed") && !path.empty() && fs::is_regular_file(file);
                    failed = _get(r, "status") == Json("failed");
                }
            if (made) ++gaps.made;
            else count(failed);
        }
    }
    return gaps;
}

PictureGaps pilot_picture_gaps(const std::filesystem::path& folder, std::int64_t episodes) {
    const Json assets = asset_images::_read_json(folder / "04_assets.json", Json::object());
    if (!assets.is_object() || assets.empty() || episodes < 1) return {};
    Json scripts = Json::array();
    for (std::int64_t k = 1; k <= episodes; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "episode_%03lld.json", static_cast<long long>(k));
        const Json script = asset_images::_read_json(folder / "03_scripts" / name, Json());
        // An absent script comes back as null and is skipped. The file name only finds the script;
        // its own episode field decides whether it belongs to the pilot.
        if (script.is_object()) scripts.push_back(script);
    }
    return picture_gaps(folder, pilot_asset_scope(assets, scripts, Json(episodes)));
}

}  // namespace app::pilot_scope
