/*
 * Checks by speech recognition whether a generated clip speaks its planned lines, and marks the
 * clip's job accordingly. review_clip takes a recognizer from a small cache, transcribes the clip
 * and passes the segments to audit, which joins them into one transcript and compares the planned
 * lines with it. The resulting report goes to mark, which passes the job, sends it back for
 * regeneration after archiving the clip, or leaves it for a person. The cache is the only shared
 * state and is guarded by its mutex. The whisper.cpp engine is compiled in only with
 * VNT_HAVE_WHISPER; a loader given to set_recognizer_loader works without it.
 */
#include "app/media/asr_check.h"

#include <algorithm>
#include <memory>
#include <array>
#include <cstring>
#include <cmath>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/video_jobs.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "app/story/dialogue.h"

#ifdef VNT_HAVE_WHISPER
#include <whisper.h>
#endif

namespace app::asr_check {

namespace {

const char* const ENGINE_PACKAGE = "whisper.cpp（smart-whisper 0.8.1 源码构建）";

std::string unavailable_text(const std::string& package) {
    return "未安装中文 ASR 引擎：请在生成环境安装 " + package +
           " 后再开启 ASR 回检；未安装时跳过回检，不会阻断视频生成";
}

const Regex& punct() {
    // Anything that is neither a letter, a numeral, the underscore nor a CJK
    // unified ideograph: punctuation, spaces, symbols, emoji, combining marks.
    static const Regex re(R"([^\p{L}\p{N}_\x{4E00}-\x{9FFF}]+)");
    return re;
}

// ---- Ratcliff/Obershelp --------------------------------------------------

struct Matcher {
    // Held by reference: both strings must outlive the Matcher.
    const std::u32string& a;
    const std::u32string& b;
    // Positions in b of each character, in ascending order; longest relies on that order to stop
    // at bhi.
    std::unordered_map<char32_t, std::vector<int>> b2j;

    Matcher(const std::u32string& a_, const std::u32string& b_) : a(a_), b(b_) {
        const int n = static_cast<int>(b.size());
        for (int j = 0; j < n; ++j) b2j[b[j]].push_back(j);
        // Long texts: characters that are everywhere find no blocks of their own.
        if (n >= 200) {
            // Counts are in code points. For n = 200 the limit is 3, so a character found four or
            // more times is dropped from the index.
            const std::size_t ntest = static_cast<std::size_t>(n / 100 + 1);
            for (auto it = b2j.begin(); it != b2j.end();) {
                if (it->second.size() > ntest) it = b2j.erase(it);
                else ++it;
            }
        }
    }

