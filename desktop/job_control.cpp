/*
 * Words the questions and notes shown around a job, and holds the small record and file helpers
 * that go with them. plan_question is the centre of the wording: it sorts a video plan's clips
 * into groups, hands the counts to the line builders and joins their lines into one text. The
 * status and clip helpers take parsed JSON that may be malformed and answer with an empty or
 * neutral value for many bad shapes. Job starts and thread checks go through two replaceable
 * functions behind one mutex, with the pipeline's own calls as the default.
 */
#include "desktop/job_control.h"

#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>

#include "app/project/project_paths.h"
#include "app/base/fields.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/media_core.h"
#include "app/media/video.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/job_thread.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "app/story/adaptation.h"
#include "app/story/story_comparison.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/damaged_files.h"
#include "desktop/window_state.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace stdfs = std::filesystem;

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

}  // namespace

namespace {

// The rerender line and its break, or nothing.
std::string line_of(const std::string& rerender) { return rerender.empty() ? std::string() : rerender + "\n"; }

}  // namespace

// `rerender` comes without a closing break; line_of adds one, or leaves the line out altogether
// when it is empty. The other builders that use line_of expect the same.
std::string sample_video_confirm_text(int pilot, const app::pilot_scope::PictureGaps& pictures,
                                      const std::string& rerender) {
    std::string ready = " 集的剧本、角色图片与分镜已就绪。";
    // With gaps, the sentence saying that everything is ready is replaced, not extended. A kind
    // with a zero count is left out, so 2 failed and 0 missing name just the failed pictures in
    // the bracket.
    if (pictures.gaps() > 0) {
        std::vector<std::string> parts;
        if (pictures.failed > 0) parts.push_back(str(pictures.failed) + job_texts::SAMPLE_VIDEO_PICTURES_FAILED);
        if (pictures.missing > 0) parts.push_back(str(pictures.missing) + job_texts::SAMPLE_VIDEO_PICTURES_MISSING);
        ready = job_texts::SAMPLE_VIDEO_PICTURES_LEAD + str(pictures.made) + "/" + str(pictures.total()) + " 张（" +
                app::text::join(parts, "，") + job_texts::SAMPLE_VIDEO_PICTURES_TAIL;
    }
    return "【生成样片视频】前 " + str(pilot) + ready +
           "\n将使用你当前调整后的角色图片与角色语音生成视频；已完成的文本与图片不会重复生成。\n" +
           line_of(rerender) + "费用：会调用视频模型。";
}

std::string resubmit_unconfirmed_text(const std::vector<std::string>& clips, const std::string& platform) {
    // The min keeps the end iterator inside the list when there are fewer than five clips. With 7
    // clips, five are named and 等 follows, while the count in the text still says 7.
    const std::vector<std::string> shown(clips.begin(), clips.begin() + std::min<std::size_t>(clips.size(), 5));
    return "以下 " + str(static_cast<std::int64_t>(clips.size())) + " 个片段上次提交后，「" + platform +
           "」平台没有确认是否收到：" + app::text::join(shown, "、") + (clips.size() > 5 ? "等" : "") +
           "。\n平台可能已经创建了这些任务，并为此扣费。请先到「" + platform +
           "」平台的任务列表核对这些任务是否已创建。\n重新提交会再次发送这些片段；平台若已创建任务，可能重复扣费。";
}

// `rerender` takes the place of the line that promises reuse. Showing both would tell the user
// that finished results are kept while some are about to be made again.
std::string sample_confirm_text(int step, const std::string& name, int pilot, const std::string& rerender) {
    return "【生成样片】从第 " + str(step) + " 步（" + name + "）生成前 " + str(pilot) + " 集。\n范围：第4、5、6、7步均只处理前 " +
           str(pilot) + " 集，完成后暂停等你确认。\n" +
           (rerender.empty() ? std::string("保留：已完成的结果直接复用，不重复生成。") : rerender) +
           "\n费用：会调用图像与视频模型。";
}

// `hint` is set into the range line with a full stop after it, so it should not bring its own. As
// in the sample text, `rerender` replaces the reuse promise.
std::string full_confirm_text(int step, const std::string& name, const std::string& hint, const std::string& rerender) {
    return "【生成全部】从第 " + str(step) + " 步（" + name + "）直出剩余全部，跳过试产确认。\n范围：" + hint + "。\n" +
           (rerender.empty() ? std::string("保留：已完成的集数直接复用，不重复生成。") : rerender) +
           "\n费用：会调用图像与视频模型，费用较高。";
}

namespace {

// "N 个片段因…有变化"
std::string changed_clips(std::size_t count, const std::vector<std::string>& kinds) {
    static const std::map<std::string, const char*> LABELS = {
        {"model", job_texts::CHANGE_MODEL},       {"resolution", job_texts::CHANGE_RESOLUTION},
        {"portrait", job_texts::CHANGE_PORTRAIT}, {"still", job_texts::CHANGE_STILL},
        {"voice", job_texts::CHANGE_VOICE},       {"storyboard", job_texts::CHANGE_STORYBOARD},
    };
    // Labels are compared, not kinds: two unknown kinds both become CHANGE_UNKNOWN and are named
    // once. The order is that of first appearance in `kinds`.
    std::vector<std::string> named;
    for (const auto& kind : kinds) {
        const auto it = LABELS.find(kind);
        const std::string label = it != LABELS.end() ? it->second : job_texts::CHANGE_UNKNOWN;
        if (std::find(named.begin(), named.end(), label) == named.end()) named.push_back(label);
    }
    // The sentence needs a reason between its two halves, so an empty list of kinds still gets the
    // general label.
    if (named.empty()) named.push_back(job_texts::CHANGE_UNKNOWN);
    return str(static_cast<std::int64_t>(count)) + job_texts::RERENDER_MIDDLE + app::text::join(named, "、") +
           job_texts::RERENDER_CHANGED;
}

}  // namespace

