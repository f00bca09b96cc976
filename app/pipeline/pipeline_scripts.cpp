// Step 4: one locked script per episode, written in parallel from the outline
// cards alone, with a checkpoint, a readable copy and the index per episode.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/base/worker_pool.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "app/story/continuity.h"
#include "app/story/dialogue.h"
#include "app/story/quality_gates.h"
#include "app/storyboard/episode_context.h"

namespace app::pipeline {

// Sent along with each script request as the expected shape of the answer. _script_to_text reads
// the title, duration, scenes and summary by these key names, so renaming one means changing both.
const char* const Pipeline::SCRIPT_SCHEMA =
    "{episode,title,estimated_seconds,payoff_beats:[{scene_id,setup,twist,payoff}],scenes:[],summary,"
    "continuity_out:{},asset_refs:[],final_resolution:{scene_id,outcome}}";

using fields::_episode_number;
using fields::_get;

namespace {

constexpr const char* STAGE = "逐集剧本";
constexpr const char* SCRIPTS_DIR = "03_scripts";
constexpr const char* SCRIPTS_TXT_DIR = "03_scripts_txt";
constexpr const char* SCRIPTS_INDEX_FILE = "03_scripts_index.json";
// Upper bound on parallel episodes, whatever concurrency the config asks for.
constexpr int SCRIPT_WORKER_CEILING = 12;
// Number of following outline cards each episode is shown.
constexpr std::size_t CARDS_AHEAD = 2;

std::string padded(long long episode) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03lld", episode);
    return buf;
}

// Relative to the project folder; callers put dir in front. The name must keep matching the
// pattern _load_scripts searches for and the one the pilot checkpoint opens.
stdfs::path checkpoint_path(std::int64_t episode) {
    return stdfs::path(SCRIPTS_DIR) / ("episode_" + padded(episode) + ".json");
}

stdfs::path text_copy_path(std::int64_t episode) {
    return stdfs::path(SCRIPTS_TXT_DIR) / ("第" + padded(episode) + "集.txt");
}

// One earlier card reduced to what the next episode must carry on.
Json ledger_entry(const Json& card) {
    Json entry = Json::object();
    // A key the card lacks becomes null, so every entry has the same fields. The contains() test
    // is needed because operator[] on a const Json must not be used with an absent key.
    const auto copy = [&](const char* key) { entry[key] = card.contains(key) ? card[key] : Json(); };
    copy("episode");
    copy("title");
    // Joins premise and conflict with a space; strip removes that space when either is empty.
    entry["summary"] = text::strip(value::text_or_empty(_get(card, "premise")) + " " +
                                   value::text_or_empty(_get(card, "conflict")));
    copy("twist_payoff");
    copy("emotional_payoff");
    copy("ending_hook");
    copy("continuity_out");
    return entry;
}

}  // namespace

