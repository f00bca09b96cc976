#include "app/media/voice_refs.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/media/ffmpeg_work.h"

namespace app::voice_refs {

namespace {

// Removes a helper file; one already gone is fine, and a failure here must not
// hide the error that is on its way out.
void discard(const stdfs::path& path) noexcept {
    std::error_code ec;
    stdfs::remove(path, ec);
}

}  // namespace

stdfs::path voice_dir(const stdfs::path& project_dir) { return project_dir / VOICE_FOLDER; }

stdfs::path voice_path(const stdfs::path& project_dir, std::string_view asset_id) {
    return fs::child_of(voice_dir(project_dir), fs::neutral_name(asset_id) + ".wav");
}

std::optional<stdfs::path> find_voice(const stdfs::path& project_dir, std::string_view asset_id) {
    const stdfs::path target = voice_path(project_dir, asset_id);
    const auto inside = fs::file_inside(voice_dir(project_dir), target);
    std::error_code ec;
    if (inside && stdfs::file_size(target, ec) > 0 && !ec) return target;
    return std::nullopt;
}

stdfs::path import_voice_upload(const stdfs::path& project_dir, std::string_view asset_id, const stdfs::path& source) {
    if (!fs::is_regular_file(source)) throw FileError(source.string(), "音频文件不存在", ENOENT);
    const std::string suffix = source.extension().string();
    const std::string lower = text::lower(suffix);
    if (std::find(AUDIO_SUFFIXES.begin(), AUDIO_SUFFIXES.end(), lower) == AUDIO_SUFFIXES.end())
        throw ValueError("不支持的音频格式：" + suffix);
    fs::make_dirs(voice_dir(project_dir));
    const stdfs::path target = voice_path(project_dir, asset_id);
    const std::string stem = target.stem().string();
    if (lower == ".wav") {
        fs::copy_into(source, target.parent_path() / (stem + ".wav.partial"), target);
        return target;
    }

    const stdfs::path upload = target.parent_path() / (stem + ".upload" + lower);
    // ffmpeg writes beside the target; only a finished conversion replaces it.
    const stdfs::path converted = target.parent_path() / (stem + ".converting.wav");
    fs::copy_file_as(source, upload, target);
    process::Result result;
    try {
        if (!process::which("ffmpeg")) throw FileError("ffmpeg", "找不到程序", ENOENT);
        result = media::run_ffmpeg({"-y", "-i", upload.string(), "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                                    converted.string()},
                                   180);
    } catch (const FileError&) {
        discard(upload);
        discard(converted);
        throw Error("未找到 ffmpeg，无法转换该音频；请上传 .wav 格式");
    } catch (...) {
        discard(upload);
        discard(converted);
        throw;
    }
    discard(upload);
    std::error_code ec;
    const bool produced = stdfs::is_regular_file(converted, ec) && stdfs::file_size(converted, ec) > 0 && !ec;
    if (result.exit_code != 0 || !produced) {
        discard(converted);
        // ffmpeg's report speaks of the side copy in English: the user is told
        // of the file they chose, in their words.
        throw Error("音频转换失败：文件不是本程序能读取的音频：" + source.string());
    }
    try {
        stdfs::rename(converted, target);
    } catch (const stdfs::filesystem_error& e) {
        discard(converted);
        throw FileError(target.string(), app::system_error_text(e.code()), e.code().value());
    }
    return target;
}

}  // namespace app::voice_refs
