/*
 * Builds a random but repeatable script and a storyboard that covers it. One Rng, started from the
 * seed, is drawn on in sequence by every step, so adding, dropping or reordering a draw changes
 * everything generated after it. The script comes first, source_lines flattens it into a ledger,
 * and the ledger is then cut front to back into clips, scene parts and shots. Each ledger line
 * lands in exactly one clip and on one shot, in its original order.
 */
#include "tests/support/board_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/storyboard/clip_planner.h"

namespace test_support {

using app::Json;

namespace {

// A linear congruential generator: the state wraps modulo 2^64, and next() gives its top 31 bits,
// since the low bits of such a generator repeat in short cycles.
struct Rng {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Both ends are included, and lo must not exceed hi: between(3, 6) takes next() % 4, which is
    // 0 to 3, and gives 3 to 6.
    int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)); }
    bool chance(int percent) { return between(1, 100) <= percent; }
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[next() % items.size()]; }
};

// Needs at least two names: make_script divides by the size less one.
const std::vector<std::string> SPEAKERS = {"林夏", "周屿", "老陈", "苏晚", "许知远"};
const std::vector<std::string> PHRASES = {
    "你到底想怎样", "这笔定金我早就转给你了", "别再拿合同压我", "我不是来求你的", "钱呢", "今晚之前把账号交出来",
    "你签不签", "录音删了也没用", "事实是你根本不在现场", "我等了你整整三年", "这份协议你再看一遍", "走",
    "谁让你进来的", "滚出去", "我们明天再谈", "你先坐下", "仓库的钥匙在我这里", "名单上没有你的名字",
};
const std::vector<std::string> ENDINGS = {"", "，你自己心里清楚", "？", "！", "，我不会再让一步了", "。", "，别逼我"};
// The empty entry stands for no delivery: make_script then leaves the key out. An empty entry in
// ACTIONS is stored as an empty string instead.
const std::vector<std::string> DELIVERIES = {"", "压低声音，停顿在“你”之后", "逼问，重音落在“现在”", "提高嗓门",
                                             "冷冷地，一字一顿", "平静地说"};
const std::vector<std::string> ACTIONS = {"", "她把合同塞进抽屉，转身离开", "周屿攥紧手里的录音笔，慢慢走到窗边",
                                          "老陈把钥匙放在桌上", "雨夜，仓库门口，两人对峙", "林夏打开电脑"};
const std::vector<std::string> MOVES = {"static", "push", "pan", "tilt", "track"};
const std::vector<std::string> PROPS = {"合同", "钥匙", "录音笔", "信封"};

std::string two_digits(long long n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02lld", n);
    return buf;
}

Json make_script(Rng& rng) {
    Json scenes = Json::array();
    const int count = rng.between(3, 6);
    for (int s = 1; s <= count; ++s) {
        const std::size_t first = rng.next() % SPEAKERS.size();
        // The step from first is 1 to 4 for five names, never a full turn, so the two speakers
        // differ: first 3 and a draw of 2 give (3 + 1 + 2) % 5 = 1.
        const std::size_t second = (first + 1 + rng.next() % (SPEAKERS.size() - 1)) % SPEAKERS.size();
        const std::string& a = SPEAKERS[first];
        const std::string& b = SPEAKERS[second];
        Json lines = Json::array();
        const int n = rng.between(2, 8);
        for (int l = 0; l < n; ++l) {
            std::string text = rng.pick(PHRASES) + rng.pick(ENDINGS);
            if (rng.chance(30)) text += "，" + rng.pick(PHRASES);
            Json line = {{"speaker", rng.chance(50) ? a : b}, {"line", text}};
            const std::string& delivery = rng.pick(DELIVERIES);
            if (!delivery.empty()) line["delivery"] = delivery;
            lines.push_back(std::move(line));
        }
        scenes.push_back(Json{{"scene_id", "S" + std::to_string(s)}, {"place", "场景" + std::to_string(s)},
                              {"dialogue", std::move(lines)}});
    }
    return Json{{"scenes", std::move(scenes)}};
}

Json make_shot(Rng& rng, const std::string& scene_id, Json cast) {
    Json shot = Json::object();
    // A placeholder: generated_episode sets the number once it knows the shot's place in its clip.
    shot["shot_no"] = 0;
    shot["scene_id"] = scene_id;
    shot["characters"] = std::move(cast);
    // From 1.5 to 6 seconds in hundredths.
    shot["duration_seconds"] = static_cast<double>(rng.between(150, 600)) / 100.0;
    shot["action"] = rng.pick(ACTIONS);
    if (rng.chance(40)) shot["prop_states"] = Json::array({Json{{"prop", rng.pick(PROPS)}}});
    return shot;
}

}  // namespace