std::string Pipeline::_script_to_text(const Json& script, std::int64_t episode) {
    // Anything but an object gives an empty string. Inside a script, fields that are empty or of
    // another shape are passed over, so an incomplete script still yields a readable copy.
    if (!script.is_object()) return "";
    const auto plain = [](const Json& v) { return value::text_or_empty(v); };
    const auto trimmed = [](const Json& v) { return text::strip(value::text_or_empty(v)); };
    std::vector<std::string> lines;
    // rstrip removes the two separating spaces when there is no title.
    lines.push_back(text::rstrip("第 " + padded(episode) + " 集  " + trimmed(_get(script, "title"))));
    const Json& seconds = _get(script, "estimated_seconds");
    if (value::truthy(seconds)) lines.push_back("预计时长：" + value::text_form(seconds) + " 秒");
    lines.emplace_back();
    const Json& scenes = _get(script, "scenes");
    if (scenes.is_array())
        for (const auto& scene : scenes) {
            if (!scene.is_object()) continue;
            // A scene without the "interior" field is shown as exterior.
            const std::string mark = value::truthy(_get(scene, "interior")) ? "内" : "外";
            const Json& id = _get(scene, "scene_id");
            // Scene 2, interior, place 客厅, time 夜 becomes "【场 2】内 · 客厅 · 夜". Without an id the
            // number is dropped, and without a time the last part.
            std::string heading = value::truthy(id) ? "【场 " + value::text_form(id) + "】" : std::string("【场】");
            heading += mark + " · " + plain(_get(scene, "place"));
            const std::string time = plain(_get(scene, "time"));
            if (!time.empty()) heading += " · " + time;
            lines.push_back(heading);
            const Json& cast = _get(scene, "characters");
            if (value::truthy(cast)) {
                std::vector<std::string> names;
                // The cast may be a list or a single value; the latter is printed as one name.
                if (cast.is_array())
                    for (const auto& c : cast) names.push_back(value::text_form(c));
                else
                    names.push_back(value::text_form(cast));
                lines.push_back("出场人物：" + text::join(names, "、"));
            }
            const std::string action = trimmed(_get(scene, "action"));
            if (!action.empty()) lines.push_back("动作：" + action);
            const Json& dialogue = _get(scene, "dialogue");
            if (value::truthy(dialogue)) {
                // Builds a string of twenty dashes in place, through the count-and-character
                // constructor.
                lines.emplace_back(20, '-');
                if (dialogue.is_array())
                    for (const auto& line : dialogue) {
                        if (!line.is_object()) continue;
                        const std::string speaker = plain(_get(line, "speaker"));
                        const std::string words = plain(_get(line, "line"));
                        const std::string delivery = trimmed(_get(line, "delivery"));
                        std::string out = speaker.empty() ? words : speaker + "：" + words;
                        if (!delivery.empty()) out += "（" + delivery + "）";
                        lines.push_back(out);
                    }
            }
            const std::string sfx = trimmed(_get(scene, "sfx"));
            if (!sfx.empty()) lines.push_back("音效：" + sfx);
            const std::string transition = trimmed(_get(scene, "transition"));
            if (!transition.empty()) lines.push_back("转场：" + transition);
            lines.emplace_back();
        }
    const std::string summary = trimmed(_get(script, "summary"));
    if (!summary.empty()) lines.push_back("本集摘要：" + summary);
    // Removes the blank lines left by the last scene and ends the text with exactly one newline.
    return text::rstrip(text::join(lines, "\n")) + "\n";
}

std::string Pipeline::_script_fingerprint(const Json& script) {
    // Sorted keys make the digest depend on content alone: two scripts that differ only in key
    // order get the same fingerprint.
    const std::string bytes = json::dump_compact(script, /*sort_keys=*/true);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half of the byte first, then the low half: 0xA3 becomes "a3". SHA-256 gives 32
        // bytes and so 64 characters.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

void Pipeline::_check_script_delivery(const Json& script, const Json& card, std::int64_t episode, bool final) {
    auto issues = quality_gates::script_delivery_issues(script, card, final);
    if (script.is_object()) {
        const Json& claimed = _get(script, "episode");
        // Accepts the number 3, also as 3.0, or the string "3" for episode 3. A string such as
        // "03" does not match.
        const bool same_number = (claimed.is_number() && claimed.get<double>() == static_cast<double>(episode)) ||
                                 (claimed.is_string() && claimed.get<std::string>() == std::to_string(episode));
        if (!same_number) issues.push_back("剧本集号与集卡不对应");
    }
    if (issues.empty()) return;
    // At most three issues go into the message, to keep it readable.
    throw ValueError("第" + std::to_string(episode) + "集剧本未达到剧情交付要求：" + quality_gates::_join_first(issues, 3));
}

Json Pipeline::_load_scripts(const std::optional<Json>& outline) const {
    const stdfs::path index_path = dir / SCRIPTS_INDEX_FILE;
    Json index = storage::read_json(index_path, Json::array());
    if (value::is_empty(index)) index = Json::array();
    std::map<long long, Json> indexed;
    if (index.is_array())
        for (const auto& entry : index) {
            if (!entry.is_object()) continue;
            const long long n = _episode_number(_get(entry, "episode"));
            // Entries without a positive episode number are dropped; of two with the same number,
            // the later one stays.
            if (n > 0) indexed[n] = entry;
        }
    // Starts from the index and lets the files below replace its entries, so the script files have
    // the last word.
    std::map<long long, Json> by_episode = indexed;
    const stdfs::path folder = dir / SCRIPTS_DIR;
    std::error_code ec;
    if (stdfs::is_directory(folder, ec)) {
        static const Regex name_re("episode_(\\d+)\\.json");
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, and sorting makes the result repeatable. Should
        // episode_001.json and episode_1.json both exist, the second sorts later and wins.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const auto m = name_re.fullmatch(name);
            if (!m) continue;
            const long long n = _episode_number(Json(m->str(1)));
            const Json data = storage::read_json(folder / stdfs::path(name));
            if (!data.is_object()) continue;
            // A file without a scenes list does not displace an entry from the index, but it is
            // still used when the index has none for that episode.
            if (!_get(data, "scenes").is_array() && indexed.count(n)) continue;
            by_episode[n] = data;
        }
    }
    Json scripts = Json::array();
    // Takes the unbroken run from episode 1: with 1, 2 and 4 present the result is 1 and 2.
    // Callers can therefore rely on position k - 1 holding episode k.
    for (long long n = 1; by_episode.count(n); ++n) scripts.push_back(by_episode[n]);
    // The index is refreshed only if no episode fell behind a gap, since writing 1 and 2 alone
    // would erase episode 4 from it. This comes before the trimming below, so the index keeps
    // scripts past the outline's end.
    if (!scripts.empty() && scripts != index && scripts.size() == by_episode.size())
        storage::write_json(index_path, scripts);
    if (outline && outline->is_array() && scripts.size() > outline->size())
        scripts.erase(scripts.begin() + static_cast<std::ptrdiff_t>(outline->size()), scripts.end());
    return scripts;
}