// The five counts must not overlap, since the total adds them up. With 2 changed, 1 gone and 1
// spoiled, the parts read 2 and 2, and the total reads 4.
std::string rerender_line(std::size_t changed, const std::vector<std::string>& kinds, std::size_t gone,
                          std::size_t spoiled, std::size_t unrecorded, const std::vector<std::string>& anew,
                          std::size_t sent_back) {
    using namespace job_texts;
    const std::string head =
        anew.empty() ? std::string(RERENDER_HEAD) : RERENDER_ANEW_HEAD + app::text::join(anew, "、") + RERENDER_ANEW;
    // Chosen before `spoiled` is folded into `gone`, because afterwards the two can no longer be
    // told apart. Gone 1 with spoiled 0 takes the first wording, 0 with 1 the second, 1 with 1 the
    // third.
    const char* lost = spoiled == 0 ? RERENDER_GONE : gone == 0 ? RERENDER_SPOILED : RERENDER_GONE_OR_SPOILED;
    gone += spoiled;
    std::vector<std::string> parts;
    // A zero `changed` is still worded when no other group has clips. That way `parts` is never
    // empty, and the single-part branch has something to show.
    if (changed > 0 || (gone == 0 && unrecorded == 0 && sent_back == 0)) parts.push_back(changed_clips(changed, kinds));
    if (gone > 0) parts.push_back(str(static_cast<std::int64_t>(gone)) + lost);
    if (unrecorded > 0) parts.push_back(str(static_cast<std::int64_t>(unrecorded)) + RERENDER_UNRECORDED);
    if (sent_back > 0) parts.push_back(str(static_cast<std::int64_t>(sent_back)) + RERENDER_SENT_BACK);
    // A lone part already carries its own count, so the total is left out. The closing words
    // differ by whether that part is about changed clips or about lost, unrecorded or sent-back
    // ones.
    if (parts.size() == 1)
        return head + parts.front() + RERENDER_CHARGED + (changed > 0 ? RERENDER_UNCHANGED_REUSED : RERENDER_OTHERS_REUSED);
    return head + str(static_cast<std::int64_t>(changed + gone + unrecorded + sent_back)) + RERENDER_BOTH +
           app::text::join(parts, "，") + RERENDER_OTHERS_REUSED;
}

namespace {

// "1、3" of episode numbers, ascending.
std::string episode_list(const std::set<std::int64_t>& episodes) {
    std::vector<std::string> shown;
    for (const std::int64_t episode : episodes) shown.push_back(str(episode));
    return app::text::join(shown, "、");
}

}  // namespace

// Gives one line per damaged file, in the order of `names`, and an empty text for no names. `paid`
// holds the episodes with clips to be made; it alters the wording for files other than JOBS_FILE.
std::string damaged_records_text(const stdfs::path& folder, const std::vector<std::string>& names,
                                 const std::set<std::int64_t>& paid) {
    using namespace job_texts;
    // Joined again unpaid, but an episode whose clips are made is not joined for nothing.
    const std::string episodes = paid.empty() ? std::string(DAMAGED_EPISODE_RECORDS)
                                              : DAMAGED_EPISODE_RECORDS_PAID_HEAD + episode_list(paid) +
                                                    DAMAGED_EPISODE_RECORDS_PAID_TAIL;
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        // The JSON check goes first, and the shape check is asked just when it finds nothing. If
        // neither names a fault, the line falls back to the file name with general words, so a
        // file listed as damaged is still reported.
        std::optional<std::string> fault = json_fault(folder / name);
        if (!fault) fault = app::video_jobs::record_file_shape_fault(folder, name);
        lines.push_back(DAMAGED_HEAD + fault.value_or(name + DAMAGED_UNREADABLE) + DAMAGED_ASIDE +
                        app::video_jobs::set_aside_name(name, DAMAGED_STAMP) + DAMAGED_RESTORE +
                        (name == app::video_jobs::JOBS_FILE ? std::string(DAMAGED_CLIP_RECORDS) : episodes));
    }
    return app::text::join(lines, "\n");
}

std::string with_damaged_records(const std::string& damaged, const std::string& rerender) {
    // When one side is empty the sum is simply the other, so no stray blank line appears before or
    // after it.
    if (damaged.empty() || rerender.empty()) return damaged + rerender;
    return damaged + "\n" + rerender;
}

namespace {

// The first few names joined, then how many there are in all; with the space
// that sets them off from the words that follow.
std::string first_names(const std::vector<std::string>& names) {
    using namespace job_texts;
    constexpr std::size_t SHOWN = 5;
    const std::vector<std::string> shown(names.begin(), names.begin() + std::min(SHOWN, names.size()));
    // Up to five names are followed by a space alone. With 8 names, five are shown and the total 8
    // is put in words, so the reader knows that the list is cut.
    return app::text::join(shown, "、") +
           (names.size() > SHOWN ? REPLACED_MORE + str(static_cast<std::int64_t>(names.size())) + REPLACED_COUNT
                                 : std::string(" "));
}

}  // namespace

