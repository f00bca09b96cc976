// Step 3: the series outline, written by the model in cached batches of
// episode cards. Mechanical defects are repaired here in code; only a wrong
// number of cards is asked again, once.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/base/text.h"
#include "app/base/value.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "app/story/adaptation.h"
#include "app/story/continuity.h"
#include "app/story/fingerprints.h"
#include "app/story/quality_gates.h"

namespace app::pipeline {

// Builds the whole outline as one array of episode cards numbered from 1 to the configured count.
// A complete outline on disk ends the work early; otherwise the episodes are walked in batches,
// each taken from its own file or asked from the model, cleaned, checked and saved. The stitched
// array is also the context for what follows, since its last cards go into the next request and
// its last card is the predecessor in the delivery check. Wrong counts and failed delivery checks
// throw, while style and pacing findings are only noted.
const char* const Pipeline::OUTLINE_SCHEMA =
    "[{episode,title,synopsis,premise,opening_hook,conflict,causal_chain:{trigger,opposition,leverage,choice,"
    "consequence},payoff_level,twist_payoff,emotional_payoff,ending_hook,continuity_in:[],continuity_out:[],"
    "final_outcome}]";

using quality_gates::_get;

namespace {

constexpr const char* STAGE = "全剧大纲";
constexpr const char* SERIES_OUTLINE_FILE = "02_series_outline.json";

std::string batch_file_name(std::int64_t start, std::int64_t end) {
    char buf[64];
    // Episodes 1 to 10 give 02_outline_batch_001_010.json. The range is part of the name, so a
    // batch with other bounds, such as a last batch cut short by a new total, does not pick up the
    // old file.
    std::snprintf(buf, sizeof buf, "02_outline_batch_%03lld_%03lld.json", static_cast<long long>(start),
                  static_cast<long long>(end));
    return buf;
}

void renumber(Json& cards, std::int64_t start) {
    // Position decides the number, whatever the model wrote: with start 11, the third card becomes
    // episode 13.
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i]["episode"] = start + static_cast<std::int64_t>(i);
}

}  // namespace

std::string Pipeline::_progress_desc(std::int64_t start, std::int64_t end, std::int64_t total) {
    const auto percent = [total](std::int64_t n) {
        // Halves round to the even number. For episodes 11 to 20 of 80, the start is 10/80 = 12.5,
        // shown as 12, and the end is 25. The end alone picks the phase, so this batch still
        // counts as the opening. The total must not be zero.
        return static_cast<long long>(value::round_half_even(static_cast<double>(n) / static_cast<double>(total) * 100.0));
    };
    const long long p1 = percent(start - 1);
    const long long p2 = percent(end);
    const std::string span = "（全剧约 " + std::to_string(p1) + "-" + std::to_string(p2) + "%），";
    if (p2 <= 25) return "开篇" + span + "重在钩子抛出与世界观铺陈";
    if (p2 <= 60) return "发展期" + span + "重在冲突升级与人物关系变化";
    if (p2 <= 85) return "高潮期" + span + "重在主线对决与伏笔回收";
    return "收尾期" + span + "重在终极悬念与结局收束";
}

void Pipeline::_check_outline_delivery(const Json& cards, std::int64_t total, const Json& outcome,
                                       const Json& previous) {
    // Null means there is no earlier card, as in the first batch, and then the repetition test is
    // skipped for the first card.
    const Json* before = previous.is_null() ? nullptr : &previous;
    for (const auto& card : cards) {
        const std::int64_t number = quality_gates::_episode_int(_get(card, "episode"));
        // The number read from the card decides whether it is held to the final outcome, so cards
        // must be numbered before this check.
        auto issues = quality_gates::outline_delivery_issues(card, number == total, outcome);
        if (before && quality_gates::repeated_causal_beat(*before, card)) issues.push_back("重复前一集的因果和结果");
        if (!issues.empty())
            throw ValueError("第" + std::to_string(number) + "集大纲未达到剧情交付要求：" + quality_gates::_join_first(issues, 3));
        // Moves along with the loop, so the first card is compared with the end of the previous
        // batch and each later one with its neighbour.
        before = &card;
    }
}

bool Pipeline::_requires_story_delivery(const Json& bible) const {
    // A bible without series_resolution switches the delivery checks off, whereas one that has the
    // key but no outcome in it makes _generate_outline throw.
    return !adaptation::is_tidy(cfg.adaptation_strength) && bible.is_object() && bible.contains("series_resolution");
}