GeneratedEpisode generated_episode(std::uint64_t seed, int episode) {
    Rng rng{seed * 2654435761ULL + 12345};
    GeneratedEpisode out;
    out.script = make_script(rng);
    out.script["episode"] = episode;
    const Json ledger = app::clip_planner::source_lines(out.script);

    Json clips = Json::array();
    std::size_t next = 0;
    while (next < ledger.size()) {
        // At least one line is taken, so the loop ends; the cap lets the last clip be shorter than
        // the draw.
        const std::size_t take = std::min<std::size_t>(ledger.size() - next, static_cast<std::size_t>(rng.between(1, 7)));
        Json shots = Json::array();
        Json dialogue = Json::array();
        Json cast = Json::array();
        // Scene parts of this clip, each staged on one to three shots.
        std::size_t k = next;
        while (k < next + take) {
            const std::string scene_id = ledger[k]["scene_id"].get<std::string>();
            std::size_t end = k;
            while (end < next + take && ledger[end]["scene_id"] == scene_id) ++end;
            // At most one shot more than there are lines, so a single line gets one or two shots.
            const int shot_count = std::min<int>(rng.between(1, 3), static_cast<int>(end - k) + 1);
            std::vector<std::size_t> per_shot(static_cast<std::size_t>(shot_count), 0);
            // Only counts are drawn, which keeps the lines in order: {2, 0, 1} puts the first two
            // lines on shot one, none on shot two and the third on shot three.
            for (std::size_t i = k; i < end; ++i) per_shot[rng.next() % per_shot.size()] += 1;
            std::size_t line = k;
            for (std::size_t s = 0; s < per_shot.size(); ++s) {
                Json shot_cast = Json::array();
                const std::size_t first = line;
                for (std::size_t j = 0; j < per_shot[s]; ++j, ++line) {
                    const Json& speaker = ledger[line]["speaker"];
                    // One time in ten the speaker is not added for this line, though a later line
                    // of the same shot may still add them. The clip's own cast below takes every
                    // speaker.
                    if (std::find(shot_cast.begin(), shot_cast.end(), speaker) == shot_cast.end() && !rng.chance(10))
                        shot_cast.push_back(speaker);
                    if (std::find(cast.begin(), cast.end(), speaker) == cast.end()) cast.push_back(speaker);
                }
                Json shot = make_shot(rng, scene_id, std::move(shot_cast));
                // Numbers run from 1 through the whole clip and do not restart at a scene part.
                const long long number = static_cast<long long>(shots.size()) + 1;
                shot["shot_no"] = number;
                for (std::size_t j = first; j < line; ++j) {
                    Json entry = ledger[j];
                    entry["shot_no"] = number;
                    dialogue.push_back(std::move(entry));
                }
                shots.push_back(std::move(shot));
            }
            k = end;
        }
        if (rng.chance(30)) {
            Json silent = make_shot(rng, shots.back()["scene_id"].get<std::string>(), Json::array());
            silent["shot_no"] = static_cast<long long>(shots.size()) + 1;
            shots.push_back(std::move(silent));
        }
        next += take;

        Json moves = Json::array();
        double seconds = 0.0;
        // Gives one move per shot in shot order; it has to run before the shots are moved into the
        // clip.
        for (const Json& shot : shots) {
            moves.push_back(rng.pick(MOVES));
            seconds += shot["duration_seconds"].get<double>();
        }
        Json clip = Json::object();
        clip["clip_id"] = "E" + two_digits(episode) + "_C" + two_digits(static_cast<long long>(clips.size()) + 1);
        clip["scene"] = "场景";
        clip["characters"] = std::move(cast);
        clip["shots"] = std::move(shots);
        clip["dialogue"] = std::move(dialogue);
        // Half the clips state a flat 15 whatever their shots add up to; the others state the sum.
        clip["duration_seconds"] = rng.chance(50) ? Json(15) : Json(seconds);
        clip["camera_plan"] = Json{{"shot_moves", std::move(moves)}, {"continue_from_previous", clips.size() > 0}};
        clip["continuity_in"] = "";
        clip["continuity_out"] = rng.chance(50) ? "" : "两人僵持";
        clip["transition_in"] = Json{{"type", "cut"}, {"bridge", ""}, {"previous_state", ""}};
        clips.push_back(std::move(clip));
    }
    out.board = Json{{"episode", episode}, {"clips", std::move(clips)}, {"audit_notes", Json::array()},
                     {"shot_contract_version", 1}};
    return out;
}

}  // namespace test_support