// Lists the clips whose written length the mode makes differently and which this run may still
// make. An empty result also stands for a mode without a length range or for boards that are not
// an array.
std::vector<LengthMadeOtherwise> lengths_made_otherwise(const app::Json& boards, const app::Json& jobs,
                                                        const std::vector<std::pair<std::int64_t, std::string>>& again,
                                                        std::optional<std::int64_t> last_episode,
                                                        const std::string& mode) {
    using app::fields::_get;
    std::vector<LengthMadeOtherwise> out;
    const auto range = app::media::length_range(mode);
    if (!range || !boards.is_array()) return out;
    // An episode that cannot be read counts as 0, the same fallback that the boards use below, so
    // keys from both files can be compared.
    const auto clip_of = [](const app::Json& record) {
        return std::pair{app::value::to_int(_get(record, "episode")).value_or(0),
                         app::value::text_or_empty(_get(record, "clip_id"))};
    };
    std::set<std::pair<std::int64_t, std::string>> finished;
    if (jobs.is_array())
        for (const app::Json& job : jobs)
            if (job.is_object() && _get(job, "status") == app::Json("completed")) finished.insert(clip_of(job));
    const std::set<std::pair<std::int64_t, std::string>> made_again(again.begin(), again.end());
    for (const app::Json& board : boards) {
        const std::int64_t episode = app::value::to_int(_get(board, "episode")).value_or(0);
        // Without `last_episode` there is no limit. With 3, the boards of episodes 1 to 3 are
        // looked at and episode 4 is passed over.
        if (last_episode && episode > *last_episode) continue;
        const app::Json& clips = _get(board, "clips");
        if (!clips.is_array()) continue;
        for (const app::Json& clip : clips) {
            const auto made = app::media::length_made_otherwise(mode, _get(clip, "duration_seconds"));
            if (!clip.is_object() || !made) continue;
            const std::pair<std::int64_t, std::string> key{episode, app::value::text_or_empty(_get(clip, "clip_id"))};
            // A finished clip keeps its video, so its length no longer matters unless the plan
            // makes it again. A clip that is both finished and in `again` is therefore listed.
            if (finished.contains(key) && !made_again.contains(key)) continue;
            out.push_back({episode, key.second, _get(clip, "duration_seconds"), *made});
        }
    }
    return out;
}

// Returns an empty text when there is nothing to tell, which plan_question takes as no line to
// add.
std::string length_line(const std::vector<LengthMadeOtherwise>& clips, const std::string& mode) {
    using namespace job_texts;
    const auto range = app::media::length_range(mode);
    if (clips.empty() || !range) return {};
    constexpr std::size_t SHOWN = 5;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < clips.size() && i < SHOWN; ++i)
        named.push_back(NO_LENGTH_EPISODE + str(clips[i].episode) + NO_LENGTH_CLIP + clips[i].clip_id + LENGTH_WRITTEN +
                        app::value::text_form(clips[i].written) + LENGTH_MADE + str(clips[i].made) + LENGTH_MADE_TAIL);
    // LENGTH_RANGE must contain both %1 and %2. Without a marker, find gives npos and replace
    // throws std::out_of_range; LENGTH_MORE needs its %1 for the same reason.
    std::string range_text = LENGTH_RANGE;
    range_text.replace(range_text.find("%1"), 2, str(range->shortest));
    range_text.replace(range_text.find("%2"), 2, str(range->longest));
    std::string more;
    if (clips.size() > SHOWN) {
        more = LENGTH_MORE;
        more.replace(more.find("%1"), 2, str(static_cast<std::int64_t>(clips.size())));
    }
    return LENGTH_HEAD + range_text + app::text::join(named, "；") + more + LENGTH_ADVICE;
}

