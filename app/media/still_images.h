#pragma once
// One still image (portrait, a view of a character sheet, a location or prop
// still) written to a file the caller names, through the provider the image
// settings choose: local ComfyUI, the apiz task gateway (resumable), or an
// OpenAI-style images endpoint (Ark Seedream by default).
#include <optional>
#include <string>

#include "app/media/media_core.h"
#include "app/project/models.h"

namespace app::media {

// Returns the written image's path as text. Only the local ComfyUI path
// uses `reference`; it alone tells no prompt (the second call of a four-view
// sheet, which keeps the workflow's own text) from an empty one; the other
// paths send an absent prompt as empty text. Errors: MediaError (see the
// services), plus the HTTP client's and file errors that pass through unchanged.
std::string generate_character_image(const models::ImageConfig& config, const std::optional<std::string>& prompt,
                                     const stdfs::path& target,
                                     const std::optional<stdfs::path>& reference = std::nullopt);

// The apiz path's request id: first 32 hex digits of SHA-256 over the
// target's absolute path (links resolved) followed by the prompt.
std::string _client_request_id(const stdfs::path& target, const std::string& prompt);

}  // namespace app::media