    // Finds the longest common run of a[alo, ahi) and b[blo, bhi). j2len holds, for the previous
    // i, the length of the run ending at each j, so a match at (i, j) extends the run at (i - 1, j
    // - 1). For "abcd" and "xbcy", b gives length 1 and c length 2, hence the block (1, 1, 2).
    std::tuple<int, int, int> longest(int alo, int ahi, int blo, int bhi) const {
        int besti = alo, bestj = blo, bestsize = 0;
        std::unordered_map<int, int> j2len, next;
        for (int i = alo; i < ahi; ++i) {
            next.clear();
            auto found = b2j.find(a[i]);
            if (found != b2j.end()) {
                for (int j : found->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    auto prev = j2len.find(j - 1);
                    const int k = (prev == j2len.end() ? 0 : prev->second) + 1;
                    next[j] = k;
                    // Strictly greater, so among equally long runs the first one found stays.
                    if (k > bestsize) {
                        besti = i - k + 1;
                        bestj = j - k + 1;
                        bestsize = k;
                    }
                }
            }
            // The row just built becomes the previous row; a character without index entries
            // leaves it empty, which ends all runs.
            std::swap(j2len, next);
        }
        // Characters dropped from the index cannot start or carry a run above, so the block is
        // grown here by direct comparison in both directions. With no run found, the forward loop
        // can still grow one from alo and blo.
        while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a[besti + bestsize] == b[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    // Sums the sizes of the common blocks: take the longest, then repeat on what lies left and
    // right of it. For "abcd" and "abxd" that is "ab", then "d" from "cd" against "xd", so 3. The
    // order of the queue does not matter, as only the sum is kept.
    int matched() const {
        int total = 0;
        std::deque<std::array<int, 4>> queue{{0, static_cast<int>(a.size()), 0, static_cast<int>(b.size())}};
        while (!queue.empty()) {
            auto [alo, ahi, blo, bhi] = queue.front();
            queue.pop_front();
            auto [i, j, k] = longest(alo, ahi, blo, bhi);
            if (k == 0) continue;
            total += k;
            // A piece that is empty on either side can match nothing and is not queued.
            if (alo < i && blo < j) queue.push_back({alo, i, blo, j});
            if (i + k < ahi && j + k < bhi) queue.push_back({i + k, ahi, j + k, bhi});
        }
        return total;
    }
};

Json line_of(const Json& entry) {
    // A planned line is either an object with a `line` field or the bare value itself.
    if (entry.is_object()) return fields::_get(entry, "line");
    return entry;
}

std::string given_text(const Json& value) {
    // The planned line in its given form: its text form, empty for a missing one.
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return value::text_form(value);
}

double seconds(const Json& value) {
    // A missing time counts as 0.0, while one that cannot be read as a number throws and ends the
    // audit.
    if (value::is_empty(value)) return 0.0;
    return value::round_half_even(value::to_float_or_throw(value), 2);
}

// ---- recognizer cache ------------------------------------------------------

struct Cache {
    // Guards both the loader and the entries.
    std::mutex mutex;
    // Empty means default_loader is used.
    RecognizerLoader loader;
    std::list<std::pair<std::string, std::shared_ptr<Recognizer>>> entries;  // most recent first
};

Cache& cache() {
    static Cache c;
    return c;
}

std::shared_ptr<Recognizer> default_loader(const std::string& model_size) {
    const auto models = runtime_paths::WRITABLE_ROOT() / "models";
    return load_whisper(model_file(model_size, models));
}

const std::vector<std::string>& model_bases() {
    static const std::vector<std::string> names{
        "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en",
        "large-v1", "large-v2", "large-v3", "large-v3-turbo"};
    return names;
}

}  // namespace

// ---- normalisation and comparison -----------------------------------------

std::string compact(const Json& value) {
    if (value::is_empty(value)) return "";
    const std::string text = value.is_string() ? value.get<std::string>() : value::text_form(value);
    // Makes texts comparable whatever their punctuation, spacing and case: "你好，World！" becomes
    // "你好world". A text of punctuation alone becomes empty.
    return text::lower_full(punct().replace(text, ""));
}

// Returns the first listed pair whose one word is in the planned text and whose other is in the
// heard text, as "word/other", or "" if none fits. The direction counts: a pair is not tried the
// other way round.
std::string homophone_class(const std::string& expected, const std::string& heard) {
    for (const auto& [word, other] : dialogue::HOMOPHONE_CONFUSIONS) {
        if (word.empty() || other.empty() || word == other) continue;
        if (text::contains(expected, word) && text::contains(heard, other))
            return std::string(word) + "/" + std::string(other);
    }
    return "";
}

double similarity(const std::u32string& a, const std::u32string& b) {
    const std::size_t total = a.size() + b.size();
    // Two empty texts count as equal; this also keeps the division below from having a zero
    // divisor.
    if (total == 0) return 1.0;
    Matcher m(a, b);
    // Twice the matched characters over both lengths: "abcd" and "abxd" match in 3, giving 6 / 8 =
    // 0.75.
    return 2.0 * m.matched() / static_cast<double>(total);
}

std::pair<std::string, double> _best_window(const std::string& expected, const std::string& heard) {
    if (expected.empty() || heard.empty()) return {heard, 0.0};
    // Works on code points, so the window is not cut inside a multi-byte UTF-8 character.
    const std::u32string want = text::to_u32(expected);
    const std::u32string got = text::to_u32(heard);
    // No room to slide: the whole heard text is the window.
    if (got.size() <= want.size()) return {heard, similarity(want, got)};
    const std::size_t width = want.size();
    std::size_t best_start = 0;
    double best = 0.0;
    // Slides a window as long as the line over the transcript: 3 wanted characters in 5 heard ones
    // give the starts 0, 1 and 2. The earliest best window wins, and if nothing matches, the first
    // window is returned with 0.0.
    for (std::size_t start = 0; start + width <= got.size(); ++start) {
        const double score = similarity(want, got.substr(start, width));
        if (score > best) {
            best = score;
            best_start = start;
        }
    }
    return {text::from_u32(got.substr(best_start, width)), best};
}

Json line_review(const Json& expected, const std::string& heard, double threshold) {
    const std::string wanted = compact(expected);
    const std::string actual = compact(Json(heard));
    auto [window, ratio] = _best_window(wanted, actual);
    // A line found whole passes whatever the threshold. A line that is empty after compact does
    // not pass, since an empty text would otherwise be found anywhere.
    const bool passed = !wanted.empty() && (text::contains(actual, wanted) || ratio >= threshold);
    const std::string given = given_text(expected);
    Json out = Json::object();
    out["expected"] = given;
    out["heard_window"] = window;
    out["similarity"] = value::round_half_even(ratio, 3);
    out["passed"] = passed;
    // The planned side is searched in its given form, the heard side in the compacted window.
    out["homophone"] = passed ? std::string() : homophone_class(given, window);
    return out;
}

Json audit(const Json& expected_lines, const Json& heard_segments) {
    Json heard = Json::array();
    std::string transcript;
    if (heard_segments.is_array()) {
        for (const auto& seg : heard_segments) {
            if (!seg.is_object()) continue;
            const Json& t = fields::_get(seg, "text");
            const std::string text = text::strip(t.is_null() ? "" : given_text(t));
            Json s = Json::object();
            s["start"] = seconds(fields::_get(seg, "start"));
            s["end"] = seconds(fields::_get(seg, "end"));
            s["text"] = text;
            // One transcript for all segments, so a line that the recognizer split in two is still
            // found. Each line is searched in the whole of it, so the order of the lines is not
            // checked.
            transcript += text;
            heard.push_back(std::move(s));
        }
    }
    Json lines = Json::array();
    Json issues = Json::array();
    if (expected_lines.is_array()) {
        std::size_t position = 0;
        for (const auto& entry : expected_lines) {
            // Issues number lines from 1 over the whole plan, with passing lines counted as well.
            ++position;
            Json review = line_review(line_of(entry), transcript);
            if (!review["passed"].get<bool>()) {
                Json issue = Json::object();
                issue["line"] = position;
                issue["expected"] = review["expected"];
                issue["heard"] = review["heard_window"];
                issue["similarity"] = review["similarity"];
                issue["homophone"] = review["homophone"];
                issues.push_back(std::move(issue));
            }
            lines.push_back(std::move(review));
        }
    }
    Json report = Json::object();
    // A plan that is empty or not an array raises no issue and therefore passes.
    report["passed"] = issues.empty();
    report["heard"] = std::move(heard);
    report["lines"] = std::move(lines);
    report["issues"] = std::move(issues);
    return report;
}

// ---- recognizer ------------------------------------------------------------

void set_recognizer_loader(RecognizerLoader loader) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.loader = std::move(loader);
    // Recognizers from the previous loader would otherwise keep answering for their model names.
    // Callers still holding one keep it alive through their shared_ptr.
    c.entries.clear();
}

bool valid_model_name(const std::string& name) {
    for (const auto& base : model_bases()) {
        if (name == base) return true;
        // A known name may carry one of these suffixes, as in small-q5_1; nothing else may follow
        // it.
        for (const char* q : {"-q5_0", "-q5_1", "-q8_0"})
            if (name == base + q) return true;
    }
    return false;
}

stdfs::path model_file(const std::string& model_size, const stdfs::path& models_dir) {
    // Only a name of the fixed set reaches the file system, never a path.
    if (!valid_model_name(model_size))
        throw ValueError("ASR 模型名无效：" + model_size + "（可选 tiny、base、small、medium、large-v3 及其变体）");
    // A plain name prefers the 8-bit file: small gives ggml-small-q8_0.bin if that exists, else
    // ggml-small.bin. A name with its own suffix is taken literally. The returned file may not
    // exist; load_whisper checks that.
    const bool quantised = text::contains(model_size, "-q");
    if (!quantised) {
        const auto int8 = models_dir / ("ggml-" + model_size + "-q8_0.bin");
        if (fs::is_regular_file(int8)) return int8;
    }
    return models_dir / ("ggml-" + model_size + ".bin");
}

std::shared_ptr<Recognizer> _model(const std::string& model_size) {
    auto& c = cache();
    // One lock across the load: concurrent first uses of a model load it once.
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
        if (it->first == model_size) {
            // Moves the hit to the front as most recently used; splice keeps the iterator valid
            // for the return below.
            c.entries.splice(c.entries.begin(), c.entries, it);
            return it->second;
        }
    }
    // The loader runs under the non-recursive cache mutex, so it must not call _model or
    // set_recognizer_loader. If it throws, nothing is cached and the next call tries again.
    auto recognizer = c.loader ? c.loader(model_size) : default_loader(model_size);
    // At most two models stay cached; a third pushes out the least recently used, which lives on
    // while a caller holds it.
    c.entries.emplace_front(model_size, recognizer);
    while (c.entries.size() > 2) c.entries.pop_back();
    return recognizer;
}

Json review_clip(const stdfs::path& video, const Json& expected_lines, const std::string& model_size) {
    auto recognizer = _model(model_size);
    // Runs after _model has released the cache lock, so a long transcription does not block other
    // users of the cache.
    const Json raw = recognizer->transcribe(video.string());
    Json segments = Json::array();
    if (raw.is_array())
        for (const auto& seg : raw) {
            Json s = Json::object();
            s["start"] = fields::_get(seg, "start");
            s["end"] = fields::_get(seg, "end");
            s["text"] = fields::_get(seg, "text");
            segments.push_back(std::move(s));
        }
    return audit(expected_lines, segments);
}

// ---- marking and archive ----------------------------------------------------

namespace {

stdfs::path free_name(const stdfs::path& folder, const std::string& stem, const std::string& ext) {
    // For the stem clip and .mp4 the names tried are clip.asr_rejected.mp4,
    // clip.asr_rejected_1.mp4 and so on, so earlier rejects keep their files.
    stdfs::path candidate = folder / (stem + ".asr_rejected" + ext);
    for (int n = 1; fs::exists(candidate); ++n)
        candidate = folder / (stem + ".asr_rejected_" + std::to_string(n) + ext);
    return candidate;
}

}  // namespace

std::string archive_mismatch(const stdfs::path& video, const std::string& folder_name, const stdfs::path& clip_folder) {
    if (!fs::is_regular_file(video)) return "";
    // With a clip folder given, only a file directly inside it is moved. Both paths are
    // canonicalised first, so links and ".." do not hide where the clip really lies. An empty clip
    // folder turns this check off.
    if (!clip_folder.empty()) {
        std::error_code ec;
        const auto real = stdfs::weakly_canonical(video, ec);
        const auto box = stdfs::weakly_canonical(clip_folder, ec);
        if (ec || real.parent_path() != box) return "";
    }
    const stdfs::path folder = video.parent_path() / folder_name;
    // The archive stays a direct child of the clip's folder: a folder name that
    // climbs out (or is absolute) would move paid clips elsewhere.
    const stdfs::path rel(folder_name);
    if (folder_name.empty() || rel.is_absolute() || rel.has_parent_path() || folder_name == "." || folder_name == "..")
        throw ValueError("归档目录名无效：" + folder_name);
    fs::make_dirs(folder);
    const std::string stem = video.stem().string();
    const stdfs::path target = free_name(folder, stem, video.extension().string());
    stdfs::rename(video, target);
    // Names are collected first and moved afterwards, because renaming while iterating may change
    // what the iterator still reports. The task files go along because one left beside the clip
    // could let a repeated request resume the rejected task. A file clip.task.json becomes
    // clip.task.asr_rejected.json.
    std::vector<stdfs::path> sidecars;
    for (const auto& entry : stdfs::directory_iterator(video.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (video_jobs::is_task_sidecar(name, stem)) sidecars.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the assignment of free names repeatable.
    std::sort(sidecars.begin(), sidecars.end());
    for (const auto& side : sidecars)
        stdfs::rename(side, free_name(folder, side.stem().string(), side.extension().string()));
    return target.string();
}

std::string mark(Json& job, const Json& report, long long max_attempts, const stdfs::path& clip_folder) {
    if (!job.is_object()) return "pass";
    // Only the JSON value true passes; a missing field or the text "true" goes on as a mismatch.
    if (fields::_get(report, "passed") == Json(true)) {
        job["asr_check"] = "pass";
        job["asr_issues"] = Json::array();
        return "pass";
    }
    const Json& had = fields::_get(job, "asr_attempts");
    const long long attempts = value::is_empty(had) ? 0 : value::to_int_or_throw(had);
    const Json& issues = fields::_get(report, "issues");
    job["asr_issues"] = value::is_empty(issues) ? Json::array() : issues;
    std::string heard;
    const Json& segs = fields::_get(report, "heard");
    if (segs.is_array())
        for (const auto& seg : segs) {
            const Json& t = fields::_get(seg, "text");
            if (!t.is_null()) heard += given_text(t);
        }
    job["asr_last_heard"] = heard;
    // Compared before counting up: with max_attempts 2, jobs at 0 and 1 attempts are regenerated
    // and a job at 2 goes to review. Zero or a negative limit means review at once. The clip, its
    // path and the job status stay as they are on this way out.
    if (attempts >= std::max<long long>(0, max_attempts)) {
        job["asr_check"] = "review";
        job["asr_message"] = "ASR 复查仍有差异，已停止自动重试，请人工核对音轨";
        return "review";
    }
    job["asr_attempts"] = attempts + 1;
    job["asr_check"] = "mismatch";
    job["asr_message"] = "ASR 发现台词读错，仅此片段需要重新生成";
    // Must be read before `path` is erased below.
    const std::string path = fields::_text(fields::_get(job, "path"));
    const std::string archived = path.empty() ? "" : archive_mismatch(path, "asr_rejected", clip_folder);
    if (!archived.empty()) job["asr_rejected_path"] = archived;
    // The job returns to the queue as if not generated yet: without its path and task id it no
    // longer points at the rejected clip or its remote task.
    job["status"] = "pending";
    job.erase("path");
    job.erase("task_id");
    job.erase("remote_status");
    return "regenerate";
}

stdfs::path report_path(const stdfs::path& project_dir) { return project_dir / "06_asr_review.json"; }

stdfs::path write_report(const stdfs::path& project_dir, const Json& reports) {
    const stdfs::path target = report_path(project_dir);
    fs::make_dirs(target.parent_path());
    storage::write_text(target, json::dump_pretty(reports));
    return target;
}

// ---- the whisper.cpp engine ------------------------------------------------

#ifdef VNT_HAVE_WHISPER
namespace {

// Swallows the library's log lines, which would otherwise go to stderr.
void quiet_log(enum ggml_log_level, const char*, void*) {}

// Decodes the media file's sound to 16 kHz mono floats with ffmpeg.
std::vector<float> decode_audio(const std::string& path) {
    process::Result r;
    try {
        r = media::run_ffmpeg(
            {"-nostdin", "-v", "error", "-i", path, "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", "-"}, 600);
    } catch (const FileError& e) {
        throw Error(std::string("无法启动 ffmpeg 解码音轨：") + e.what());
    }
    if (r.exit_code != 0)
        throw Error("无法解码音轨：" + text::right(text::strip(r.err_text()), 300));
    // Whole floats only: 10 bytes of output give 2 samples. The little-endian bytes are copied
    // unchanged, so the host must be little-endian too.
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

// Stretches with speech by frame energy (30 ms frames, -40 dBFS, 0.3 s of
// padding, gaps under 0.5 s bridged), in sample offsets.
std::vector<std::pair<std::size_t, std::size_t>> speech_regions(const std::vector<float>& pcm) {
    // Counted in samples at the 16 kHz that decode_audio asks for; a change of that rate must
    // change these as well.
    constexpr std::size_t frame = 480, pad = 4800, bridge = 8000;
    constexpr double gate = 0.01;
    std::vector<std::pair<std::size_t, std::size_t>> regions;
    for (std::size_t at = 0; at < pcm.size(); at += frame) {
        const std::size_t end = std::min(pcm.size(), at + frame);
        double sum = 0;
        for (std::size_t i = at; i < end; ++i) sum += double(pcm[i]) * pcm[i];
        // Root mean square of the frame; dividing by the real length keeps a short last frame
        // comparable.
        if (std::sqrt(sum / double(end - at)) < gate) continue;
        const std::size_t lo = at > pad ? at - pad : 0;
        const std::size_t hi = std::min(pcm.size(), end + pad);
        // Both sides are already padded here, so up to 1.1 s of silence is bridged. A voiced frame
        // at 14400 gives 9600 to 19680; the next at 32160 starts at 27360, within 19680 + 8000,
        // and extends the region to 37440.
        if (!regions.empty() && lo <= regions.back().second + bridge) regions.back().second = hi;
        else regions.emplace_back(lo, hi);
    }
    return regions;
}

// Owns the whisper context and frees it on destruction. Each transcribe call decodes into a state
// of its own, so results are not kept in the context that cached users share.
class WhisperRecognizer : public Recognizer {
public:
    explicit WhisperRecognizer(whisper_context* ctx) : ctx_(ctx) {}
    ~WhisperRecognizer() override { whisper_free(ctx_); }

    Json transcribe(const std::string& path) override {
        const std::vector<float> pcm = decode_audio(path);
        Json out = Json::array();
        const auto regions = speech_regions(pcm);
        if (regions.empty()) return out;  // nothing but silence: nothing to hear
        // Freed on every way out, a throw while reading segments included.
        std::unique_ptr<whisper_state, void (*)(whisper_state*)> owned(whisper_init_state(ctx_), whisper_free_state);
        if (!owned) throw Error("ASR 引擎无法分配识别状态");
        whisper_state* state = owned.get();
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        p.beam_search.beam_size = 5;
        p.language = "zh";
        p.detect_language = false;
        p.translate = false;
        // Text decoded earlier is not fed back as a prompt, which keeps one wrong phrase from
        // carrying over.
        p.no_context = true;
        p.token_timestamps = false;
        p.print_progress = p.print_realtime = p.print_special = p.print_timestamps = false;
        // hardware_concurrency may return 0 when the count is unknown; the clamp gives 1 to 4
        // threads.
        p.n_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        // The whole sound is passed, not just the voiced regions, so segment times stay clip
        // times.
        const int rc = whisper_full_with_state(ctx_, state, p, pcm.data(), static_cast<int>(pcm.size()));
        if (rc != 0) throw Error("ASR 识别失败（代码 " + std::to_string(rc) + "）");
        const int n = whisper_full_n_segments_from_state(state);
        for (int i = 0; i < n; ++i) {
            // Whisper counts in hundredths of a second: 150 is 1.5 s, or sample 24000.
            const double t0 = whisper_full_get_segment_t0_from_state(state, i) / 100.0;
            const double t1 = whisper_full_get_segment_t1_from_state(state, i) / 100.0;
            // Segments lying wholly in silence are what the model invents there.
            const auto s0 = static_cast<std::size_t>(std::max(0.0, t0) * 16000);
            const auto s1 = static_cast<std::size_t>(std::max(0.0, t1) * 16000);
            // Any overlap keeps a segment. Against a region of 9600 to 19680, one from 1.0 s
            // (16000) stays and one from 1.3 s (20800) is dropped.
            const bool voiced = std::any_of(regions.begin(), regions.end(),
                                            [&](const auto& r) { return s0 < r.second && s1 > r.first; });
            if (!voiced) continue;
            Json seg = Json::object();
            seg["start"] = t0;
            seg["end"] = t1;
            // A token can hold part of a UTF-8 character, so the text is made valid before it
            // enters the Json.
            seg["text"] = text::to_valid_utf8(whisper_full_get_segment_text_from_state(state, i));
            out.push_back(std::move(seg));
        }
        return out;
    }

private:
    whisper_context* ctx_;
};

}  // namespace
#endif

// A missing engine, processor feature or model file throws ASRUnavailable; a model file that is
// present but does not load throws Error, so callers can tell the two apart.
std::shared_ptr<Recognizer> load_whisper(const stdfs::path& model_path) {
#ifndef VNT_HAVE_WHISPER
    (void)model_path;
    throw ASRUnavailable(unavailable_text(ENGINE_PACKAGE));
#else
#if defined(VNT_WHISPER_NEEDS_AVX2) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    // Checked before the first whisper call, since code built for these instructions would crash
    // on a processor without them.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c"))
        throw ASRUnavailable(unavailable_text(std::string(ENGINE_PACKAGE) + "（本机处理器不支持 AVX2，需改用通用构建）"));
#endif
    if (!fs::is_regular_file(model_path))
        throw ASRUnavailable(unavailable_text(std::string("whisper.cpp 模型文件 ") + model_path.string()));
    // Set before loading, which already writes log lines.
    whisper_log_set(quiet_log, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params(model_path.string().c_str(), cp);
    if (!ctx) throw Error("ASR 模型无法加载：" + model_path.string());
    // From here the recognizer owns the context.
    return std::make_shared<WhisperRecognizer>(ctx);
#endif
}

}  // namespace app::asr_check