// Empty groups give no line, and the others keep a fixed order after the lines in `first`. An
// empty plan therefore gives an empty text, which callers can test for.
std::string plan_lines(const std::string& remade, const std::vector<std::pair<std::int64_t, std::size_t>>& fresh,
                       const std::vector<std::string>& replaced, const std::vector<PlanRefusal>& refused,
                       const std::vector<std::pair<std::int64_t, std::string>>& without_length,
                       const std::vector<long long>& joined_again, const std::vector<std::string>& first,
                       const std::vector<std::pair<std::int64_t, std::size_t>>& unfinished) {
    using namespace job_texts;
    std::vector<std::string> lines = first;
    if (!remade.empty()) lines.push_back(remade);
    if (!fresh.empty()) {
        std::vector<std::string> parts;
        for (const auto& [episode, count] : fresh)
            parts.push_back("第 " + str(episode) + NEW_CLIPS_IN + str(static_cast<std::int64_t>(count)) + NEW_CLIPS_TAIL);
        lines.push_back(NEW_CLIPS_HEAD + app::text::join(parts, "、") + NEW_CLIPS_CHARGED);
    }
    if (!unfinished.empty()) {
        std::vector<std::string> parts;
        for (const auto& [episode, count] : unfinished)
            parts.push_back("第 " + str(episode) + NO_LENGTH_CLIP + str(static_cast<std::int64_t>(count)));
        // The unit words are part of the separator, so they follow each entry except the last;
        // UNFINISHED_TAIL comes straight after the last count.
        lines.push_back(UNFINISHED_HEAD + app::text::join(parts, " 个片段、") + UNFINISHED_TAIL);
    }
    if (!replaced.empty()) lines.push_back(REPLACED_HEAD + first_names(replaced) + REPLACED_TAIL);
    if (!joined_again.empty()) {
        std::vector<std::string> episodes;
        for (const long long episode : joined_again) episodes.push_back(str(episode));
        lines.push_back(JOINED_AGAIN_HEAD + app::text::join(episodes, "、") + JOINED_AGAIN_TAIL);
    }
    if (!refused.empty()) {
        // Each refusal brings one fault text but may cover several clips. Two refusals with 2 and
        // 3 clips give two faults and the sum 5, while the wording for one or some goes by the
        // refusals, not the clips.
        std::vector<std::string> faults;
        std::size_t clips = 0;
        for (const auto& refusal : refused) {
            faults.push_back(refusal.fault);
            clips += refusal.clips;
        }
        lines.push_back(REFUSED_HEAD + app::text::join(faults, "；") + (refused.size() == 1 ? REFUSED_ONE : REFUSED_SOME) +
                        str(static_cast<std::int64_t>(clips)) + REFUSED_TAIL);
    }
    if (!without_length.empty()) {
        std::vector<std::string> named;
        for (const auto& [episode, clip] : without_length)
            named.push_back(NO_LENGTH_EPISODE + str(episode) + NO_LENGTH_CLIP + clip);
        lines.push_back(REFUSED_HEAD + first_names(named) + (named.size() == 1 ? NO_LENGTH_ONE : NO_LENGTH_SOME));
    }
    // The rerender line ends with its own words on what is reused, so this line is added just when
    // that one is absent and something else was said.
    if (remade.empty() && !lines.empty()) lines.push_back(OTHERS_KEPT);
    return app::text::join(lines, "\n");
}

std::string writer_board_line(const app::pipeline::VideoPlan::WriterBoard& board) {
    using namespace job_texts;
    namespace fault = app::pipeline::board_fault;
    // These faults concern a single clip and need its number in the text. Faults of the board as a
    // whole are matched by name in the loop instead.
    static const std::map<std::string, const char*> CLIP_FAULTS = {
        {fault::NO_SHOTS, WRITER_BOARD_NO_SHOTS},
        {fault::NO_CLIP_ID, WRITER_BOARD_NO_CLIP_ID},
        {fault::NOT_A_CLIP, WRITER_BOARD_NOT_A_CLIP},
    };
    std::vector<std::string> why;
    // `f.clip` counts from 0 and is shown from 1, so index 0 reads as clip 1. An unknown kind, or
    // a clip fault without an index, adds no reason to the line.
    for (const auto& f : board.faults) {
        if (f.kind == fault::NO_CLIPS) why.push_back(WRITER_BOARD_NO_CLIPS);
        else if (f.kind == fault::OTHER_EPISODE) why.push_back(WRITER_BOARD_OTHER_EPISODE);
        else if (const auto it = CLIP_FAULTS.find(f.kind); it != CLIP_FAULTS.end() && f.clip)
            why.push_back(WRITER_BOARD_CLIP + str(static_cast<std::int64_t>(*f.clip + 1)) + it->second);
    }
    return WRITER_BOARD_HEAD + str(board.episode) + WRITER_BOARD_WHY + app::text::join(why, "；") + WRITER_BOARD_TAIL;
}

