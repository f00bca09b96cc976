#pragma once
// The still index of locations and props (04_asset_images.json) with its image
// folder, the naming shared with the portrait index, the rebuild from the
// asset library, the making of one still and the stills the boards use.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/project/models.h"

namespace app::asset_images {

namespace stdfs = std::filesystem;

inline constexpr const char* INDEX_FILE = "04_asset_images.json";
inline constexpr const char* IMAGE_FOLDER = "04_asset_images";
// Accepted image extensions, lower case, in this order.
inline const std::vector<std::string> IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".webp"};
const std::map<std::string, std::string>& KIND_LABELS();

stdfs::path index_path(const stdfs::path& folder);
stdfs::path image_folder(const stdfs::path& folder);
std::string record_key(const Json& kind, const Json& asset_id);
std::pair<std::string, std::string> split_key(const Json& key);

// The characters A-Z, a-z, 0-9, "_" and "-" of the id; "asset" when none is left.
std::string _safe_id(const Json& value);
// The file-name stem of an id: `_safe_id`, plus "_" and 8 hex digits of the
// raw id's hash whenever `_safe_id` had to change it (so ids that differ only
// in other characters never share a file), cut when over-long.
std::string _file_id(const Json& value);
// 8 lower-case hex digits of the SHA-256 of the text.
std::string _short_hash(const std::string& text);
// "png" for the providers that write PNG, "jpg" for every other one.
std::string image_suffix(const std::string& provider);
stdfs::path target_path(const stdfs::path& folder, const Json& kind, const Json& asset_id,
                        const std::string& provider = "ark");

// The parsed file, or the default on any read or parse failure. No lock.
Json _read_json(const stdfs::path& path, const Json& default_value);
// A path recorded in an index, read against where the project folder (the
// parent of `images`) is now, accepted only when it lies inside `images`
// (links resolved), ends in an image suffix and names a non-empty regular
// file; the path as read is returned.
std::optional<stdfs::path> _usable_image(const stdfs::path& images, const std::string& recorded);
// The first non-empty image file in `dir` named `stem`, "." and an image
// suffix (code-point order) that resolves inside `dir`; with `dotted`, names with further dots after the
// stem follow the exact names.
std::optional<stdfs::path> _image_by_stem(const stdfs::path& dir, const std::string& stem, bool dotted);
// A regular file with at least one byte: what counts as a finished image.
bool _finished_file(const stdfs::path& path);
// Moves an index that exists but is no readable JSON list aside (next to it,
// ".corrupt-<stamp>"), so the next write never silently replaces it.
void _set_aside_if_corrupt(const stdfs::path& index);
// A failure message fit to store and show: no keys, Authorization values or
// signed URL query strings.
std::string redact_error(const std::string& message, const models::ImageConfig* config = nullptr);

Json load_records(const stdfs::path& folder);
// Replaces the index with exactly these records, under the index lock.
void save_records(const stdfs::path& folder, const Json& records);
std::optional<Json> find_record(const stdfs::path& folder, const Json& kind, const Json& asset_id);
// Sets the given fields on the first record of (kind, id), creating it at the
// end when missing; the whole read-change-write holds the index lock.
Json update_record(const stdfs::path& folder, const Json& kind, const Json& asset_id, const Json& fields);
// Refuses (ValueError naming the file and the cause) an upload that is no
// picture the services can take: empty, not decodable whole, or too large.
void _refuse_unusable_upload(const stdfs::path& source);
// Locks a user's image as the asset's still.
Json import_upload(const stdfs::path& folder, const Json& kind, const Json& asset_id, const stdfs::path& source,
                   const std::string& provider = "ark");

// Synchronises the index with the library's locations and props and saves it.
Json build_records(const stdfs::path& folder, const Json& assets, const std::string& provider = "ark",
                   const std::string& style_name = "");
// What build_records would save, read only: the index as the still step
// will hold it before it makes anything.
Json planned_records(const stdfs::path& folder, const Json& assets, const std::string& style_name = "");
// Whether generate() takes the finished file at a record's target as it is
// (nothing made, nothing paid) instead of making the still again.
bool reuses_finished_file(const stdfs::path& folder, const std::string& provider, const Json& record);
// Makes the still of one record (typeset or generated) unless a finished file
// may stand; returns the record as stored.
Json generate(const stdfs::path& folder, const models::ImageConfig& image_config, const Json& record,
              bool force = false, const std::string& prompt_addition = "");

using ReferenceImage = std::pair<std::pair<std::string, std::string>, std::string>;
// Finished stills of the locations and props the boards show, locations first.
std::vector<ReferenceImage> reference_images(const stdfs::path& folder, const Json& assets, const Json& storyboards,
                                             long long limit = 3);
// The same, from the still records given instead of the index on disk; a
// completed record marked ANEW (true) is taken at its path before its file is made.
inline constexpr const char* ANEW = "anew";
std::vector<ReferenceImage> reference_images(const stdfs::path& folder, const Json& assets, const Json& storyboards,
                                             long long limit, const Json& records);

// Raises the media failure of the image services with this message.
[[noreturn]] void _raise_media_error(const std::string& message);

// The one image-service door of the asset steps: the service writes a side
// file next to `target`, which replaces `target` only when it holds bytes.
std::string _generate_into(const models::ImageConfig& config, const std::optional<std::string>& prompt,
                           const stdfs::path& target, const std::optional<stdfs::path>& reference = std::nullopt);

}  // namespace app::asset_images