Json Pipeline::_scripts(const Json& bible, const Json& outline, const Json& limit) {
    fs::make_dirs(dir / SCRIPTS_DIR);
    fs::make_dirs(dir / SCRIPTS_TXT_DIR);
    const std::int64_t card_count = outline.is_array() ? static_cast<std::int64_t>(outline.size()) : 0;
    // A null limit means every card. Otherwise the limit is held between 0 and the number of
    // cards, so outline[index] stays in range for every unit.
    const std::int64_t total =
        limit.is_null() ? card_count : std::max<std::int64_t>(0, std::min(value::to_int_or_throw(limit), card_count));
    const bool require_delivery = _requires_story_delivery(bible);
    // One slot per episode, in order, because the units finish in any order.
    std::vector<std::optional<Json>> slots(static_cast<std::size_t>(total));
    if (total == 0) {
        storage::write_json(dir / SCRIPTS_INDEX_FILE, Json::array());
        return Json::array();
    }
    // A setting of 20 gives 12 workers for 30 episodes and 5 for 5 episodes; a setting of 0 still
    // gives one.
    const std::int64_t workers =
        std::max<std::int64_t>(1, std::min<std::int64_t>({cfg.llm_concurrency, SCRIPT_WORKER_CEILING, total}));
    const std::string lanes = "（" + std::to_string(workers) + " 路并发）";
    status(STAGE, 24, "正在生成 " + std::to_string(total) + " 集逐集剧本" + lanes + "…");

    const int max_chars = static_cast<int>(cfg.max_dialogue_chars);
    const int episode_seconds = static_cast<int>(cfg.episode_seconds);
    const std::string duration = cfg.duration_contract();
    const std::string dialogue_contract =
        dialogue::contract(cfg.clip_seconds, cfg.speech_rate, cfg.max_dialogue_chars);

    // Runs on the worker threads and reads the outline and the settings by reference. Each call
    // writes only its own episode's files, so units don't need one another's results.
    const auto make = [&](std::size_t index) -> Json {
        ensure_running();
        const std::int64_t n = static_cast<std::int64_t>(index) + 1;
        const Json& card = outline[index];
        // Compared with the number of cards, not with total: the third episode of a pilot from a
        // 60-card outline is not the finale.
        const bool final = n == card_count;
        const stdfs::path path = dir / checkpoint_path(n);
        Json script = storage::read_json(path);
        bool reusable = true;
        // The saved script is used again only if it still fits the current limits on dialogue and
        // length. A validation error here is an answer, not a failure, and leads to a new request.
        try {
            continuity::validate_episode_script(script, n, max_chars, episode_seconds);
        } catch (const ValueError&) {
            reusable = false;
        } catch (const TypeError&) {
            reusable = false;
        }
        if (reusable) {
            // A reused script has to meet the same delivery rules as a new one; if it does not,
            // the unit fails.
            if (require_delivery) _check_script_delivery(script, card, n, final);
        } else {
            const std::int64_t context = cfg.context_window;
            const std::int64_t i = static_cast<std::int64_t>(index);
            Json window = Json::array();
            // Takes up to context earlier cards: with 5, index 2 gets cards 0 and 1, and index 10
            // gets 5 to 9. Cards are used, not finished scripts, which is what lets episodes be
            // written in parallel.
            for (std::int64_t k = std::max<std::int64_t>(0, i - context); k < i; ++k)
                window.push_back(outline[static_cast<std::size_t>(k)]);
            Json ledger = Json::array();
            for (const auto& earlier : window)
                if (earlier.is_object()) ledger.push_back(ledger_entry(earlier));
            Json next_cards = Json::array();
            // Stops at the end of the outline, so the last episode gets an empty list.
            for (std::size_t k = index + 1; k < outline.size() && k <= index + CARDS_AHEAD; ++k)
                next_cards.push_back(outline[k]);
            Json payload = Json::object();
            payload["bible"] = episode_context::script_bible(bible, card, window, next_cards);
            payload["episode_seconds"] = cfg.episode_seconds;
            payload["duration_contract"] = duration;
            payload["episode_card"] = card;
            payload["next_cards"] = next_cards;
            payload["auto_constraints"] = Json::array();
            payload["is_final_episode"] = final;
            payload["causal_ledger"] = ledger;
            payload["speech_rate"] = cfg.speech_rate;
            payload["max_dialogue_chars"] = cfg.max_dialogue_chars;
            payload["dialogue_contract"] = dialogue_contract;
            script = call("episode_script.txt", payload, SCRIPT_SCHEMA, 8000);
            // Done before the checks and the save, so what is tested and stored is the repaired
            // script.
            dialogue::repair_script_style(script);
            // Throws before the file is written, so a script that misses the delivery rules never
            // becomes a checkpoint.
            if (require_delivery) _check_script_delivery(script, card, n, final);
            // The paid answer is saved before any bookkeeping that could fail.
            std::string doubt;
            // Doubts found here are kept as text and reported after the save, in contrast to the
            // delivery check, which ends the unit.
            try {
                continuity::validate_episode_script(script, n, max_chars, episode_seconds, card);
            } catch (const ValueError& e) {
                doubt = e.what();
            } catch (const TypeError& e) {
                doubt = e.what();
            }
            storage::write_json(path, script);
            if (!doubt.empty()) _soft_issue(STAGE, "第" + std::to_string(n) + "集", doubt);
            // Style findings are only noted as soft issues; the script is kept either way.
            auto style = dialogue::syntax_emotion_issues(script);
            for (auto& f : dialogue::staccato_issues(script)) style.push_back(std::move(f));
            if (!style.empty()) _soft_issue(STAGE, "第" + std::to_string(n) + "集·句法强度", quality_gates::_join_first(style, 3));
        }
        const stdfs::path copy = dir / text_copy_path(n);
        // Reused scripts get a readable copy too if there is none; an existing copy is left as it
        // is.
        if (!fs::exists(copy)) storage::write_text(copy, _script_to_text(script, n));
        return script;
    };

    // Every unit is queued at once and results are taken as they finish. A
    // failed unit does not cancel the others: every unit runs to its end
    // before the first failure is raised.
    const auto unit = [&](std::size_t index) { return Json{{"index", index}, {"script", make(index)}}; };
    std::size_t completed = 0;
    // The callback changes slots and completed without a lock, so it must not run in several
    // threads at once.
    worker_pool::run_in_completion_order("script", static_cast<std::size_t>(workers), slots.size(), unit, [&](Json& done) {
        // The index travels with the result, because the order of arrival says nothing about the
        // episode.
        slots[done["index"].get<std::size_t>()] = std::move(done["script"]);
        ++completed;
        // Rewritten after each arrival, so an interrupted run leaves an index of what was
        // finished. It can have gaps meanwhile, which _load_scripts handles by going by episode
        // number.
        Json index_list = Json::array();
        for (const auto& slot : slots)
            if (slot) index_list.push_back(*slot);
        storage::write_json(dir / SCRIPTS_INDEX_FILE, index_list);
        // Moves from 24 to 46 percent: 5 of 10 episodes give 24 + 22 × 0.5 = 35. The asset stage
        // continues at 47.
        status(STAGE, Json(24.0 + 22.0 * static_cast<double>(completed) / static_cast<double>(total)),
               "已完成 " + std::to_string(completed) + "/" + std::to_string(total) + " 集剧本" + lanes);
    });
    Json scripts = Json::array();
    // Dereferencing requires every slot to be filled. That holds because a failed unit raises out
    // of the pool call before this point.
    for (auto& slot : slots) scripts.push_back(std::move(*slot));
    storage::write_json(dir / SCRIPTS_INDEX_FILE, scripts);
    return scripts;
}

}  // namespace app::pipeline