Json Pipeline::_generate_outline(const Json& bible) {
    const std::int64_t total = cfg.episode_count;
    const bool require_delivery = _requires_story_delivery(bible);
    Json outcome = "";
    if (require_delivery) {
        const Json& resolution = bible["series_resolution"];
        if (!resolution.is_object() || !resolution.contains("outcome"))
            throw ValueError("故事圣经的 series_resolution 缺少 outcome（已锁定的主线结局），无法校验全剧大纲");
        outcome = resolution["outcome"];
    }
    const stdfs::path outline_path = dir / SERIES_OUTLINE_FILE;

    Json whole = _normalize_outline(storage::read_json(outline_path));
    // Partial outlines from an interrupted run fail this test because their size differs from the
    // total; the batch files then supply the finished part.
    if (_outline_span_matches(whole, 1, total)) {
        if (require_delivery) _check_outline_delivery(whole, total, outcome);
        storage::write_json(outline_path, whole);
        status(STAGE, 22, "使用已缓存的完整大纲");
        return whole;
    }

    // Amounts the adapted novel uses itself are not leftovers of the source.
    // They are reserved too, so no leftover is renumbered into one of them.
    std::optional<adaptation::Fingerprint> fingerprint;
    std::set<std::string> own_amounts;
    // The optional stays empty for other strengths, and that is what skips the clean-up of new
    // cards further down.
    if (adaptation::needs_fingerprint_rewrite(cfg.adaptation_strength)) {
        const Json adapted = storage::read_json(dir / "00_adapted_novel.json", Json::object());
        adaptation::Fingerprint fp = adaptation::source_fingerprint(cfg.source_text);
        if (adapted.is_object()) {
            const Json& novel = _get(adapted, "adapted_novel");
            const std::string novel_text = novel.is_string() ? novel.get<std::string>() : value::text_or_empty(novel);
            own_amounts = adaptation::money_terms(novel_text);
            for (const auto& amount : own_amounts) fp.amounts.erase(amount);
        }
        fingerprint = std::move(fp);
    }

    // Written before the first batch, because completed_outline_count compares the outline on disk
    // with this number. With 60 planned and 20 cards stitched when the job stops, it can tell that
    // the outline is unfinished.
    storage::write_json(dir / "02_outline_plan.json", Json{{"episode_count", total}});

    // Rounds up, so a short last batch is counted too.
    const std::int64_t batches = (total + OUTLINE_BATCH_SIZE - 1) / OUTLINE_BATCH_SIZE;
    const auto progress = [total](std::size_t stitched) {
        // Runs from 8 to 22: with 10 of 40 episodes stitched it is 8 + 14 * 0.25 = 11.5. The end
        // value equals the one reported for a finished outline.
        return Json(8.0 + 14.0 * static_cast<double>(stitched) / static_cast<double>(total));
    };
    Json stitched = Json::array();
    std::int64_t b = 0;
    for (std::int64_t s = 1; s <= total; s += OUTLINE_BATCH_SIZE) {
        ++b;
        const std::int64_t e = std::min<std::int64_t>(s + OUTLINE_BATCH_SIZE - 1, total);
        const std::int64_t c = e - s + 1;
        const std::string span = std::to_string(s) + "-" + std::to_string(e);
        const std::string batch = "（批次 " + std::to_string(b) + "/" + std::to_string(batches) + "）";
        ensure_running();
        const stdfs::path batch_path = dir / batch_file_name(s, e);
        // A copy and not a reference, since the stitched array grows later in this pass and may
        // move its elements.
        const Json before = stitched.empty() ? Json() : stitched.back();
        Json cards = _normalize_outline(storage::read_json(batch_path));
        if (_outline_span_matches(cards, s, c)) {
            // Cached cards are checked again, because the locked outcome or the preceding card may
            // differ from when they were saved.
            if (require_delivery) _check_outline_delivery(cards, total, outcome, before);
        } else {
            Json payload = Json::object();
            payload["start_episode"] = s;
            payload["end_episode"] = e;
            payload["batch_count"] = c;
            payload["total_episodes"] = total;
            payload["progress_desc"] = _progress_desc(s, e, total);
            payload["episode_seconds"] = cfg.episode_seconds;
            payload["duration_contract"] = cfg.duration_contract();
            payload["bible"] = bible;
            Json previous_cards = Json::array();
            // Takes at most the last two cards. The size test is needed because the subtraction is
            // unsigned and would wrap around with none or one; with 10 cards the loop covers
            // indexes 8 and 9.
            for (std::size_t i = stitched.size() >= 2 ? stitched.size() - 2 : 0; i < stitched.size(); ++i)
                previous_cards.push_back(stitched[i]);
            payload["previous_cards"] = previous_cards;
            ensure_running();
            status(STAGE, progress(stitched.size()), "正在生成第 " + span + " 集" + batch + "…");
            // This second try is for a wrong number of cards and tells the model what it returned.
            // It comes on top of the retry inside call(), so one batch can cost up to four
            // requests.
            for (int attempt = 0; attempt < 2; ++attempt) {
                cards = _normalize_outline(call("series_outline_batch.txt", payload, OUTLINE_SCHEMA, 16000));
                if (static_cast<std::int64_t>(cards.size()) == c) break;
                payload["outline_validation_feedback"] = "上一份只解析出 " + std::to_string(cards.size()) +
                                                         " 张集卡。返回从第 " + std::to_string(s) + " 集到第 " +
                                                         std::to_string(e) + " 集的完整数组，共 " + std::to_string(c) +
                                                         " 张，每集单列。";
            }
            if (static_cast<std::int64_t>(cards.size()) != c)
                throw ValueError("全剧大纲第 " + span + " 集生成失败：期望 " + std::to_string(c) + " 集，模型重试后返回 " +
                                 std::to_string(cards.size()) + " 集");
            renumber(cards, s);
            for (auto& card : cards) quality_gates::repair_card_style(card);
            // Done before the delivery check, so the check judges the text that will be saved.
            if (fingerprint) cards = adaptation::sanitize_fingerprints_value(cards, *fingerprint, own_amounts);
            // Throws before the batch file is written, so a rejected batch is not cached and a
            // later run asks for it again.
            if (require_delivery) _check_outline_delivery(cards, total, outcome, before);
            // The paid batch is saved before any bookkeeping that could fail.
            storage::write_json(batch_path, cards);
            for (std::size_t i = 0; i < cards.size(); ++i) {
                const std::int64_t episode = s + static_cast<std::int64_t>(i);
                // Only new batches are audited, and the findings do not stop the job. The card is
                // already on disk when they are noted.
                const auto findings = quality_gates::audit_card(cards[i], episode, episode > 1, true);
                if (!findings.empty())
                    _soft_issue(STAGE, "第" + std::to_string(episode) + "集", text::join(findings, "；"));
            }
        }
        // Needed for cached batches: the span test also accepts an episode number given as text,
        // and this turns it into an integer.
        renumber(cards, s);
        for (auto& card : cards) stitched.push_back(std::move(card));
        // Rewritten after every batch, so the file holds a partial outline until the last one is
        // in.
        storage::write_json(outline_path, stitched);
        status(STAGE, progress(stitched.size()),
               "已生成 " + std::to_string(stitched.size()) + "/" + std::to_string(total) + " 集" + batch);
    }

    std::stable_sort(stitched.begin(), stitched.end(), [](const Json& a, const Json& b) {
        return quality_gates::_episode_int(_get(a, "episode")) < quality_gates::_episode_int(_get(b, "episode"));
    });
    if (static_cast<std::int64_t>(stitched.size()) != total)
        throw ValueError("全剧大纲集数错误：期望 " + std::to_string(total) + "，分批拼接后得到 " +
                         std::to_string(stitched.size()));
    try {
        // Pacing or completeness problems reported as these two error types become a note, and the
        // outline is still saved and returned. Other exceptions pass through.
        continuity::validate_series_outline(stitched, true);
    } catch (const ValueError& e) {
        _soft_issue(STAGE, "全剧节奏与完整性", e.what());
    } catch (const TypeError& e) {
        _soft_issue(STAGE, "全剧节奏与完整性", e.what());
    }
    storage::write_json(outline_path, stitched);
    status(STAGE, 22, "全剧 " + std::to_string(total) + " 集大纲已生成并拼接完成");
    return stitched;
}

}  // namespace app::pipeline
