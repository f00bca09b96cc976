#pragma once
// The portrait index of characters (04_character_images.json) with its image
// folder: reading, the lookup of a character's locked portrait, the locked
// read-change-write every writer uses, and the upload of a user's portrait.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace app::character_images {

namespace stdfs = std::filesystem;

inline constexpr const char* INDEX_FILE = "04_character_images.json";
inline constexpr const char* IMAGE_FOLDER = "04_character_images";

stdfs::path index_path(const stdfs::path& folder);
stdfs::path image_folder(const stdfs::path& folder);

Json load_character_records(const stdfs::path& folder);
// The completed portrait from the index (a recorded path inside the portrait
// folder), else the file named by the id's file stem and an image suffix.
std::optional<stdfs::path> character_image_path(const stdfs::path& folder, const Json& asset_id);
// The user's image becomes the character's completed portrait.
stdfs::path import_character_upload(const stdfs::path& folder, const Json& asset_id, const stdfs::path& source,
                                    const std::string& name = "", const std::string& prompt = "");

// The file stem of a generated portrait: the id with path separators made
// "_"; an id that would not make a plain file name of its own (control
// characters, "..", drive or device names, over-long) gets its safe file stem.
std::string portrait_stem(const Json& asset_id);
// The generated portrait's file, checked to lie directly in the portrait folder.
stdfs::path portrait_target(const stdfs::path& folder, const Json& asset_id, const std::string& suffix);

// Makes one record the only record of its character, at the end of the index;
// every other entry (records of other characters, duplicates among them,
// entries that are not records) stays as it was written, in its order.
// `make` gets the character's first earlier record (an empty record when
// there is none) and returns the new one, which is also returned. Under the
// index lock; an index that cannot be read as a list is set aside first.
Json replace_character_record(const stdfs::path& folder, const std::string& id,
                              const std::function<Json(const Json& earlier)>& make);

// The production step's read-change-write of the index under its lock: `change` gets the records
// keyed by id text (one per id, at the first one's place, holding the last
// one's content) and returns whether anything changed; the index is then
// written whole.
using RecordMap = std::vector<std::pair<std::string, Json>>;
void edit_index(const stdfs::path& folder, const std::function<bool(RecordMap&)>& change);
// Stores a record under its id, replacing the old record whole.
void store(RecordMap& records, const Json& record);
const Json* lookup(const RecordMap& records, const std::string& id);

}  // namespace app::character_images