// Besides the text, fills `named` with the clips to be made or finished and `new_in` with the
// episodes that have new clips. The groups are counted first, since several lines draw on the same
// counts.
PlanQuestion plan_question(const stdfs::path& folder, const app::models::ProjectConfig& config,
                           const app::pipeline::VideoPlan& plan, const std::string& mode) {
    namespace pl = app::pipeline;
    PlanQuestion out;
    const auto& again = plan.again;
    // (episode, clip id) of a clip the plan names.
    const auto clip_named = [](const pl::ClipRenderedAgain& clip) {
        return std::pair<std::int64_t, std::string>(app::value::to_int(clip.episode).value_or(0), clip.clip_id);
    };
    std::set<std::int64_t> paid;
    std::map<std::int64_t, std::size_t> unfinished;
    // Both lists are walked by pointer, so that the comparison with &plan.unfinished below can
    // tell which list a clip came from.
    for (const auto* clips : {&again, &plan.unfinished})
        for (const auto& clip : *clips) {
            // `named` later serves as the made-again list of the length check, so a clip in it is
            // not passed over as finished. An unreadable episode is kept here as 0 but left out of
            // `paid`.
            out.named.insert(clip_named(clip));
            if (const auto episode = app::value::to_int(clip.episode)) {
                paid.insert(*episode);
                if (clips == &plan.unfinished) ++unfinished[*episode];
            }
        }
    // Has to come after the loop above: `paid` must be complete before the damaged-file lines name
    // its episodes.
    const std::string damaged = damaged_records_text(folder, plan.records_damaged, paid);
    // New clips by episode, those refused for a picture or a length among them: their episodes are not finished.
    std::map<std::int64_t, std::size_t> fresh;
    // A clip counts as new when NEW is its one and only change. `made` separates the clips this
    // run makes from refused ones: both mark the episode in `new_in`, but just the former raise
    // the count shown to the user.
    const auto count_new = [&](const pl::ClipRenderedAgain& clip, bool made) {
        if (clip.changes != std::vector<std::string>{pl::clip_change::NEW}) return;
        const auto episode = app::value::to_int(clip.episode);
        if (!episode) return;
        if (made) ++fresh[*episode];
        out.new_in.insert(*episode);
    };
    for (const auto& clip : again) count_new(clip, true);
    std::vector<PlanRefusal> refusals;
    for (const auto& refusal : plan.refused) {
        refusals.push_back({refusal.fault, refusal.clips.size()});
        for (const auto& clip : refusal.clips) count_new(clip, false);
    }
    std::vector<std::pair<std::int64_t, std::string>> without_length;
    for (const auto& clip : plan.without_length) {
        without_length.push_back(clip_named(clip));
        count_new(clip, false);
    }
    std::vector<std::string> replaced;
    for (const auto& clip : plan.replaced) replaced.push_back(clip.clip_id);
    std::string remade;
    const std::size_t gone = pl::files_gone(again), spoiled = pl::files_spoiled(again);
    const std::size_t unrecorded = pl::records_gone(again), made_new = pl::new_clips(again);
    const std::size_t sent_back = pl::sent_back_by_review(again);
    // A plan with nothing but new clips gets no rerender line; the line on new clips covers it.
    if (again.size() > made_new) {
        std::vector<std::string> anew;
        for (const long long episode : plan.boards_anew) anew.push_back("第 " + std::to_string(episode) + " 集分镜");
        for (const std::string& picture : plan.pictures_anew) anew.push_back("参考图 " + picture);
        // What is left after the other groups are taken off is the changed clips: 10 in `again`,
        // less 1 gone, 1 spoiled, 2 unrecorded, 3 new and 1 sent back, leaves 2. These are
        // unsigned counts, so the groups must not overlap or the difference would wrap.
        remade = rerender_line(again.size() - gone - spoiled - unrecorded - made_new - sent_back, pl::change_kinds(again),
                               gone, spoiled, unrecorded, anew, sent_back);
    }
    std::vector<std::string> writers;
    for (const auto& board : plan.writer_boards_anew) writers.push_back(writer_board_line(board));
    // `fresh` and `unfinished` are maps, so the vectors built from them list the episodes in
    // ascending order. Damaged files come first, then the writer boards, then the rest of the
    // plan.
    out.lines = with_damaged_records(damaged, plan_lines(remade, {fresh.begin(), fresh.end()}, replaced, refusals,
                                                         without_length, plan.joined_again, writers,
                                                         {unfinished.begin(), unfinished.end()}));
    // The advice on lengths is left out while no video provider is set up; the lines gathered so
    // far still go back.
    if (!app::video_jobs::video_provider_configured(config.video)) return out;
    // Clips the chosen service makes at another length than their boards say.
    const std::vector<std::pair<std::int64_t, std::string>> again_clips(out.named.begin(), out.named.end());
    // Past the pilot there is no episode limit. Before approval, or in a sample_only run even
    // after it, the check stops at the pilot count, so later episodes raise no length notes.
    const std::optional<std::int64_t> scope =
        config.pilot_approved && mode != "sample_only" ? std::nullopt : std::optional(config.pilot_count());
    const std::string lengths = length_line(
        lengths_made_otherwise(read_json_or(folder / app::storyboard_text::INDEX_FILE, Json::array()),
                               read_json_or(folder / app::video_jobs::JOBS_FILE, Json::array()), again_clips, scope,
                               config.video.mode),
        config.video.mode);
    // The break is added just when there are earlier lines, so a lone length line does not start
    // with an empty one.
    if (!lengths.empty()) out.lines += (out.lines.empty() ? "" : "\n") + lengths;
    return out;
}

std::string approve_confirm_text(int pilot, const std::string& rerender) {
    return "【确认续跑】已确认前 " + str(pilot) + " 集，继续生成剩余集数。\n" + line_of(rerender) +
           "费用：会调用图像与视频模型。";
}

std::string regen_bible_text(const Json& adaptation_strength) {
    // The stored strength may have other forms, so it is normalised by strength_level before the
    // comparison; levels other than recreate share one wording.
    const std::string steps = app::adaptation::strength_level(adaptation_strength) == "recreate"
                                  ? job_texts::STEPS_RECREATE
                                  : job_texts::STEPS_BY_STRENGTH;
    return "【重生剧情】完整重跑第2步，" + steps +
           "，再级联大纲与已有集数的剧本、分镜。\n保留：视频不动；旧剧情先归档备份，可对照恢复。\n"
           "资产：若新剧情的角色/场景无法命中旧资产，会自动重建资产库与定妆图（会产生出图费用）；能命中则沿用原图。\n"
           "尚未生成逐集剧本时，本次完成到大纲。";
}

// `scope_note` is appended with nothing in between, so a note that wants its own line must begin
// with a break.
std::string regen_sample_rebuild_text(int planned, const std::string& scope_note) {
    return "【重生样片】从第4步（逐集剧本）开始，按最新规则重做前 " + str(planned) +
           " 集：\n剧本与台词 → 资产库与参考图 → 导演分镜 → 样片视频。\n"
           "保留：改写底稿、主线与大纲（第1-3步）不动；旧的第4-7步结果先归档备份，可对照恢复。\n完成后仍停在前 " +
           str(planned) + " 集，等你确认后再续跑剩余集数。\n费用：会调用文本、图像与视频模型，费用较高。" + scope_note;
}

