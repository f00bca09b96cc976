#pragma once
// The voice files of a project's characters: 04_voice_refs/<asset_id>.wav,
// bound when that file exists, is not empty and resolves inside the folder. An upload in another audio
// format is converted to 16 kHz mono 16-bit WAV with ffmpeg.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::voice_refs {

namespace stdfs = std::filesystem;

inline constexpr const char* VOICE_FOLDER = "04_voice_refs";
inline const std::vector<std::string> AUDIO_SUFFIXES{".wav", ".mp3", ".m4a", ".aac", ".flac", ".ogg"};
inline constexpr const char* FILE_FILTER = "音频文件 (*.wav *.mp3 *.m4a *.aac *.flac *.ogg);;所有文件 (*)";

stdfs::path voice_dir(const stdfs::path& project_dir);
// The asset id is used as the file stem, with separators and control
// characters neutralised so the file always stays inside the voice folder.
stdfs::path voice_path(const stdfs::path& project_dir, std::string_view asset_id);
std::optional<stdfs::path> find_voice(const stdfs::path& project_dir, std::string_view asset_id);
// Binds the recording as the asset's voice. Errors: FileError (missing source),
// ValueError (suffix), Error (no ffmpeg, failed conversion), TimeoutExpired.
// A failed upload leaves an earlier voice of the asset bound.
stdfs::path import_voice_upload(const stdfs::path& project_dir, std::string_view asset_id, const stdfs::path& source);

}  // namespace app::voice_refs
