#include "app/media/voice_refs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// A PCM or other RIFF/WAVE file whose format and data chunks promise sound:
// what can be told of a .wav without ffmpeg.
bool wav_has_sound(const stdfs::path& path) {
    std::error_code ec;
    const auto total = stdfs::file_size(path, ec);
    if (ec) return false;
    std::string head(1 << 16, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const auto u32 = [&](std::size_t at) {
        return at + 4 > head.size() ? 0u
                                    : unsigned(static_cast<unsigned char>(head[at])) |
                                          unsigned(static_cast<unsigned char>(head[at + 1])) << 8 |
                                          unsigned(static_cast<unsigned char>(head[at + 2])) << 16 |
                                          unsigned(static_cast<unsigned char>(head[at + 3])) << 24;
    };
    const auto u16 = [&](std::size_t at) { return u32(at) & 0xffffu; };
    if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) return false;
    unsigned channels = 0, byte_rate = 0, block = 0;
    for (std::size_t at = 12; at + 8 <= head.size();) {
        const std::string id = head.substr(at, 4);
        const std::uint64_t size = u32(at + 4);
        if (id == "fmt ") {
            channels = u16(at + 10);
            byte_rate = u32(at + 16);
            block = u16(at + 20);
        } else if (id == "data") {
            const std::uint64_t available = std::min<std::uint64_t>(size, total - (at + 8));
            return channels > 0 && byte_rate > 0 && block > 0 && available >= block;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

// Seconds of sound ffmpeg decodes from the file's first audio stream; 0 when
// it finds none or cannot read the file.
double decoded_seconds(const stdfs::path& path) {
    const auto r = media::run_ffmpeg({"-nostdin", "-v", "error", "-i", path.string(), "-map", "0:a:0", "-progress",
                                      "pipe:1", "-nostats", "-f", "null", "-"},
                                     180);
    if (r.exit_code != 0) return 0;
    double seconds = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("out_time_us=", 0) == 0) seconds = std::atof(line.c_str() + 12) / 1e6;
    return seconds;
}

// Refuses a file that holds no sound before anything is copied: an empty or
// broken voice would be bound and locked into every clip of the character.
void refuse_soundless(const stdfs::path& source) {
    const std::string head = "音频「" + source.filename().string() + "」无法使用：";
    std::error_code ec;
    if (stdfs::file_size(source, ec) == 0 && !ec) throw ValueError(head + "文件是空的");
    if (!process::which("ffmpeg")) {
        if (text::lower(source.extension().string()) == ".wav" && !wav_has_sound(source))
            throw ValueError(head + "不是可识别的 WAV 音频");
        return;  // other formats meet ffmpeg's absence in the conversion
    }
    if (decoded_seconds(source) <= 0)
        throw ValueError(head + "读不出其中的声音（不是可识别的音频，或时长为 0）");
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
    refuse_soundless(source);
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