// An empty `video_label` drops the whole line about the saved video settings rather than showing a
// heading with no value.
std::string regen_sample_text(int pilot, const std::string& video_label, const std::string& rerender) {
    const std::string model_line =
        video_label.empty() ? std::string() : std::string(job_texts::SAVED_VIDEO_CONFIG) + video_label + "\n";
    return model_line + "沿用当前分镜、剧本与已有参考素材，只生成前 " + str(pilot) +
           " 集样片视频。\n已有样片会随生成进度更新，完成后等待确认续跑。\n" + line_of(rerender) + "费用：按所选视频模型计费。";
}

std::string generate_sample_text(int step, const std::string& name, int pilot, const std::string& rerender) {
    return "【生成样片】从第 " + str(step) + " 步（" + name + "）生成前 " + str(pilot) + " 集完整样片。\n范围：前 " +
           str(pilot) + " 集的文本、资产与视频，完成后暂停等你确认；确认后再补剩余集数。\n" + line_of(rerender) +
           "费用：会调用图像与视频模型，费用较高。";
}

std::string running_label(const std::string& stage, int shown) {
    return (stage.empty() ? std::string(job_texts::RUNNING_FALLBACK_STAGE) : stage) + " · " + std::to_string(shown) + "%";
}

bool is_live_state(const std::string& state) { return state == "queued" || state == "running" || state == "stopping"; }

// Not the opposite of is_live_state: "ready", which reset_status writes, is in neither list, so
// test for the one that is meant.
bool is_terminal_state(const std::string& state) {
    return state == "completed" || state == "awaiting_video" || state == "awaiting_approval" || state == "failed" ||
           state == "cancelled";
}

// Age in seconds of the record's `updated_at`, or nothing when the text is not a full timestamp.
// It is negative when the stamp lies ahead of `now`.
std::optional<double> updated_age(const Json& record, double now) {
    const std::string text = app::value::text_or_empty(_get(record, "updated_at"));
    // Nineteen characters are the date and time without fraction or zone. The check also makes the
    // fixed positions read below, up to 16, valid.
    if (text.size() < 19) return std::nullopt;
    int y, mo, d, h, mi, s;
    char t;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &t, &h, &mi, &s) != 7) return std::nullopt;
    // sscanf accepts numbers with fewer digits, which would shift everything after them. Checking
    // the separators at their fixed places catches that: in 2024-1-05 the second dash stands at 6
    // instead of 7.
    if ((t != 'T' && t != ' ') || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // A second of 60 is let through for leap seconds; the time functions carry it into the next
    // minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t i = 19;
    double fraction = 0;
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        // A dot with no digit after it refuses the whole stamp. Otherwise the digits are read as a
        // decimal, so .25 becomes 0.25, and `i` moves on to the zone.
        if (j == i + 1) return std::nullopt;
        fraction = std::stod("0" + text.substr(i, j - i));
        i = j;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    double when;
    if (i == text.size()) {
        // A stamp without a zone is taken as local time, and -1 lets mktime work out whether
        // daylight saving applied on that date.
        tm.tm_isdst = -1;
        const std::time_t local = std::mktime(&tm);
        if (local == static_cast<std::time_t>(-1)) return std::nullopt;
        when = static_cast<double>(local);
    } else {
        int offset = 0;
        const std::string zone = text.substr(i);
        if (zone == "Z") {
            offset = 0;
        } else {
            int oh, om;
            if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
                std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) != 2)
                return std::nullopt;
            // The offset is how far the local clock runs ahead of UTC: +08:00 gives 28800. It is
            // subtracted after timegm has read the fields as UTC, so 08:00:00+08:00 becomes
            // midnight UTC.
            offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
        }
        when = static_cast<double>(timegm(&tm)) - offset;
    }
    return now - (when + fraction);
}

bool is_stale_stopping(const Json& record, double now) {
    if (app::value::text_or_empty(_get(record, "state")) != "stopping") return false;
    // An unreadable time counts as age 0, so such a record is not called stale. Exactly 120
    // seconds is not stale yet either.
    return updated_age(record, now).value_or(0.0) > 120.0;
}

// Empty up to and including 300 seconds, and for an unknown age. Minutes are cut, not rounded: 659
// seconds are shown as 10.
std::string stale_note(const Json& record, double now) {
    const auto age = updated_age(record, now);
    if (!age || *age <= 300.0) return "";
    return std::string(job_texts::STALE_NOTE_HEAD) + std::to_string(static_cast<std::int64_t>(*age / 60)) +
           job_texts::STALE_NOTE_TAIL;
}

