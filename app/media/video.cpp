/*
 * Chooses the video backend by the mode in the settings and runs it with retries. Arguments are
 * packed into a VideoCall, a table maps each mode to a function that unpacks what its client
 * needs, and the clients with their own error types have them turned into media errors there. The
 * retry loop relies on that translation, since it decides by exception type whether another
 * attempt is allowed. The remaining functions tell beforehand which task a call would resume and
 * which length a mode will really make.
 */
#include "app/media/video.h"

#include <algorithm>
#include <cmath>

#include "app/base/value.h"
#include "app/media/apiz.h"
#include "app/media/ark.h"
#include "app/media/autodl_api.h"
#include "app/media/autodl_comfyui.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/metaso.h"
#include "app/media/runninghub.h"
#include "app/media/zealman.h"
#include "app/media/zzdh.h"

namespace app::media {

namespace {

std::optional<stdfs::path> previous_of(const VideoCall& c) {
    if (!c.previous_clip) return std::nullopt;
    return stdfs::path(*c.previous_clip);
}

// The workflow clients' own errors as media errors with the same message.
template <class Cancelled, class Failed, class Run>
VideoResult translated(Run&& run) {
    // The stop is caught first. Where a client's stop type derives from its general error type,
    // the other order would turn a stop into an ordinary failure, which the caller retries.
    try {
        return run();
    } catch (const Cancelled& e) {
        throw MediaCancelled(e.what());
    } catch (const Failed& e) {
        throw MediaError(e.what());
    }
}

}  // namespace

// An entry is either a path or a pair whose second item is the path, so ["hero", "a.png"] and
// "a.png" both give "a.png". The first item of a pair is lost here; a client that needs it has to
// take reference_paths itself.
std::vector<std::string> VideoCall::paths() const {
    std::vector<std::string> out;
    if (!reference_paths.is_array()) return out;
    for (const auto& entry : reference_paths) {
        if (entry.is_array() && entry.size() == 2) {
            out.push_back(value::text_form(entry[1]));
        } else {
            out.push_back(entry.is_string() ? entry.get<std::string>() : value::text_form(entry));
        }
    }
    return out;
}

namespace {

// The hosted workflow's error family as media errors, each with its text.
VideoResult hosted_workflow(const VideoCall& c) {
    using namespace autodl_api;
    // The specific errors are caught before the general one, so that a stop, a pending task and an
    // unconfirmed submission stay distinct. The pending error carries over task id, status and
    // elapsed time, and each original stays nested.
    try {
        GenerateOptions options;
        options.progress = c.progress;
        options.earlier_project_dirs = c.earlier_project_dirs;
        return generate(c.config, c.prompt, c.duration, c.target, c.reference_paths, c.previous_clip, c.cancelled,
                        options);
    } catch (const AutoDLAPICancelled& e) {
        std::throw_with_nested(MediaCancelled(e.what()));
    } catch (const AutoDLAPIPending& e) {
        std::throw_with_nested(MediaPending(e.what(), e.task_id, e.status, e.elapsed_seconds));
    } catch (const AutoDLAPIUnconfirmed& e) {
        std::throw_with_nested(MediaSubmissionUnconfirmed(e.what()));
    } catch (const AutoDLAPIError& e) {
        std::throw_with_nested(MediaError(e.what()));
    }
}

}  // namespace

// Built once, on the first call, and shared by reference afterwards. A new mode needs a row here,
// and also a branch in created_task if its tasks can be resumed.
const std::map<std::string, VideoBackend>& video_backends() {
    static const std::map<std::string, VideoBackend> table = {
        {"autodl_api", hosted_workflow},
        {"ark",
         [](const VideoCall& c) {
             return _ark_video(c.config, c.prompt, static_cast<double>(c.duration), c.target, c.paths(), c.cancelled);
         }},
        {"runninghub",
         [](const VideoCall& c) { return _runninghub_video(c.config, c.prompt, c.duration, c.target, c.cancelled); }},
        {"motion_comic",
         [](const VideoCall& c) {
             // The only row that passes on the dialogue, and the only one whose client gets no
             // stop callback.
             return _local_motion_clip(c.prompt, c.duration, c.target, c.paths(), c.dialogue, c.config.frame_size());
         }},
        {"metaso_h3",
         [](const VideoCall& c) {
             return _metaso_h3_video(c.config, c.prompt, c.duration, c.target, c.cancelled, c.paths(),
                                     c.previous_clip);
         }},
        {"minimax_h3",
         [](const VideoCall& c) { return _minimax_h3_video(c.config, c.prompt, c.duration, c.target, c.cancelled); }},
        {"autodl_comfyui",
         [](const VideoCall& c) {
             // This client throws its own error types. Without the translation they would match
             // none of the retry loop's handlers and leave it after the first attempt.
             return translated<autodl_comfyui::ComfyWorkflowCancelled, autodl_comfyui::ComfyWorkflowError>([&] {
                 autodl_comfyui::GenerateOptions options;
                 options.earlier_project_dirs = c.earlier_project_dirs;
                 return autodl_comfyui::generate(c.config, c.prompt, c.duration, c.target, c.paths(), previous_of(c),
                                                 c.cancelled, options);
             });
         }},
        {"zealman",
         [](const VideoCall& c) {
             return translated<zealman::ZealmanCancelled, zealman::ZealmanError>([&] {
                 zealman::GenerateOptions options;
                 options.earlier_project_dirs = c.earlier_project_dirs;
                 return zealman::generate(c.config, c.prompt, c.duration, c.target, c.paths(), previous_of(c),
                                          c.cancelled, options);
             });
         }},
        {"zzdh_h3",
         [](const VideoCall& c) {
             return _zzdh_h3_video(c.config, c.prompt, c.duration, c.target, c.cancelled, c.paths(), c.previous_clip);
         }},
    };
    return table;
}

// The arguments have to match those the table passes to the same client, or the answer would be
// about a different request. Modes without a branch, such as motion_comic and zealman, give an
// empty string.
std::string created_task(const VideoCall& c) {
    try {
        const std::string& mode = c.config.mode;
        if (mode == "ark") return _ark_created_task(c.config, c.prompt, static_cast<double>(c.duration), c.target, c.paths());
        if (mode == "runninghub") return _runninghub_created_task(c.config, c.prompt, c.duration, c.target);
        if (mode == "zzdh_h3") return _zzdh_created_task(c.config, c.prompt, c.duration, c.target, c.paths(), c.previous_clip);
        // For this mode and the next the target alone decides; a changed prompt or duration is not
        // taken into account here.
        if (mode == "minimax_h3") return _minimax_h3_created_task(c.target);
        if (mode == "metaso_h3") return _metaso_h3_created_task(c.target);
        if (mode == "autodl_api")
            return autodl_api::created_task(c.config, c.prompt, c.duration, c.target, c.reference_paths, c.previous_clip,
                                            c.earlier_project_dirs);
        if (mode == "autodl_comfyui")
            return autodl_comfyui::created_task(c.config, c.prompt, c.duration, c.target, c.paths(), previous_of(c),
                                                c.earlier_project_dirs);
    } catch (const std::exception&) {
        // Unreadable: the call decides for itself, and is not counted as resumed.
    }
    return "";
}

// No value means that no limits are known here for the mode, not that every length is accepted.
std::optional<LengthRange> length_range(const std::string& mode) {
    if (mode == "ark") return LengthRange{ARK_SHORTEST_SECONDS, ARK_LONGEST_SECONDS};
    return std::nullopt;
}

std::int64_t made_length(const std::string& mode, double seconds) {
    // The run asks whole seconds, the fraction dropped.
    const std::int64_t whole = value::saturating_int(seconds);
    const auto range = length_range(mode);
    return range ? std::clamp(whole, range->shortest, range->longest) : whole;
}

// Gives the length that will be made when the wish lies outside the mode's range, and nothing when
// it lies inside or is no positive finite number.
std::optional<std::int64_t> length_made_otherwise(const std::string& mode, const Json& length) {
    const auto range = length_range(mode);
    const auto seconds = value::to_float(length);
    if (!range || !seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
    // The unrounded wish is compared. With a range of 4 to 12, a wish of 12.5 counts as outside
    // and gives 12, while 11.5 counts as inside, although its fraction is dropped as well.
    if (*seconds >= static_cast<double>(range->shortest) && *seconds <= static_cast<double>(range->longest))
        return std::nullopt;
    return made_length(mode, *seconds);
}

// References that are not a list are replaced by an empty list, so the backends can rely on
// getting an array.
VideoResult generate_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                           const stdfs::path& target, const Json& reference_paths, const Cancelled& cancelled,
                           const Json& dialogue, const std::optional<std::string>& previous_clip,
                           const Progress& progress, const std::vector<std::string>& earlier_project_dirs) {
    const VideoCall call{config,   prompt,        duration, target, reference_paths.is_array() ? reference_paths : Json::array(),
                         cancelled, dialogue,      previous_clip, progress, earlier_project_dirs};
    return generate_video(call, video_backends());
}

// Makes up to three attempts. Listed errors keep only their message for the final MediaError; a
// stop, an unconfirmed submission and any type not listed leave at once.
VideoResult generate_video(const VideoCall& call, const std::map<std::string, VideoBackend>& backends) {
    const auto row = backends.find(call.config.mode);
    // The hosted workflow guards its own paid submission: one call, no retry.
    if (call.config.mode == "autodl_api" && row != backends.end()) return row->second(call);
    std::optional<std::string> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            if (row == backends.end()) throw MediaError("视频生成方式未配置");
            return row->second(call);
        } catch (const MediaCancelled&) {
            // This handler and the next have to stand before the one for MediaError, which would
            // catch them as well if they derive from it and so lead to another attempt.
            throw;
        } catch (const MediaSubmissionUnconfirmed&) {
            // The service may hold a paid task from this attempt: another
            // attempt could pay twice.
            throw;
        } catch (const MediaError& e) {
            last = e.what();
        } catch (const http::HttpError& e) {
            last = e.what();
        } catch (const FileError& e) {
            last = e.what();
        } catch (const std::filesystem::filesystem_error& e) {
            last = e.what();
        } catch (const ValueError& e) {
            last = e.what();
        }
        // A stop during the failed attempt or the wait pays for no further
        // one, and is told as a stop, the last attempt's included.
        if (call.cancelled && call.cancelled()) throw MediaCancelled("视频任务已停止");
        // No wait follows the third failure, since there is no attempt left to wait for.
        if (attempt == 2) break;
        // Waits 1 second after the first failure and 2 after the second. The stop callback goes
        // along, and it is asked again afterwards so that a stop during the wait starts no new
        // attempt.
        _pause(static_cast<double>(1 << attempt), call.cancelled);
        if (call.cancelled && call.cancelled()) throw MediaCancelled("视频任务已停止");
    }
    // Whatever type the last failure had, the caller sees a MediaError with its message.
    throw MediaError(last ? *last : std::string("视频生成失败"));
}

}  // namespace app::media
