// Per-clip line placement: every timed line of a storyboard clip is put inside
// one shot's window, clear of the cuts and after the previous line. The model's
// times are anchors, not facts; fit problems are repaired by re-placing, by
// borrowing seconds from later shots and, last, by growing the clip.
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"
#include "app/story/dialogue_internal.h"

namespace app::dialogue {

namespace {

using Window = std::pair<double, double>;

// Slack in seconds for deciding which shot a model-given start belongs to; a start right on a cut
// can belong to both neighbours.
constexpr double WINDOW_GRACE = 0.05;
// Slack for the end of a line and for the gap after the previous one, so small rounding
// differences do not force a move.
constexpr double FIT_GRACE = 0.05;
// Affects only which message an unplaceable line gets, not where lines are placed.
constexpr double SPAN_GRACE = 0.05;
// A shortfall up to this size counts as none, since stored times are rounded to hundredths anyway.
constexpr double MISSING_GRACE = 0.01;
constexpr double CLIP_LENGTH_GRACE = 0.5;
// Smallest growth asked for. At a whole-second length of 10, an extra of 0 would round up to 10
// again and change nothing; 0.1 leads to 11.
constexpr double MIN_GROWTH = 0.1;
// Float noise allowed when a placed line is checked against recomputed windows.
constexpr double RECHECK_EPSILON = 0.005;

double hundredth(double x) { return value::round_half_even(x, 2); }

// A seconds field: absent, null, false, zero or empty give nullopt; numbers and
// numeric text give their value; anything else is an error.
std::optional<double> seconds_field(const Json& v) {
    // Must come first: a zero length is treated as not given, which lets run fall back to the
    // configured clip length.
    if (value::is_empty(v)) return std::nullopt;
    if (v.is_number() || v.is_boolean()) return value::to_float(v);
    if (v.is_string()) {
        if (auto d = value::parse_float(v.get_ref<const std::string&>())) return d;
        throw ValueError("时长不是数字：" + value::repr(v));
    }
    throw TypeError("时长必须是数字：" + value::repr(v));
}

// An absent or empty length counts as 0 and gives an empty window, so the shot keeps its position
// in the list. Unreadable text raises an error instead.
double shot_seconds(const Json& shot) {
    const auto it = shot.find("duration_seconds");
    if (it == shot.end()) return 0.0;
    return seconds_field(*it).value_or(0.0);
}

// Differs from seconds_field in that 0 counts as a value, because a line may well start at second
// 0.
bool holds_value(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return false;
    return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// Unusable line times give nullopt here, not the error seconds_field raises for a bad length,
// since a line without an anchor can still be placed.
std::optional<double> real_of(const Json& v) {
    if (!(v.is_number() || v.is_boolean() || v.is_string())) return std::nullopt;
    const auto d = value::to_float(v);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// Keeps the unrounded times for later checks, while the record gets hundredths. The shot is stored
// as an index because window values change whenever a shot length does.
struct PlacedLine {
    Json* record;
    std::size_t line_no;
    std::size_t shot;  // position among the windows
    double start;
    double end;
    double needed;
};

// Works through the lines in order, with cursor_ as the earliest start for the next one. When a
// line does not fit its shot, seconds are borrowed from later shots, then the clip grows; each
// such change rebuilds the windows and rechecks the lines already placed. The object serves a
// single run and keeps references, so the arguments must outlive it.
class Placement {
public:
    Placement(Json& clip, double rate, const Json& max_chars, const Json& clip_seconds, bool style_checks)
        : clip_(clip), rate_(rate), max_chars_(max_chars), clip_seconds_(clip_seconds), style_checks_(style_checks) {}

    std::vector<std::string> run() {
        ceiling_ = clip_ceiling(clip_seconds_);
        floor_ = clip_floor(clip_seconds_);
        const auto declared = clip_.find("duration_seconds");
        std::optional<double> length = declared == clip_.end() ? std::nullopt : seconds_field(*declared);
        // The clip's own length wins; the configured one is used only if that is absent, empty or
        // zero.
        if (!length) length = seconds_field(clip_seconds_);
        duration_ = length.value_or(0.0);
        // A length out of range is reported but not corrected, and placement goes on with it.
        if (duration_ < floor_ - CLIP_LENGTH_GRACE || duration_ > ceiling_ + CLIP_LENGTH_GRACE) {
            issues_.push_back("片段时长" + detail::short_real(duration_) + "秒不在" + std::to_string(floor_) + "-" +
                              std::to_string(ceiling_) + "秒范围内");
        }
        // Shots and lines are held by address below. Growing a clip that has no
        // length field adds one; the member list must not reallocate then, as
        // that copies the shots and lines and leaves those addresses dangling.
        auto& members = clip_.get_ref<Json::object_t&>();
        members.reserve(members.size() + 1);
        if (clip_.contains("shots") && clip_["shots"].is_array()) {
            // Non-object shots are skipped just as in shot_windows, so position k means the same
            // shot in shots_ and windows_. borrow and grow_clip rely on this match.
            for (auto& shot : clip_["shots"])
                if (shot.is_object()) shots_.push_back(&shot);
        }
        windows_ = shot_windows(clip_);
        cursor_ = LEAD_IN_SECONDS;
        if (clip_.contains("dialogue") && clip_["dialogue"].is_array()) {
            std::size_t line_no = 0;
            for (auto& entry : clip_["dialogue"]) place_line(entry, ++line_no);
        }
        // Moves the findings out, which is one reason to call run only once per object.
        return std::move(issues_);
    }

private:
    // ---- per-line state -----------------------------------------------------
    double needed_ = 0;
    // Start given by the model for the current line, or nullopt when the line has no usable pair
    // of times. place_line resets it and declared_shot_ for each line, so nothing carries over.
    std::optional<double> anchor_;
    std::optional<std::int64_t> declared_shot_;

    // Can return two shots: with windows 0–5 and 5–9, an anchor of 5.0 lies in both, in shot
    // order. An anchor beyond all windows gives an empty list.
    std::vector<Window> window_for(double anchor_value) const {
        std::vector<Window> out;
        for (const auto& w : windows_)
            if (w.first - WINDOW_GRACE <= anchor_value && anchor_value <= w.second + WINDOW_GRACE) out.push_back(w);
        return out;
    }

    // A declared shot number, counted from 1, outranks the anchor. A number out of range is
    // ignored and the anchor decides.
    std::vector<Window> preferred_windows() const {
        if (declared_shot_ && *declared_shot_ >= 1 && *declared_shot_ <= static_cast<std::int64_t>(windows_.size())) {
            return {windows_[static_cast<std::size_t>(*declared_shot_ - 1)]};
        }
        if (!anchor_) return {};
        return window_for(*anchor_);
    }

    // Checks the cursor and both ends but not the window's start, so callers must pass a start at
    // or after the lead-in. The clip end is tested as well because the declared length can be
    // shorter than the sum of the shots.
    bool fit(const Window& w, double start) const {
        const double end = start + needed_;
        return start >= cursor_ - FIT_GRACE && end <= w.second - SHOT_EDGE_SECONDS + FIT_GRACE &&
               end <= duration_ - SHOT_EDGE_SECONDS + FIT_GRACE;
    }

    // Preferred windows come first and the rest follow in clip order. Windows are compared by
    // exact value, so preferred must hold copies of the current windows, not ones taken before a
    // length change.
    std::vector<Window> ordered(const std::vector<Window>& preferred) const {
        std::vector<Window> out = preferred;
        for (const auto& w : windows_)
            if (std::find(preferred.begin(), preferred.end(), w) == preferred.end()) out.push_back(w);
        return out;
    }

    // Within each window the anchor is tried before the cursor, and only then the next window.
    // Staying in the preferred shot therefore matters more than keeping the model's time: an
    // anchor of 1.0 with the cursor at 4.0 fails, and the line is retried in the same shot at 4.0
    // or later.
    std::optional<std::pair<double, Window>> assign(const std::vector<Window>& order) const {
        for (const auto& w : order) {
            const double earliest = w.first + LEAD_IN_SECONDS;
            if (anchor_) {
                const double candidate = std::max(*anchor_, earliest);
                if (fit(w, candidate)) return std::make_pair(candidate, w);
            }
            const double candidate = std::max(cursor_, earliest);
            if (fit(w, candidate)) return std::make_pair(candidate, w);
        }
        return std::nullopt;
    }

    // Returns the number of windows when there is no match, which borrow checks before using the
    // result as an index.
    std::size_t window_index(const Window& w) const {
        const auto it = std::find(windows_.begin(), windows_.end(), w);
        return static_cast<std::size_t>(it - windows_.begin());
    }

    // ---- shot lengths ---------------------------------------------------------

    void shot_lengths_changed() {
        // The windows are rebuilt first because recheck_placed judges the lines against them. Any
        // code that edits a shot length must end here.
        windows_ = shot_windows(clip_);
        recheck_placed();
    }

    // Lengthens one shot and the clip by the same amount; a target out of range, such as -1, means
    // the last shot. Returns false and changes nothing when the ceiling is reached, there are no
    // shots, or the gain rounds to zero.
    bool grow_clip(double extra, long target_shot) {
        if (ceiling_ - duration_ <= MISSING_GRACE) return false;
        if (shots_.empty()) return false;
        Json& target = (target_shot >= 0 && target_shot < static_cast<long>(shots_.size()))
                           ? *shots_[static_cast<std::size_t>(target_shot)]
                           : *shots_.back();
        // Grows to the next whole second within the ceiling: from 10 with 0.4 missing the clip
        // goes to 11, while from 11.5 with 1.0 missing and a ceiling of 12 it stops at 12.
        const double wanted = std::min<double>(ceiling_, std::ceil(duration_ + std::max(extra, MIN_GROWTH)));
        const double take = hundredth(wanted - duration_);
        if (take <= 0) return false;
        target["duration_seconds"] = hundredth(shot_seconds(target) + take);
        clip_["duration_seconds"] = hundredth(duration_ + take);
        // Read back from the record so that the working length equals the stored, rounded one.
        // This must precede the recheck, which tests against duration_.
        duration_ = clip_["duration_seconds"].get<double>();
        shot_lengths_changed();
        return true;
    }

    // Lines already placed sit in windows that a change of shot lengths may
    // have moved: each one must still lie inside one shot, clear of its cuts
    // and after the line before it, or be moved there, or be reported.
    void recheck_placed() {
        // Replays the placed lines from the start with a fresh cursor, so a line that moves pushes
        // the later ones along.
        double cursor = LEAD_IN_SECONDS;
        std::vector<PlacedLine> kept;
        for (auto& line : placed_) {
            // Stricter than fit because a line's old start may now lie before its shot; hence the
            // extra test of the window's start.
            const auto still = [&](const Window& w, double start) {
                const double end = start + line.needed;
                return start >= cursor - FIT_GRACE && start >= w.first + LEAD_IN_SECONDS - RECHECK_EPSILON &&
                       end <= w.second - SHOT_EDGE_SECONDS + FIT_GRACE &&
                       end <= duration_ - SHOT_EDGE_SECONDS + FIT_GRACE;
            };
            std::optional<std::pair<double, std::size_t>> spot;
            if (still(windows_[line.shot], line.start)) {
                spot = std::make_pair(line.start, line.shot);
            } else {
                // The line's own shot is tried first, then the others in clip order, so it changes
                // shots only if it must.
                std::vector<std::size_t> order{line.shot};
                for (std::size_t k = 0; k < windows_.size(); ++k)
                    if (k != line.shot) order.push_back(k);
                for (std::size_t k : order) {
                    const double start = std::max(cursor, windows_[k].first + LEAD_IN_SECONDS);
                    if (still(windows_[k], start)) {
                        spot = std::make_pair(start, k);
                        break;
                    }
                }
            }
            if (!spot) {
                issues_.push_back("台词" + std::to_string(line.line_no) + "因镜头时长调整，已无法完整落在同一个镜头的时间窗内");
                // The line leaves the placed list and the cursor does not advance, so its time is
                // free for the lines after it.
                continue;
            }
            if (spot->first != line.start || spot->second != line.shot) {
                line.start = spot->first;
                line.end = spot->first + line.needed;
                line.shot = spot->second;
                (*line.record)["start_second"] = hundredth(line.start);
                (*line.record)["end_second"] = hundredth(line.end);
            }
            cursor = line.end + LINE_GAP_SECONDS;
            kept.push_back(line);
        }
        placed_ = std::move(kept);
        // The line being placed now must start after the moved ones, so the working cursor is
        // replaced too.
        cursor_ = cursor;
    }

    // Borrows seconds for the anchored shot from the shots after it; returns
    // what is still missing, and the anchored shot's position.
    std::pair<double, long> borrow(const std::vector<Window>& preferred) {
        // Only the first preferred shot is lengthened, even if the anchor sits on a cut. The list
        // must not be empty; place_line checks that before the call.
        const Window anchored = preferred.front();
        const std::size_t found = window_index(anchored);
        const long shot_index = found < windows_.size() ? static_cast<long>(found) : -1;
        const double length = anchored.second - anchored.first;
        // Length the shot lacks for the line with its margins: if these came to 0.3 seconds
        // together, a 4-second line in a 3-second shot would lack 1.3. Zero means the shot is long
        // enough and the line is blocked by earlier speech, which borrowing cannot cure.
        const double need_extra = std::max(0.0, needed_ + LEAD_IN_SECONDS + SHOT_EDGE_SECONDS - length);
        if (shot_index < 0 || need_extra <= 0) return {0.0, shot_index};
        double remaining = need_extra;
        bool borrowed = false;
        for (std::size_t k = static_cast<std::size_t>(shot_index) + 1; k < shots_.size(); ++k) {
            const double d = shot_seconds(*shots_[k]);
            // No later shot is cut below the minimum, and one already under it gives nothing. If
            // the minimum were 2, a 3.5-second shot could lend 1.5 and the search would go on for
            // the rest.
            const double take = std::min(remaining, std::max(0.0, d - LATER_SHOT_MIN_SECONDS));
            if (take <= 0) continue;
            (*shots_[k])["duration_seconds"] = hundredth(d - take);
            remaining -= take;
            borrowed = true;
            if (remaining <= 0) break;
        }
        Json& own = *shots_[static_cast<std::size_t>(shot_index)];
        // On full success the shot gains what the others lost, so the clip length stays as it is.
        // After a partial success it gains just the borrowed part and the rest is returned for
        // grow_clip; if nothing was lent, no length changes and no recheck is needed.
        if (remaining <= MISSING_GRACE) {
            own["duration_seconds"] = hundredth(length + need_extra);
        } else if (borrowed) {
            own["duration_seconds"] = hundredth(length + (need_extra - remaining));
        } else {
            return {remaining, shot_index};
        }
        shot_lengths_changed();
        return {remaining, shot_index};
    }

    // Extra seconds the last shot needs so that the line fits there; the whole
    // way to the ceiling when even that would not do.
    double last_resort_extra() const {
        if (windows_.empty()) return static_cast<double>(ceiling_) - duration_;
        const Window& last = windows_.back();
        const double end = std::max(cursor_, last.first + LEAD_IN_SECONDS) + needed_ + SHOT_EDGE_SECONDS;
        // The line must clear both the last shot's end and the clip's end, which can differ, so
        // the larger shortfall counts.
        const double extra = std::max(end - last.second, end - duration_);
        if (extra > static_cast<double>(ceiling_) - duration_) return static_cast<double>(ceiling_) - duration_;
        return extra;
    }

    // Measures the line, settles its anchor and preferred shots, makes room if needed, and then
    // writes the times. A line without text is passed over silently, while one without a speaker
    // is reported but still placed.
    void place_line(Json& entry, std::size_t line_no) {
        const std::string no = "台词" + std::to_string(line_no);
        if (!entry.is_object()) {
            issues_.push_back(no + "格式错误");
            return;
        }
        const std::string text = text::strip(detail::line_field_text(entry));
        if (text.empty()) return;
        if (text::strip(detail::field_text(entry, "speaker")).empty()) issues_.push_back(no + "缺少说话人");

        const std::size_t count = spoken_length(std::string_view(text));
        needed_ = line_seconds(std::string_view(text), rate_);
        const bool has_times = holds_value(entry, "start_second") && holds_value(entry, "end_second");
        anchor_.reset();
        std::optional<double> raw_end;
        if (has_times) {
            anchor_ = real_of(entry["start_second"]);
            raw_end = real_of(entry["end_second"]);
            // One unreadable time discards both, so an anchor never exists without its end and the
            // span below can be computed.
            if (!anchor_ || !raw_end) {
                anchor_.reset();
                raw_end.reset();
            }
        }
        const double raw_span = anchor_ ? *raw_end - *anchor_ : 0.0;
        declared_shot_.reset();
        if (const auto it = entry.find("shot_no"); it != entry.end()) {
            if (it->is_number() || it->is_boolean() || it->is_string()) declared_shot_ = value::to_int(*it);
        }
        std::vector<Window> preferred = preferred_windows();

        double remaining = 0.0;
        long shot_index = -1;
        // Shot lengths are touched here only for lines that came with times and fit in none of
        // their preferred shots even at the earliest free moment.
        if (has_times && !preferred.empty() &&
            std::none_of(preferred.begin(), preferred.end(), [&](const Window& w) {
                return fit(w, std::max(cursor_, w.first + LEAD_IN_SECONDS));
            })) {
            std::tie(remaining, shot_index) = borrow(preferred);
            // Borrowing may have moved the windows, so the copies taken before are stale and must
            // be looked up again.
            preferred = preferred_windows();
        }
        // Asks for just what borrowing could not supply and gives it to the same shot.
        if (remaining > MISSING_GRACE && grow_clip(remaining, shot_index)) preferred = preferred_windows();

        auto spot = assign(ordered(preferred));
        // Last attempt: the final shot is lengthened, and all windows are then tried again.
        if (!spot && duration_ < ceiling_ - MISSING_GRACE) {
            if (grow_clip(last_resort_extra(), -1)) {
                preferred = preferred_windows();
                spot = assign(ordered(preferred));
            }
        }
        if (!spot) {
            if (!has_times) {
                issues_.push_back(no + "无法在任何镜头内自然说完（片段已延长至" + detail::short_real(duration_) + "秒上限）");
            } else if (span_inside_one_window(anchor_, raw_end)) {
                issues_.push_back(no + "无法在" + value::fixed(raw_span, 1) + "秒内自然说完（片段已延长至" +
                                  detail::short_real(duration_) + "秒上限）");
            } else {
                issues_.push_back(no + "没有完整落在同一个镜头的时间窗内");
            }
            // An unplaced line leaves the cursor where it was and skips the style checks.
            return;
        }
        const double start = spot->first;
        const double end = start + needed_;
        entry["start_second"] = hundredth(start);
        entry["end_second"] = hundredth(end);
        // Stored before the next line is handled, so that any later change of lengths rechecks
        // this one too. The address stays valid because the dialogue list itself is not resized.
        placed_.push_back({&entry, line_no, window_index(spot->second), start, end, needed_});

        if (style_checks_) {
            detail::append_line_style_issues(issues_, no, text, count, entry, max_chars_,
                                             "请拆成两句完整的话或改为动作+反应");
        }
        // Uses the unrounded end, so rounding errors do not add up from line to line.
        cursor_ = end + LINE_GAP_SECONDS;
    }

    bool span_inside_one_window(const std::optional<double>& start, const std::optional<double>& end) const {
        if (!start || !end) return false;
        return std::any_of(windows_.begin(), windows_.end(), [&](const Window& w) {
            return w.first - SPAN_GRACE <= *start && *end <= w.second + SPAN_GRACE;
        });
    }

    Json& clip_;
    double rate_;
    const Json& max_chars_;
    const Json& clip_seconds_;
    bool style_checks_;
    int ceiling_ = MAX_CLIP_SECONDS;
    int floor_ = MIN_CLIP_SECONDS;
    double duration_ = 0;
    double cursor_ = LEAD_IN_SECONDS;
    std::vector<Json*> shots_;
    std::vector<Window> windows_;
    std::vector<PlacedLine> placed_;
    std::vector<std::string> issues_;
};

}  // namespace

// Lays the shots end to end from 0: lengths of 3 and 4.5 give 0–3 and 3–7.5. Entries that are not
// objects are skipped and take no time.
std::vector<std::pair<double, double>> shot_windows(const Json& clip) {
    std::vector<Window> out;
    const Json* shots = detail::list_field(clip, "shots");
    if (!shots) return out;
    double running = 0.0;
    for (const auto& shot : *shots) {
        if (!shot.is_object()) continue;
        const double d = shot_seconds(shot);
        out.emplace_back(running, running + d);
        running += d;
    }
    return out;
}

// Edits the clip in place, including line times and possibly shot and clip lengths, and returns
// what could not be repaired. style_checks adds the wording findings for each line that was
// placed.
std::vector<std::string> place_clip_dialogue(Json& clip, const Json& rate, const Json& max_chars,
                                             const Json& clip_seconds, bool style_checks) {
    const double r = speaking_rate(rate);
    if (!clip.is_object()) return {};
    return Placement(clip, r, max_chars, clip_seconds, style_checks).run();
}

}  // namespace app::dialogue