std::vector<std::string> reset_entries(int step) {
    // Pairs each entry with the step whose reset first clears it. A new project output belongs
    // here, or a reset from its step leaves the old one in the list of things kept.
    static const std::array<std::pair<const char*, int>, 20> TABLE = {{
        {"00_character_rename_map.json", 1}, {"00_adapted_novel.json", 1}, {"00_adapted_novel.txt", 1},
        {"01_story_bible.json", 2},          {"02_series_outline.json", 3}, {"02_story_suggestions.json", 3},
        {"03_scripts", 4},                   {"03_scripts_index.json", 4}, {"04_assets.json", 5},
        {"04_character_images", 5},          {"04_character_images.json", 5}, {"04_asset_images", 5},
        {"04_asset_images.json", 5},         {"05_storyboards", 6},        {"05_storyboards_index.json", 6},
        {"06_video_clips", 7},               {"06_video_jobs.json", 7},    {"07_final_episodes", 7},
        {"07_final_episodes.json", 7},       {"manifest.json", 7},
    }};
    std::vector<std::string> out;
    if (step < 1 || step > 7) return out;
    // A reset from a step redoes that step and every later one.
    for (const auto& [entry, first] : TABLE)
        if (first >= step) out.emplace_back(entry);
    // These two follow the table's rule, with steps 2 and 3 as their own. A reset from step 3
    // lists the outline plan but not the comparison, and one from step 4 lists neither.
    if (step <= 2) out.emplace_back(app::story_comparison::ARTIFACT);
    if (step <= 3) out.emplace_back("02_outline_plan.json");
    return out;
}

Json reset_status(int step) {
    Json record = Json::object();
    record["state"] = "ready";
    record["stage"] = job_texts::RESET_STAGE;
    // Each finished step counts 12, so a reset to step 5 shows 48 and one to step 1 shows 0. The
    // max keeps a step below 1 from giving a negative value.
    record["progress"] = std::max(0, (step - 1) * 12);
    record["message"] = "将从第" + std::to_string(step) + "步重新生成";
    return record;
}

void remove_entry(const stdfs::path& folder, const std::string& entry) {
    const stdfs::path target = folder / entry;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing and is removed. A missing entry is no error, but a failed removal throws.
    const auto status = stdfs::symlink_status(target);
    if (!stdfs::exists(status)) return;
    // A link is removed as a link: what it points at may lie outside the project.
    if (stdfs::is_symlink(status) || !stdfs::is_directory(status)) {
        stdfs::remove(target);
        return;
    }
    stdfs::remove_all(target);
}

// The pointer leads into `jobs` itself, so the caller can change the record in place; it is good
// until the array is altered. Ids are compared in text form, and the first match wins.
Json* find_clip(Json& jobs, const std::string& episode, const std::string& clip_id) {
    if (!jobs.is_array()) return nullptr;
    for (auto& item : jobs) {
        if (!item.is_object()) continue;
        if (app::value::text_form(_get(item, "episode")) == episode &&
            app::value::text_form(_get(item, "clip_id")) == clip_id)
            return &item;
    }
    return nullptr;
}

std::pair<int, int> count_clips(const Json& tasks) {
    int real = 0, failed = 0;
    if (!tasks.is_array()) return {0, 0};
    for (const auto& t : tasks) {
        if (!t.is_object()) continue;
        const Json status = _get(t, "status");
        // Completed clips from local_motion_comic are left out of the first count. They are not
        // failures either, so the two numbers need not add up to the number of tasks.
        if (status == "completed" && _get(t, "provider") != "local_motion_comic") ++real;
        if (status == "failed") ++failed;
    }
    return {real, failed};
}

// Takes the first failed task in array order, and a general text if it has no error of its own.
// The error is cut to 60 before the prefix is joined, so the result is longer by the prefix.
std::string first_clip_failure(const Json& tasks) {
    if (!tasks.is_array()) return "";
    for (const auto& t : tasks) {
        if (!t.is_object() || _get(t, "status") != "failed") continue;
        std::string error = app::value::text_or_empty(_get(t, "error"));
        if (error.empty()) error = job_texts::CLIP_FAILED;
        return std::string(job_texts::FAILED_PREFIX) + app::text::left(error, 60);
    }
    return "";
}

// A failed clip goes before a failed join. The first element of `joins` is worded as a failure
// without a look at its status, so the caller passes failed joins.
std::string first_failure(const Json& tasks, const Json& joins) {
    if (std::string clip = first_clip_failure(tasks); !clip.empty()) return clip;
    if (!joins.is_array() || joins.empty()) return "";
    const std::string join = app::video_jobs::episode_join_failure(joins.front());
    return std::string(job_texts::FAILED_PREFIX) + app::text::left(join, 60);
}

namespace {

// Whether the candidate is an .mp4 below the clips folder once links and `..` are resolved. The
// file need not exist, so a download target can be checked before it is written.
bool inside_clips(const stdfs::path& clips, const stdfs::path& candidate) {
    if (candidate.empty()) return false;
    if (!app::text::ends_with(candidate.filename().string(), ".mp4")) return false;
    std::error_code ec;
    const stdfs::path root = stdfs::weakly_canonical(clips, ec);
    if (ec) return false;
    // A relative candidate is taken from the clips folder, not from the process's working
    // directory. Both paths are resolved the same way, as otherwise a link in one of them would
    // spoil the comparison.
    const stdfs::path file = stdfs::weakly_canonical(candidate.is_absolute() ? candidate : clips / candidate, ec);
    if (ec) return false;
    const auto rel = file.lexically_relative(root);
    // The path relative to the folder decides: sub/a.mp4 passes, ../a.mp4 is refused. The test for
    // a leading dot also refuses the folder itself, which reads as a lone dot, and names such as
    // .a.mp4.
    return !rel.empty() && *rel.begin() != ".." && rel.native().front() != '.' && rel.has_filename();
}

}  // namespace

bool is_clip_video(const stdfs::path& folder, const stdfs::path& candidate) {
    return inside_clips(folder / "06_video_clips", candidate);
}

// Tries the recorded path if a file is there, then a video name taken from a task file in the
// clips folder. Failing both, it gives the recorded path although no file is there, or nothing if
// that path lies outside the folder.
std::optional<stdfs::path> clip_download_target(const stdfs::path& folder, const Json& record,
                                                const std::string& episode, const std::string& clip_id) {
    const stdfs::path clips = folder / "06_video_clips";
    const std::string local_text =
        app::project_paths::current_path(folder, app::value::text_or_empty(_get(record, "path")));
    std::optional<stdfs::path> local;
    if (!local_text.empty() && inside_clips(clips, local_text)) local = stdfs::path(local_text);
    std::error_code ec;
    if (local && stdfs::is_regular_file(*local, ec)) return local;
    if (stdfs::is_directory(clips, ec)) {
        const auto number = app::value::to_int(Json(episode));
        // Reached just when the recorded file is absent and the clips folder exists; in the other
        // cases an unreadable episode goes unnoticed and nothing is thrown.
        if (!number) throw std::invalid_argument("片段集数无法识别：" + episode);
        char head[32];
        // Episode 7 with clip id c2 gives the prefix episode_007_c2. The buffer holds the longest
        // 64-bit number: 8 characters, up to 20 for the number, an underscore and the closing zero
        // make 30.
        std::snprintf(head, sizeof head, "episode_%03lld_", static_cast<long long>(*number));
        const std::string prefix = head + clip_id;
        const std::string suffix = ".autodl_api_task.json";
        // Names are compared as they are: a clip id is never a pattern.
        for (const auto& entry : stdfs::directory_iterator(clips, ec)) {
            const std::string name = entry.path().filename().string();
            // Keeps the prefix and the suffix from overlapping in a short name, so the part left
            // after cutting the suffix still holds the whole prefix.
            if (name.size() < prefix.size() + suffix.size()) continue;
            if (!app::text::starts_with(name, prefix) || !app::text::ends_with(name, suffix)) continue;
            const stdfs::path video = clips / (name.substr(0, name.size() - suffix.size()) + ".mp4");
            if (inside_clips(clips, video)) return video;
        }
    }
    return local;
}

// Gives back an object whatever happens: an empty folder path, a failed read and a file holding
// some other JSON type all end as an empty one, so callers can look up fields directly.
Json read_status_object(const stdfs::path& folder) {
    if (folder.empty()) return Json::object();
    try {
        const Json v = app::storage::read_json(folder / "status.json", Json());
        return v.is_object() ? v : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

bool rewrite_json(const stdfs::path& path, const std::function<std::optional<Json>(Json)>& change) {
    // The lock is held from the read to the write, so a change by another holder of the file's
    // lock cannot be lost in between. `change` runs under it and should be short.
    std::lock_guard guard(app::storage::file_lock(path));
    Json current;
    try {
        current = app::storage::read_json(path, Json());
    } catch (const std::exception&) {
        // An unreadable file reaches `change` as null. If `change` then returns a value, the file
        // is overwritten with it; to leave the file as it is, it must return nothing.
        current = Json();
    }
    const std::optional<Json> next = change(std::move(current));
    if (!next) return false;
    app::storage::write_json(path, *next);
    return true;
}

std::string shown_error(const std::string& text) { return app::media::redact(text); }

std::string shown_error(const std::exception& e) { return shown_error(app::error_text(e)); }

namespace {

// The mutex and both slots are built on first use inside functions, so a setter that runs during
// static start-up still finds them ready. One lock guards both slots.
std::mutex& seam_lock() {
    static std::mutex m;
    return m;
}
JobStarter& starter_slot() {
    static JobStarter s;
    return s;
}
ThreadProbe& probe_slot() {
    static ThreadProbe p;
    return p;
}

}  // namespace

// An empty function puts the pipeline's own start back, since start_job tests the slot before it
// calls it.
void set_job_starter(JobStarter starter) {
    std::lock_guard guard(seam_lock());
    starter_slot() = std::move(starter);
}

void set_thread_probe(ThreadProbe probe) {
    std::lock_guard guard(seam_lock());
    probe_slot() = std::move(probe);
}

app::models::JobStatus start_job(app::models::ProjectConfig config, std::optional<stdfs::path> resume,
                                 const std::string& mode) {
    JobStarter starter;
    {
        std::lock_guard guard(seam_lock());
        // The starter is copied under the lock and called outside it. A slow starter then blocks
        // nobody, and replacing the slot in the meantime does not destroy the function being run.
        starter = starter_slot();
    }
    if (starter) return starter(std::move(config), std::move(resume), mode);
    const auto shared = app::pipeline::start_pipeline(std::move(config), std::move(resume), mode);
    // The thread writes the shared record; only its id and folder are fixed.
    app::models::JobStatus started;
    // The other fields keep their default values, so the result says which job was started and
    // where, not how far it is.
    started.id = shared->id;
    started.project_dir = shared->project_dir;
    return started;
}

std::optional<bool> job_thread_alive(const std::string& job_id) {
    ThreadProbe probe;
    {
        std::lock_guard guard(seam_lock());
        probe = probe_slot();
    }
    // An empty optional from either source is passed on unchanged, so callers must handle three
    // answers, not two.
    if (probe) return probe(job_id);
    return app::pipeline::job_thread_state(job_id);
}

}  // namespace desktop
