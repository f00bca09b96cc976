#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "app/base/errors.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "tests/support/temp_dir.h"

using app::Json;
namespace st = app::storyboard_text;

namespace {

Json reunion_board() {
    return Json::parse(R"({
      "episode": 3, "title": "重逢", "plan_format": 2, "source_script_sha256": "abc",
      "clips": [{
        "clip_id": "E03_C01", "scene": "客厅", "duration_seconds": 12,
        "characters": ["林晚", "周川"], "props": [], "spatial_anchor": "沙发左侧",
        "dramatic_purpose": "重逢的尴尬", "continuity_in": "门开着", "video_prompt": "vp",
        "camera_plan": {"axis": "左"},
        "shots": [{"shot_no": 1, "duration_seconds": 4, "framing": "中景", "composition": "两人对坐",
                   "action": "林晚抬头", "movement": "缓推", "transition": "切", "lighting": "暖光"}],
        "dialogue": [{"source_line_id": "D0001", "speaker": "林晚", "start_second": 1.5, "end_second": 3,
                      "line": "你回来了", "delivery": "低声"}],
        "sound": ["门铃声"]
      }]
    })");
}

// Two clips, two shots in the first, two lines in the first, hidden fields everywhere.
Json two_clip_board() {
    return Json::parse(R"({
      "episode": 5, "title": "雨夜", "duration_seconds": 27,
      "clips": [
        {"clip_id": "E05_C01", "scene": "街口", "duration_seconds": 15, "characters": ["甲"], "props": ["伞"],
         "spatial_anchor": "路灯下", "dramatic_purpose": "等待", "continuity_out": "甲撑伞",
         "shots": [{"shot_no": 1, "duration_seconds": 7, "framing": "远景", "lighting": "L1"},
                   {"shot_no": 2, "duration_seconds": 8, "framing": "近景", "lighting": "L2"}],
         "dialogue": [{"speaker": "甲", "start_second": 1, "end_second": 2.5, "line": "你来了", "delivery": "d1"},
                      {"speaker": "乙", "start_second": "?", "end_second": "?", "line": "嗯", "delivery": "d2"}],
         "sound": ["雨声"]},
        {"clip_id": "E05_C02", "scene": "车内", "duration_seconds": 12, "characters": ["乙"],
         "continuity_out": "乙发动车", "shots": [{"shot_no": 1, "duration_seconds": 12, "framing": "中景"}],
         "dialogue": [], "sound": []}
      ]
    })");
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST(StoryboardTextRender, ReunionBoardGivesTheSeventeenLines) {
    const std::string expected =
        "第 3 集  重逢\n"
        "\n"
        "###【第3集-01｜客厅】\n"
        "时长：12秒\n"
        "场景：客厅\n"
        "人物：@林晚、@周川\n"
        "物品：无\n"
        "空间：沙发左侧\n"
        "情绪与目的：重逢的尴尬\n"
        "镜头1：4秒｜中景\n"
        "画面内容：两人对坐\n"
        "动作：林晚抬头\n"
        "运镜：缓推\n"
        "转场：切\n"
        "台词：\n"
        "  @林晚（1.5-3秒）：你回来了\n"
        "音效：门铃声";
    EXPECT_EQ(st::render(reunion_board()), expected);
}

TEST(StoryboardTextRender, DefaultsAndValueForms) {
    EXPECT_EQ(st::render(Json{{"episode", 3}, {"title", "重逢"}}), "第 3 集  重逢");
    const Json bare = Json::parse(R"({"clips": [{"shots": [{}], "dialogue": [{"end_second": 3}, "x"]}]})");
    EXPECT_EQ(st::render(bare),
              "第 ? 集  \n\n###【第?集-01｜镜头】\n时长：12秒\n场景：\n人物：\n物品：无\n空间：\n情绪与目的：\n"
              "镜头1：约3秒｜\n画面内容：\n动作：\n运镜：\n转场：\n台词：\n  @人物（待配时-3秒）：\n音效：");
    // Twelve as a fraction, zero timings, a sound text, a non-record-only dialogue, clip number 100.
    Json board = {{"episode", 3}, {"clips", Json::array()}};
    for (int i = 0; i < 100; ++i) board["clips"].push_back(Json{{"scene", ""}, {"dialogue", Json::array()}});
    board["clips"][99] = Json::parse(
        R"({"scene": "客厅", "duration_seconds": 12.0, "characters": [" @@林晚 ", "李四"], "sound": "雨声",
            "dialogue": [{"speaker": "甲", "start_second": 0, "end_second": null, "line": null}]})");
    const std::string text = st::render(board);
    EXPECT_NE(text.find("###【第3集-01｜】\n"), std::string::npos);
    EXPECT_NE(text.find("台词：无\n音效：\n"), std::string::npos);
    EXPECT_NE(text.find("###【第3集-100｜客厅】\n时长：12.0秒\n场景：客厅\n人物：@林晚、@李四\n"), std::string::npos);
    EXPECT_NE(text.find("  @甲（0-待配时秒）：None\n音效：雨声"), std::string::npos);
    EXPECT_THROW(st::render(Json::parse(R"({"clips": ["x"]})")), app::TypeError);
}

TEST(StoryboardTextRender, NamesResolveThroughTheLibrary) {
    const Json assets = Json::parse(R"({"characters": [{"id": "lin", "name": "林晚", "aliases": ["晚晚"]}],
                                        "props": [{"id": "p1", "name": "旧钥匙"}]})");
    const Json board = Json::parse(R"({"episode": 1, "clips": [{"characters": ["@lin", "晚晚", "路人"],
        "props": ["p1"], "dialogue": [{"speaker": "lin", "start_second": 1, "end_second": 2, "line": "走"}]}]})");
    const std::string text = st::render(board, assets);
    EXPECT_NE(text.find("人物：@林晚、@林晚、@路人\n物品：@旧钥匙\n"), std::string::npos);
    EXPECT_NE(text.find("  @林晚（1-2秒）：走"), std::string::npos);
}

TEST(StoryboardTextReaders, Patterns) {
    auto h = st::HEADER_RE().match("第 12 集  重逢");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->str(1), "12");
    EXPECT_EQ(h->str(2), "重逢");
    h = st::HEADER_RE().match("第12集");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->str(1), "12");
    EXPECT_EQ(h->str(2), "");
    EXPECT_TRUE(st::CLIP_RE().match("###【第3集-07｜客厅】  "));
    EXPECT_FALSE(st::CLIP_RE().match(" ###【第3集-07｜客厅】"));
    EXPECT_FALSE(st::DIALOGUE_RE().match("  @甲（-3秒）：你好"));
    EXPECT_FALSE(st::DIALOGUE_RE().match("  @甲（1-秒）：你好"));
    EXPECT_TRUE(st::DIALOGUE_RE().match("\u3000@甲（1-2秒）：你好"));
}

TEST(StoryboardTextReaders, NumberTimingNamesFirst) {
    const std::vector<std::pair<std::string, Json>> numbers = {
        {"12", 12},  {" -3 ", -3}, {"12.0", 12.0}, {"+5", 5.0}, {"１２", 12}, {"约3", "约3"}, {"1e-05", 1e-05},
        {"nan", "nan"}};
    for (const auto& [in, out] : numbers) {
        const Json got = st::_number(Json(in));
        EXPECT_EQ(got, out) << in;
        EXPECT_EQ(got.type(), out.type()) << in;
    }
    EXPECT_EQ(st::_timing(Json("待配时"), 2.5), Json(2.5));
    EXPECT_EQ(st::_timing(Json("?"), Json()), Json("?"));
    EXPECT_EQ(st::_timing(Json(""), Json("")), Json("?"));
    EXPECT_EQ(st::_timing(Json("3.5"), 9), Json(3.5));
    EXPECT_EQ(st::_timing(Json("?"), 0), Json(0));

    EXPECT_EQ(st::_canon(Json(), Json(), "characters"), "");
    EXPECT_EQ(st::_canon(Json("@无"), Json{{"characters", Json::array({{{"name", "无"}, {"id", "x"}}})}}, "characters"),
              "无");
    EXPECT_EQ(st::_names(Json("@甲、@乙,丙，丁"), Json(), "characters"),
              (std::vector<std::string>{"甲", "乙", "丙", "丁"}));
    EXPECT_TRUE(st::_names(Json("、、"), Json(), "characters").empty());
    EXPECT_EQ(st::_names(Json::array({"甲、乙"}), Json(), "characters"), (std::vector<std::string>{"甲、乙"}));
    EXPECT_EQ(st::_first({"时长：12秒", "时长：15秒"}, "时长："), std::optional<std::string>("12秒"));
    EXPECT_EQ(st::_first({" 时长：12秒"}, "时长："), std::nullopt);
}

TEST(StoryboardTextReaders, LoadAssetsCandidates) {
    test_support::TempDir dir;
    EXPECT_EQ(st::load_assets(dir.path()), Json::object());
    test_support::write_file(dir / "pilot_007_autodl_api/04_assets.json", R"({"characters": []})");
    EXPECT_EQ(st::load_assets(dir.path()), Json::parse(R"({"characters": []})"));
    test_support::write_file(dir / "04_assets.json", "{broken");
    EXPECT_EQ(st::load_assets(dir.path()), Json::object());
    test_support::write_file(dir / "04_assets.json", "[1]");
    EXPECT_EQ(st::load_assets(dir.path()), Json::object());
}

TEST(StoryboardTextMerge, PassiveLookAndBlankEditNormalise) {
    Json board = reunion_board();
    board["clips"][0].erase("duration_seconds");
    board["clips"][0].erase("sound");
    board["clips"][0]["shots"][0].erase("duration_seconds");
    board["clips"][0]["dialogue"][0].erase("start_second");
    const Json before = board;
    const std::string text = st::render(board);
    const Json same = st::apply_edits(board, text);
    EXPECT_EQ(same, board);
    EXPECT_FALSE(same.contains("user_edited"));

    const Json merged = st::apply_edits(board, text + " ");
    EXPECT_EQ(board, before);
    EXPECT_EQ(merged["user_edited"], true);
    const Json& clip = merged["clips"][0];
    EXPECT_EQ(clip["duration_seconds"], 12);
    EXPECT_EQ(clip["sound"], Json::array());
    EXPECT_EQ(clip["shots"][0]["duration_seconds"], "约3");
    EXPECT_EQ(clip["dialogue"][0]["start_second"], "?");
    EXPECT_EQ(merged["duration_seconds"], 12);
    // Hidden fields survive at every level.
    EXPECT_EQ(merged["source_script_sha256"], "abc");
    EXPECT_EQ(clip["video_prompt"], "vp");
    EXPECT_EQ(clip["camera_plan"], before["clips"][0]["camera_plan"]);
    EXPECT_EQ(clip["shots"][0]["lighting"], "暖光");
    EXPECT_EQ(clip["dialogue"][0]["delivery"], "低声");
    EXPECT_EQ(clip["dialogue"][0]["source_line_id"], "D0001");
}

TEST(StoryboardTextMerge, PairingByText) {
    const Json board = two_clip_board();
    const std::string text = st::render(board);
    const auto cut = text.find("\n\n###【第5集-02");
    const std::string header = text.substr(0, text.find("\n\n###"));
    const std::string first = text.substr(text.find("\n\n###"), cut - text.find("\n\n###"));
    const std::string second = text.substr(cut);

    // The same clips in the same order pair by place: an edit keeps the ids and hidden fields.
    Json edited = st::apply_edits(board, replace_once(replace_once(text, "场景：街口", "场景：桥头"), "场景：车内", "场景：站台"));
    EXPECT_EQ(edited["clips"][0]["scene"], "桥头");
    EXPECT_EQ(edited["clips"][0]["continuity_out"], "甲撑伞");
    EXPECT_EQ(edited["clips"][1]["clip_id"], "E05_C02");
    EXPECT_EQ(edited["clips"][1]["continuity_out"], "乙发动车");

    // Swapped clip blocks: each takes its own id and hidden fields along.
    Json swapped = st::apply_edits(board, header + second + first);
    EXPECT_EQ(swapped["clips"][0]["scene"], "车内");
    EXPECT_EQ(swapped["clips"][0]["clip_id"], "E05_C02");
    EXPECT_EQ(swapped["clips"][0]["continuity_out"], "乙发动车");
    EXPECT_EQ(swapped["clips"][1]["clip_id"], "E05_C01");
    EXPECT_EQ(swapped["clips"][1]["shots"][1]["lighting"], "L2");

    // Last block deleted: its clip goes and the total is recomputed.
    Json shorter = st::apply_edits(board, header + first);
    EXPECT_EQ(shorter["clips"].size(), 1u);
    EXPECT_EQ(shorter["duration_seconds"], 15);

    // Appended block without a length: derived id, total kept.
    Json longer = st::apply_edits(board, text + "\n###【第5集-03｜天台】\n人物：乙");
    EXPECT_EQ(longer["clips"][2]["clip_id"], "E05_C03");
    EXPECT_FALSE(longer["clips"][2].contains("duration_seconds"));
    EXPECT_FALSE(longer["clips"][2].contains("shots"));
    EXPECT_EQ(longer["duration_seconds"], 27);
    // Inserted before the second: a new clip whose id no other clip has.
    Json inserted = st::apply_edits(board, header + first + "\n\n###【第5集-02｜天台】\n人物：乙" + second);
    ASSERT_EQ(inserted["clips"].size(), 3u);
    EXPECT_EQ(inserted["clips"][1]["clip_id"], "E05_C03");
    EXPECT_FALSE(inserted["clips"][1].contains("continuity_out"));
    EXPECT_EQ(inserted["clips"][2]["clip_id"], "E05_C02");
    EXPECT_EQ(inserted["clips"][2]["continuity_out"], "乙发动车");

    // Every shot line gone keeps the stored shots; the middle one gone leaves the other its own.
    Json no_shots = st::apply_edits(board, replace_once(replace_once(text, "镜头1：7秒｜远景", "x"), "镜头2：8秒｜近景", "y"));
    EXPECT_EQ(no_shots["clips"][0]["shots"], board["clips"][0]["shots"]);
    Json one_shot = st::apply_edits(board, replace_once(text, "镜头1：7秒｜远景", "x"));
    ASSERT_EQ(one_shot["clips"][0]["shots"].size(), 1u);
    EXPECT_EQ(one_shot["clips"][0]["shots"][0]["framing"], "近景");
    EXPECT_EQ(one_shot["clips"][0]["shots"][0]["lighting"], "L2");
    EXPECT_EQ(one_shot["clips"][0]["shots"][0]["shot_no"], 2);
}

TEST(StoryboardTextMerge, DialogueLines) {
    const Json board = two_clip_board();
    const std::string text = st::render(board);
    ASSERT_NE(text.find("  @乙（待配时-待配时秒）：嗯"), std::string::npos);
    // A line inserted before the first is new; the later ones keep their own.
    Json inserted = st::apply_edits(board, replace_once(text, "台词：\n", "台词：\n  @丙（待配时-待配时秒）：新的\n"));
    const Json& lines = inserted["clips"][0]["dialogue"];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["start_second"], "?");
    EXPECT_EQ(lines[0]["delivery"], "");
    EXPECT_EQ(lines[1]["line"], "你来了");
    EXPECT_EQ(lines[1]["start_second"], 1);
    EXPECT_EQ(lines[1]["delivery"], "d1");
    EXPECT_EQ(lines[2]["start_second"], "?");
    EXPECT_EQ(lines[2]["delivery"], "d2");
    // Timings: a number replaces a placeholder, a placeholder keeps a number.
    Json timed = st::apply_edits(board, replace_once(replace_once(text, "（待配时-待配时秒）", "（2.5-待配时秒）"),
                                                     "（1-2.5秒）", "（待配时-2.5秒）"));
    EXPECT_EQ(timed["clips"][0]["dialogue"][0]["start_second"], 1);
    EXPECT_EQ(timed["clips"][0]["dialogue"][1]["start_second"], 2.5);
    // A malformed bracket is ignored; the next line stays itself.
    Json broken = st::apply_edits(board, replace_once(text, "（1-2.5秒）", "（-2.5秒）"));
    ASSERT_EQ(broken["clips"][0]["dialogue"].size(), 1u);
    EXPECT_EQ(broken["clips"][0]["dialogue"][0]["line"], "嗯");
    EXPECT_EQ(broken["clips"][0]["dialogue"][0]["delivery"], "d2");
    // "台词：无" alone empties the list.
    Json none = st::apply_edits(board, replace_once(replace_once(replace_once(text, "台词：\n", "台词：无\n"),
                                                                 "  @甲（1-2.5秒）：你来了\n", ""),
                                                    "  @乙（待配时-待配时秒）：嗯\n", ""));
    EXPECT_EQ(none["clips"][0]["dialogue"], Json::array());
}

namespace {

// Four clips of three shots and three lines, every entry with hidden fields
// that name it: clip c has the scene 场景c and the prompt vp-c; its shot s
// the framing 景c-s and the lighting 光c-s; its line d the text 台词c-d and
// the delivery 语气c-d.
Json named_board() {
    Json clips = Json::array();
    for (int c = 1; c <= 4; ++c) {
        const std::string n = std::to_string(c);
        Json shots = Json::array(), lines = Json::array();
        for (int k = 1; k <= 3; ++k) {
            const std::string m = n + "-" + std::to_string(k);
            shots.push_back({{"shot_no", k}, {"duration_seconds", 4}, {"framing", "景" + m}, {"composition", "构图" + m},
                             {"action", "动作" + m}, {"movement", "推"}, {"transition", "切"}, {"lighting", "光" + m}});
            lines.push_back({{"source_line_id", "L" + m}, {"speaker", "甲"}, {"start_second", k}, {"end_second", k + 0.5},
                             {"line", "台词" + m}, {"delivery", "语气" + m}, {"shot_no", k}});
        }
        clips.push_back({{"clip_id", "E07_C0" + n}, {"scene", "场景" + n}, {"duration_seconds", 12},
                         {"characters", {"甲"}}, {"props", Json::array()}, {"spatial_anchor", "位置" + n},
                         {"dramatic_purpose", "目的" + n}, {"video_prompt", "vp-" + n}, {"camera_plan", {{"axis", n}}},
                         {"shots", shots}, {"dialogue", lines}, {"sound", {"声" + n}}});
    }
    return Json{{"episode", 7}, {"title", "对照"}, {"plan_format", 2}, {"clips", clips}};
}

std::vector<std::string> lines_of(const std::string& text) { return app::text::split(text, "\n"); }

std::string text_of(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The places [first, last) of the lines of one unit of the rendered named board:
// clip c (its blank line before, its header and lines), shot c-s, or line c-d.
enum class Unit { clip, shot, line };
std::pair<std::size_t, std::size_t> span_of(const std::vector<std::string>& lines, Unit unit, int c, int k = 0) {
    const std::string m = std::to_string(c) + "-" + std::to_string(k);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (unit == Unit::clip && lines[i] == "场景：场景" + std::to_string(c)) {
            std::size_t end = i;
            while (end < lines.size() && lines[end].rfind("###", 0) != 0) ++end;
            return {i - 3, end == lines.size() ? end : end - 1};  // from the blank line before the header
        }
        if (unit == Unit::shot && lines[i].find("｜景" + m) != std::string::npos) return {i, i + 5};
        if (unit == Unit::line && lines[i].find("：台词" + m) != std::string::npos) return {i, i + 1};
    }
    ADD_FAILURE() << "no unit " << m;
    return {0, 0};
}

// Every entry of the merged board that the named board had still carries its own hidden fields.
void expect_own_fields(const Json& merged) {
    for (const auto& clip : merged["clips"]) {
        const std::string scene = clip.value("scene", "");
        if (scene.rfind("场景", 0) == 0) {
            const std::string n = scene.substr(std::string("场景").size());
            EXPECT_EQ(clip.value("video_prompt", ""), "vp-" + n) << scene;
            EXPECT_EQ(clip.value("clip_id", ""), "E07_C0" + n) << scene;
        }
        for (const auto& shot : clip.value("shots", Json::array())) {
            const std::string framing = shot.value("framing", "");
            if (framing.rfind("景", 0) == 0)
                EXPECT_EQ(shot.value("lighting", ""), "光" + framing.substr(std::string("景").size())) << framing;
        }
        for (const auto& line : clip.value("dialogue", Json::array())) {
            const std::string said = line.value("line", "");
            if (said.rfind("台词", 0) == 0) {
                const std::string m = said.substr(std::string("台词").size());
                EXPECT_EQ(line.value("delivery", ""), "语气" + m) << said;
                EXPECT_EQ(line.value("source_line_id", ""), "L" + m) << said;
            }
        }
    }
}

}  // namespace

// Clip blocks, shot blocks and dialogue lines deleted, inserted, moved, or cut
// and (after a save in between) pasted back: every entry whose text is still
// there keeps its own hidden fields, and one truly new has none.
TEST(StoryboardTextMerge, EveryEntryKeepsItsOwnHiddenFieldsThroughDeletesInsertsAndMoves) {
    const Json board = named_board();
    const std::vector<std::string> rendered = lines_of(st::render(board));
    struct Case {
        const char* name;
        Unit unit;
        int c, k;  // the unit acted on
        int to_c, to_k;  // where a moved or inserted unit goes: before this unit
    };
    const std::vector<Case> cases = {
        {"clip", Unit::clip, 2, 0, 4, 0}, {"shot", Unit::shot, 1, 1, 1, 3}, {"line", Unit::line, 3, 1, 3, 3},
        {"last clip", Unit::clip, 4, 0, 1, 0}, {"last shot", Unit::shot, 2, 3, 2, 1}, {"last line", Unit::line, 4, 3, 4, 1},
    };
    const std::map<Unit, std::vector<std::string>> fresh = {
        {Unit::clip, {"", "###【第7集-09｜新场】", "场景：新场", "镜头1：3秒｜新景"}},
        {Unit::shot, {"镜头9：3秒｜新景", "画面内容：新构图", "动作：新动作", "运镜：", "转场："}},
        {Unit::line, {"  @甲（待配时-待配时秒）：新台词"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [first, last] = span_of(rendered, c.unit, c.c, c.k);
        const auto [to, to_last] = span_of(rendered, c.unit, c.to_c, c.to_k);
        std::vector<std::string> without = rendered;
        const std::vector<std::string> unit(rendered.begin() + first, rendered.begin() + last);
        without.erase(without.begin() + first, without.begin() + last);
        const std::size_t target = to > first ? to - unit.size() : to;

        // Deleted.
        Json deleted = st::apply_edits(board, text_of(without));
        expect_own_fields(deleted);
        // Inserted: the new entry has no hidden fields, the others keep theirs.
        std::vector<std::string> with = rendered;
        with.insert(with.begin() + to, fresh.at(c.unit).begin(), fresh.at(c.unit).end());
        Json inserted = st::apply_edits(board, text_of(with));
        expect_own_fields(inserted);
        for (const auto& clip : inserted["clips"]) {
            if (clip["scene"] == "新场") EXPECT_FALSE(clip.contains("video_prompt"));
            for (const auto& shot : clip.value("shots", Json::array()))
                if (shot["framing"] == "新景") EXPECT_FALSE(shot.contains("lighting"));
            for (const auto& line : clip["dialogue"])
                if (line["line"] == "新台词") EXPECT_EQ(line["delivery"], "");
        }
        // Moved.
        std::vector<std::string> moved = without;
        moved.insert(moved.begin() + target, unit.begin(), unit.end());
        expect_own_fields(st::apply_edits(board, text_of(moved)));
        // Cut, saved, then pasted back in its place beside another edit: the
        // editor's earlier boards give it back.
        st::EarlierBoards earlier;
        earlier.add(board);
        earlier.add(deleted);
        const std::string pasted = replace_once(text_of(rendered), "目的1", "目的一");
        Json restored = st::apply_edits(deleted, pasted, Json(), &earlier);
        expect_own_fields(restored);
        EXPECT_EQ(restored["clips"].size(), 4u);
        Json plain = st::apply_edits(deleted, pasted);  // without them the entry comes back empty
        EXPECT_NE(plain, restored);
    }
}

// Undoing every edit, with saves between, gives the board back as it was.
TEST(StoryboardTextMerge, TheTextOfABoardHeldBeforeGivesThatBoardBack) {
    const Json board = named_board();
    const std::string text = st::render(board);
    st::EarlierBoards earlier;
    earlier.add(board);
    const Json emptied = st::apply_edits(board, "", Json(), &earlier);
    EXPECT_EQ(emptied["clips"], Json::array());
    earlier.add(emptied);
    EXPECT_EQ(st::apply_edits(emptied, text, Json(), &earlier), board);  // not flagged as edited either

    // Another writer's board of the same text, read back since, is the one given back.
    Json newer = board;
    newer["clips"][0]["video_prompt"] = "vp-新";
    earlier.add(newer);
    EXPECT_EQ(st::apply_edits(emptied, text, Json(), &earlier)["clips"][0]["video_prompt"], "vp-新");

    // This editor's own save of a text beside it (a stray line the board does
    // not keep) renders as that text too; undo to the text still gives back
    // the board held for it, and redo the save.
    st::EarlierBoards own;
    own.add(board);
    const std::string stray = text + "\nqw\n";
    const Json merged = st::apply_edits(board, stray, Json(), &own);
    ASSERT_EQ(st::render(merged), text);
    ASSERT_NE(merged, board);
    own.add(merged, Json(), stray);
    const std::string renamed = replace_once(text, "目的1", "目的9");
    const Json edited = st::apply_edits(merged, renamed, Json(), &own);
    own.add(edited, Json(), renamed);
    EXPECT_EQ(st::apply_edits(edited, text, Json(), &own), board);
    EXPECT_EQ(st::apply_edits(edited, stray, Json(), &own), merged);
}

// Lines the merge does not read are told, so that nothing typed goes unsaid.
TEST(StoryboardTextMerge, UnreadLinesAreTheOnesTypingIntoSavesNothing) {
    const Json board = two_clip_board();
    const std::string text = st::render(board);
    EXPECT_TRUE(st::unread_lines(board, text).empty());
    const auto at = [&](const std::string& t, const std::string& line) {
        const auto lines = lines_of(t);
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    };
    // A line broken inside a value: its rest stands on a line of no form.
    const std::string broken = replace_once(text, "情绪与目的：等待", "情绪与目的：等\n待qzx");
    EXPECT_EQ(st::unread_lines(board, broken), std::vector<std::size_t>{at(broken, "待qzx")});
    // A label seen before in its block, a shot field before any shot line, free text after the header.
    const std::string twice = replace_once(text, "空间：路灯下", "空间：路灯下\n空间：桥下");
    EXPECT_EQ(st::unread_lines(board, twice), std::vector<std::size_t>{at(twice, "空间：桥下")});
    const std::string early = replace_once(text, "空间：路灯下", "空间：路灯下\n动作：先到");
    EXPECT_EQ(st::unread_lines(board, early), std::vector<std::size_t>{at(early, "动作：先到")});
    // Blank lines, the dialogue heading and every read line are not among them.
    const std::string spaced = replace_once(text, "台词：\n", "台词：\n\n   \n");
    EXPECT_TRUE(st::unread_lines(board, spaced).empty());
    const std::string typed = replace_once(text, "动作：", "动作：翻开");
    EXPECT_TRUE(st::unread_lines(board, typed).empty());
}

TEST(StoryboardTextMerge, FieldValues) {
    const Json board = two_clip_board();
    const std::string text = st::render(board);
    const std::vector<std::tuple<std::string, std::string, const char*, Json>> cases = {
        {"时长：15秒", "时长：", "duration_seconds", 15},
        {"时长：15秒", "时长：12.5秒", "duration_seconds", 12.5},
        {"时长：15秒", "时长：12秒秒", "duration_seconds", 12},
        {"时长：15秒", "时长：约12秒", "duration_seconds", "约12"},
        {"物品：@伞", "物品：无", "props", Json::array()},
        {"人物：@甲", "人物：", "characters", Json::array()},
        {"音效：雨声", "音效：无", "sound", Json::array()},
        {"音效：雨声", "音效：雨声，雷声、 ", "sound", Json::array({"雨声", "雷声"})},
        {"空间：路灯下", " 空间：别处", "spatial_anchor", "路灯下"},
    };
    for (const auto& [from, to, key, expected] : cases) {
        const Json merged = st::apply_edits(board, replace_once(text, from, to));
        EXPECT_EQ(merged["clips"][0][key], expected) << to;
    }
    EXPECT_EQ(st::apply_edits(board, replace_once(text, "时长：15秒", "时长：约12秒"))["duration_seconds"], 27);
}

TEST(StoryboardTextMerge, EpisodeHeader) {
    const Json board = two_clip_board();
    const std::string text = st::render(board);
    const std::string body = text.substr(text.find('\n'));
    Json renamed = st::apply_edits(board, "第 12 集  新名" + body);
    EXPECT_EQ(renamed["episode"], 12);
    EXPECT_EQ(renamed["title"], "新名");
    Json no_header = st::apply_edits(board, body);
    EXPECT_EQ(no_header["episode"], 5);
    EXPECT_EQ(no_header["title"], "雨夜");
    Json numeral = st::apply_edits(board, "第 十二 集  新名" + body);
    EXPECT_EQ(numeral["episode"], "十二");
    try {
        st::apply_edits(board, "第 十二 集  新名" + body + "\n###【第十二集-03｜天台】");
        FAIL() << "a derived id needs a numeric episode";
    } catch (const app::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("不是整数"), std::string::npos);
    }
}

// What the user did not touch keeps its place and its whole value.
TEST(StoryboardTextMerge, MultiLineValuesAndBlankSpeakersSurvive) {
    Json board = two_clip_board();
    board["clips"][0]["dramatic_purpose"] = "等待\n第二行";
    board["clips"][0]["scene"] = "街口\n北侧";
    board["clips"][0]["shots"][0]["action"] = "抬头\n转身";
    board["clips"][0]["dialogue"][0]["line"] = "你来了\n（停顿）";
    board["clips"][0]["dialogue"][0]["speaker"] = "";
    const std::string text = st::render(board);
    ASSERT_NE(text.find("###【第5集-01｜街口 北侧】"), std::string::npos);
    const Json merged = st::apply_edits(board, replace_once(text, "空间：路灯下", "空间：桥下"));
    const Json& clip = merged["clips"][0];
    EXPECT_EQ(clip["spatial_anchor"], "桥下");
    EXPECT_EQ(clip["dramatic_purpose"], "等待\n第二行");
    EXPECT_EQ(clip["scene"], "街口\n北侧");
    EXPECT_EQ(clip["shots"][0]["action"], "抬头\n转身");
    ASSERT_EQ(clip["dialogue"].size(), 2u);
    EXPECT_EQ(clip["dialogue"][0]["line"], "你来了\n（停顿）");
    EXPECT_EQ(clip["dialogue"][0]["speaker"], "");
    EXPECT_EQ(clip["dialogue"][0]["delivery"], "d1");
    EXPECT_EQ(clip["dialogue"][1]["delivery"], "d2");
    EXPECT_EQ(merged["clips"].size(), 2u);
}

// A value that spans lines is read from its whole run of lines: the labelled
// line and the free lines after it.
TEST(StoryboardTextMerge, EditsAnywhereInAMultiLineValueAreKept) {
    Json board = two_clip_board();
    board["title"] = "雨夜\n上";
    board["clips"][0]["dramatic_purpose"] = "等待\n第二行";
    board["clips"][0]["shots"][0]["action"] = "抬头\n转身";
    board["clips"][0]["shots"][1]["framing"] = "近景\n仰拍";
    board["clips"][0]["dialogue"][0]["line"] = "你来了\n（停顿）";
    board["clips"][0]["sound"] = Json::array({"雨声\n雷声"});
    board["clips"][1]["spatial_anchor"] = "后座\n左侧";
    const std::string text = st::render(board);
    EXPECT_EQ(st::apply_edits(board, text), board);

    struct Case {
        const char* name;
        std::string from, to;
        std::string pointer;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"first line", "情绪与目的：等待\n", "情绪与目的：焦急\n", "/clips/0/dramatic_purpose", "焦急\n第二行"},
        {"continuation line", "\n第二行\n", "\n第三行\n", "/clips/0/dramatic_purpose", "等待\n第三行"},
        {"line added", "\n第二行\n", "\n第二行\n还有一行\n", "/clips/0/dramatic_purpose", "等待\n第二行\n还有一行"},
        {"line removed", "情绪与目的：等待\n第二行\n", "情绪与目的：等待\n", "/clips/0/dramatic_purpose", "等待"},
        {"shot field", "动作：抬头\n转身\n", "动作：抬头\n回身\n", "/clips/0/shots/0/action", "抬头\n回身"},
        {"framing", "镜头2：8秒｜近景\n仰拍\n", "镜头2：8秒｜近景\n俯拍\n", "/clips/0/shots/1/framing",
         "近景\n俯拍"},
        {"dialogue", "\n（停顿）\n", "\n（叹气）\n", "/clips/0/dialogue/0/line", "你来了\n（叹气）"},
        {"sound before the next clip", "音效：雨声\n雷声\n", "音效：雨声\n风声\n", "/clips/0/sound",
         Json::array({"雨声\n风声"})},
        {"title", "雨夜\n上\n", "雨夜\n下\n", "/title", "雨夜\n下"},
        {"last clip", "后座\n左侧", "后座\n右侧", "/clips/1/spatial_anchor", "后座\n右侧"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json merged = st::apply_edits(board, replace_once(text, c.from, c.to));
        EXPECT_EQ(merged.at(Json::json_pointer(c.pointer)), c.expected);
        EXPECT_EQ(merged["user_edited"], true);
        // Every other spanning value stays whole.
        for (const char* other : {"/title", "/clips/0/dramatic_purpose", "/clips/0/shots/0/action",
                                  "/clips/0/shots/1/framing", "/clips/0/dialogue/0/line", "/clips/0/sound",
                                  "/clips/1/spatial_anchor"}) {
            if (c.pointer == other) continue;
            EXPECT_EQ(merged.at(Json::json_pointer(other)), board.at(Json::json_pointer(other))) << other;
        }
        EXPECT_EQ(merged["clips"][0]["dialogue"].size(), 2u);
        EXPECT_EQ(merged["clips"][0]["shots"].size(), 2u);
    }
}

// A spanning value whose later line reads as a line of its own cannot be
// rebuilt from the text: an edit is refused, not merged by guesswork.
TEST(StoryboardTextMerge, AmbiguousMultiLineValueRefusesTheEdit) {
    Json board = two_clip_board();
    board["clips"][0]["shots"][0]["composition"] = "两人\n动作：其实是画面";
    const std::string text = st::render(board);
    EXPECT_EQ(st::apply_edits(board, text), board);
    try {
        st::apply_edits(board, replace_once(text, "空间：路灯下", "空间：桥下"));
        FAIL() << "an unreadable value must refuse the edit";
    } catch (const app::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("第1个片段第1个镜头的“画面内容”"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("未保存"), std::string::npos);
    }
}

TEST(StoryboardTextSave, IndexUpdates) {
    test_support::TempDir dir;
    const auto board_path = dir / "05_storyboards/episode_003.json";
    const auto index = dir / "05_storyboards_index.json";
    const Json board = {{"episode", 3}, {"title", "新"}};
    st::save_board(dir.path(), board_path, board);
    EXPECT_EQ(app::storage::read_json(board_path), board);
    EXPECT_FALSE(std::filesystem::exists(index));

    for (const char* empty : {"[]", "null", "{}"}) {
        test_support::write_file(index, empty);
        st::save_board(dir.path(), board_path, board);
        EXPECT_EQ(app::storage::read_json(index), Json::array({board})) << empty;
    }
    test_support::write_file(index, R"([{"episode": 4}, "note", {"episode": "3", "old": true}, {"episode": 1}])");
    st::save_board(dir.path(), board_path, board);
    EXPECT_EQ(app::storage::read_json(index), Json::parse(R"(["note", {"episode": 1}, {"episode": 3, "title": "新"},
                                                                 {"episode": 4}])"));
    for (const char* kept : {"{broken", R"({"a": 1})"}) {
        test_support::write_file(index, kept);
        st::save_board(dir.path(), board_path, Json{{"episode", 3}, {"v", kept}});
        EXPECT_EQ(test_support::read_file(index), kept);
        EXPECT_EQ(app::storage::read_json(board_path)["v"], kept);
    }
    // A text episode does not match a numeric entry.
    app::storage::write_json(index, Json::array({Json{{"episode", 3}}}));
    st::save_board(dir.path(), board_path, Json{{"episode", "3"}});
    EXPECT_EQ(app::storage::read_json(index).size(), 2u);
}

// Parallel savers of different episodes all end up in the index.
TEST(StoryboardTextSave, ConcurrentSavesAreNotLost) {
    test_support::TempDir dir;
    app::storage::write_json(dir / "05_storyboards_index.json", Json::array());
    std::vector<std::thread> threads;
    for (int e = 1; e <= 8; ++e)
        threads.emplace_back([&, e] {
            for (int k = 0; k < 5; ++k)
                st::save_board(dir.path(), dir / ("05_storyboards/episode_00" + std::to_string(e) + ".json"),
                               Json{{"episode", e}, {"k", k}});
        });
    for (auto& t : threads) t.join();
    const Json index = app::storage::read_json(dir / "05_storyboards_index.json");
    ASSERT_EQ(index.size(), 8u);
    for (int e = 1; e <= 8; ++e) EXPECT_EQ(index[e - 1], (Json{{"episode", e}, {"k", 4}}));
}

// A save puts only what its text changed onto the board as another writer left it.
TEST(StoryboardTextSave, EditsGoOntoTheBoardAsItNowStands) {
    test_support::TempDir dir;
    const auto path = dir / "05_storyboards/episode_005.json";
    const Json base = two_clip_board();
    const std::string text = replace_once(st::render(base), "时长：15秒", "时长：16秒");
    app::storage::write_json(path, base);
    bool newer = true;
    EXPECT_EQ(st::save_edits(dir.path(), path, base, text, Json(), &newer), st::apply_edits(base, text));
    EXPECT_FALSE(newer);  // nobody else wrote: the merge itself is saved

    Json other = base;
    other["clips"][1]["spatial_anchor"] = "后座";
    other["clips"][1]["duration_seconds"] = 10;
    other["clips"][1]["video_prompt"] = "雨刷";
    other["clips"][0]["dialogue"][0]["line"] = "你终于来了";
    app::storage::write_json(path, other);
    Json saved = st::save_edits(dir.path(), path, base, text, Json(), &newer);
    EXPECT_TRUE(newer);
    EXPECT_EQ(saved, app::storage::read_json(path));
    EXPECT_EQ(saved["clips"][0]["duration_seconds"], 16);
    // The empty anchor the text form shows for a missing one is no change of this text.
    EXPECT_EQ(saved["clips"][1]["spatial_anchor"], "后座");
    EXPECT_EQ(saved["clips"][1]["duration_seconds"], 10);
    EXPECT_EQ(saved["clips"][1]["video_prompt"], "雨刷");
    EXPECT_EQ(saved["clips"][0]["dialogue"][0]["line"], "你终于来了");
    EXPECT_EQ(saved["clips"][0]["shots"], base["clips"][0]["shots"]);
    EXPECT_EQ(saved["duration_seconds"], 26);  // the total of both writers' lengths
    EXPECT_EQ(saved["user_edited"], true);

    // Both changed one field: the later save wins.
    other["clips"][0]["duration_seconds"] = 20;
    app::storage::write_json(path, other);
    saved = st::save_edits(dir.path(), path, base, text, Json());
    EXPECT_EQ(saved["clips"][0]["duration_seconds"], 16);
    EXPECT_EQ(saved["clips"][1]["video_prompt"], "雨刷");

    // Clips another writer added or removed are known by their ids: they stay as it left them.
    Json added = base;
    Json third = base["clips"][1];
    third["clip_id"] = "E05_C03";
    third["scene"] = "码头";
    added["clips"].push_back(third);
    app::storage::write_json(path, added);
    saved = st::save_edits(dir.path(), path, base, text, Json());
    ASSERT_EQ(saved["clips"].size(), 3u);
    EXPECT_EQ(saved["clips"][0]["duration_seconds"], 16);
    EXPECT_EQ(saved["clips"][2]["scene"], "码头");
    // A move of this text's goes onto the other writer's board, its own changes kept.
    const std::string swapped = [&] {
        const std::string t = st::render(base);
        const auto one = t.find("\n\n###"), two = t.find("\n\n###", one + 1);
        return t.substr(0, one) + t.substr(two) + t.substr(one, two - one);
    }();
    app::storage::write_json(path, other);
    saved = st::save_edits(dir.path(), path, base, swapped, Json());
    ASSERT_EQ(saved["clips"].size(), 2u);
    EXPECT_EQ(saved["clips"][0]["clip_id"], "E05_C02");
    EXPECT_EQ(saved["clips"][0]["video_prompt"], "雨刷");
    EXPECT_EQ(saved["clips"][1]["clip_id"], "E05_C01");
    Json removed = base;
    removed["clips"].erase(1);
    app::storage::write_json(path, removed);
    saved = st::save_edits(dir.path(), path, base, text, Json());
    ASSERT_EQ(saved["clips"].size(), 1u);
    EXPECT_EQ(saved["clips"][0]["clip_id"], "E05_C01");
    EXPECT_EQ(saved["clips"][0]["duration_seconds"], 16);
}

namespace {

// What is left of an entry once the fields the text shows are taken out.
Json hidden_of(Json entry, std::initializer_list<const char*> shown) {
    for (const char* key : shown) entry.erase(key);
    return entry;
}

// Every clip, shot and line of the merged board that reads as one of the named
// board's (by its scene, framing or spoken text, each its own there) holds
// exactly that one's hidden fields; returns how many shots and lines did.
std::size_t expect_every_hidden_field_own(const Json& merged, const Json& board) {
    std::map<std::string, Json> clips, shots, lines;
    for (const auto& clip : board["clips"]) {
        clips[clip["scene"]] = hidden_of(clip, {"scene", "duration_seconds", "characters", "props", "spatial_anchor",
                                                "dramatic_purpose", "sound", "shots", "dialogue"});
        for (const auto& shot : clip["shots"])
            shots[shot["framing"]] =
                hidden_of(shot, {"duration_seconds", "framing", "composition", "action", "movement", "transition"});
        for (const auto& line : clip["dialogue"])
            lines[line["line"]] = hidden_of(line, {"speaker", "start_second", "end_second", "line"});
    }
    std::size_t own = 0;
    for (const auto& clip : merged["clips"]) {
        if (clips.contains(clip.value("scene", "")))
            EXPECT_EQ(hidden_of(clip, {"scene", "duration_seconds", "characters", "props", "spatial_anchor",
                                       "dramatic_purpose", "sound", "shots", "dialogue"}),
                      clips[clip["scene"]])
                << clip["scene"];
        for (const auto& shot : clip.value("shots", Json::array()))
            if (const auto it = shots.find(shot.value("framing", "")); it != shots.end()) {
                EXPECT_EQ(hidden_of(shot, {"duration_seconds", "framing", "composition", "action", "movement",
                                           "transition"}),
                          it->second)
                    << it->first;
                ++own;
            }
        for (const auto& line : clip.value("dialogue", Json::array()))
            if (const auto it = lines.find(line.value("line", "")); it != lines.end()) {
                EXPECT_EQ(hidden_of(line, {"speaker", "start_second", "end_second", "line"}), it->second) << it->first;
                ++own;
            }
    }
    return own;
}

// The rendered named board's lines with `at` (a line that begins so) taken out, or `with` put before it.
std::vector<std::string> without_line(std::vector<std::string> lines, const std::string& at) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(at, 0) == 0; });
    EXPECT_NE(it, lines.end()) << at;
    if (it != lines.end()) lines.erase(it);
    return lines;
}
std::vector<std::string> with_line(std::vector<std::string> lines, const std::string& at, const std::string& with) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(at, 0) == 0; });
    EXPECT_NE(it, lines.end()) << at;
    if (it != lines.end()) lines.insert(it, with);
    return lines;
}

}  // namespace

// Blocks joined (a header line deleted, or indented by mistake, with a shot
// edited in the same save), one split by a typed header line, a shot moved
// into the block before, a block moved and edited in one save: every shot
// and line keeps its own hidden fields wherever it now stands, and so does
// every clip still known by its own fields.
TEST(StoryboardTextMerge, EntriesThatChangeBlockKeepTheirOwnHiddenFields) {
    const Json board = named_board();
    const std::vector<std::string> rendered = lines_of(st::render(board));
    const auto move = [&](std::vector<std::string> lines, Unit unit, int c, int k, Unit to_unit, int to_c,
                          int to_k) {
        const auto [first, last] = span_of(lines, unit, c, k);
        const std::vector<std::string> cut(lines.begin() + first, lines.begin() + last);
        lines.erase(lines.begin() + first, lines.begin() + last);
        const auto [to, to_last] = span_of(lines, to_unit, to_c, to_k);
        lines.insert(lines.begin() + to, cut.begin(), cut.end());
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<std::string> text;
        std::size_t clips;
    };
    const std::vector<Case> cases = {
        {"joined: the header line deleted", without_line(rendered, "###【第7集-03"), 3},
        {"joined: the header line indented, a shot's seconds edited",
         [&] {
             auto lines = rendered;
             for (auto& l : lines)
                 if (l.rfind("###【第7集-03", 0) == 0) l = " " + l;
             const auto [shot, end] = span_of(lines, Unit::shot, 2, 2);
             lines[shot] = replace_once(lines[shot], "4秒", "5秒");
             return lines;
         }(),
         3},
        {"joined, a shot of the second clip edited",
         [&] {
             auto lines = without_line(rendered, "###【第7集-03");
             for (auto& l : lines)
                 if (l == "动作：动作3-2") l = "动作：动作3-2，转身";
             return lines;
         }(),
         3},
        {"split by a typed header line", with_line(rendered, "镜头2：4秒｜景2-2", "###【第7集-03｜分场】"), 5},
        {"a shot moved into the block before", move(rendered, Unit::shot, 3, 1, Unit::shot, 2, 3), 4},
        {"a line moved into another block", move(rendered, Unit::line, 1, 2, Unit::line, 3, 1), 4},
        {"a block moved and edited in one save",
         [&] {
             auto lines = move(rendered, Unit::clip, 4, 0, Unit::clip, 2, 0);
             for (auto& l : lines)
                 if (l == "动作：动作4-1") l = "动作：动作4-1，停步";
             return lines;
         }(),
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json merged = st::apply_edits(board, text_of(c.text));
        ASSERT_EQ(merged["clips"].size(), c.clips);
        EXPECT_EQ(expect_every_hidden_field_own(merged, board), 24u);  // all 12 shots and 12 lines
        std::set<std::string> ids;
        for (const auto& clip : merged["clips"]) EXPECT_TRUE(ids.insert(clip["clip_id"]).second) << clip["clip_id"];
    }
    // What was typed is what changed.
    const Json moved = st::apply_edits(board, text_of(cases.back().text));
    EXPECT_EQ(moved["clips"][1]["clip_id"], "E07_C04");
    EXPECT_EQ(moved["clips"][1]["shots"][0]["action"], "动作4-1，停步");
    EXPECT_EQ(moved["clips"][1]["video_prompt"], "vp-4");
    const Json joined = st::apply_edits(board, text_of(cases[1].text));
    EXPECT_EQ(joined["clips"][1]["clip_id"], "E07_C02");
    EXPECT_EQ(joined["clips"][1]["shots"].size(), 6u);
    EXPECT_EQ(joined["clips"][1]["shots"][1]["duration_seconds"], 5);
    // The part split off is a clip of its own: a new id, no hidden fields of
    // a clip, and as long as its shots.
    const Json split = st::apply_edits(board, text_of(cases[3].text));
    EXPECT_EQ(split["clips"][1]["clip_id"], "E07_C02");
    EXPECT_EQ(split["clips"][1]["shots"].size(), 1u);
    EXPECT_EQ(split["clips"][2]["scene"], "分场");
    EXPECT_EQ(split["clips"][2]["clip_id"], "E07_C05");
    EXPECT_FALSE(split["clips"][2].contains("video_prompt"));
    EXPECT_EQ(split["clips"][2]["duration_seconds"], 8);
    EXPECT_EQ(split["clips"][2]["dialogue"].size(), 3u);
}

// A split and a join saved, undone to the opened text and redone, through the
// editor's earlier boards: each step's file is the board as it was then, the
// clip split off back with its own id, never the id of the clip joined away.
TEST(StoryboardTextMerge, UndoAndRedoOfASplitAndAJoinGiveBackEachBoardWithItsIds) {
    test_support::TempDir dir;
    const auto path = dir / "05_storyboards/episode_007.json";
    const Json board = named_board();
    app::storage::write_json(path, board);
    const std::string opened = st::render(board);
    const std::string split = text_of(with_line(lines_of(opened), "镜头2：4秒｜景2-2", "###【第7集-03｜分场】"));
    const std::string joined = text_of(without_line(lines_of(split), "###【第7集-04"));
    st::EarlierBoards earlier;
    earlier.add(board);
    Json held = board;
    // As the editor saves: onto the board it holds, which then becomes the saved one.
    const auto save = [&](const std::string& text) {
        held = st::save_edits(dir.path(), path, held, text, Json(), nullptr, &earlier);
        earlier.add(held, Json(), text);
        return app::storage::read_json(path);
    };
    const Json after_split = save(split);
    ASSERT_EQ(after_split["clips"][2]["clip_id"], "E07_C05");
    const Json after_join = save(joined);
    ASSERT_EQ(after_join["clips"].size(), 4u);
    EXPECT_EQ(after_join["clips"][2]["clip_id"], "E07_C05");
    EXPECT_EQ(save(opened), board);
    EXPECT_EQ(save(split), after_split);
    EXPECT_EQ(save(joined), after_join);
    // Undone and redone at once, within one autosave.
    EXPECT_EQ(save(opened), board);
    EXPECT_EQ(save(joined), after_join);
    // A new clip never takes the id of a clip held before and taken out.
    std::vector<std::string> lines = lines_of(opened);
    const auto [first, last] = span_of(lines, Unit::clip, 4);
    lines.erase(lines.begin() + first, lines.begin() + last);
    lines.insert(lines.begin() + 1, {"", "###【第7集-01｜新场】", "时长：5秒"});
    const Json added = st::apply_edits(board, text_of(lines), Json(), &earlier);
    EXPECT_EQ(added["clips"][0]["clip_id"], "E07_C06");  // E07_C04 and E07_C05 were held
    EXPECT_EQ(st::apply_edits(board, text_of(lines))["clips"][0]["clip_id"], "E07_C04");
}

// A clip whose block has no "时长：" line of its own is as long as its shots;
// when they give no length either, its header line is told as not saved.
TEST(StoryboardTextMerge, AClipWithoutALengthLineIsAsLongAsItsShots) {
    const Json board = two_clip_board();
    const std::string text = st::render(board);
    const std::string block = "\n\n###【第5集-03｜天台】\n镜头1：3.5秒｜近景\n动作：甲回头\n镜头2：4秒｜远景\n台词：无\n音效：";
    const Json merged = st::apply_edits(board, text + block);
    EXPECT_EQ(merged["clips"][2]["duration_seconds"], 7.5);
    EXPECT_EQ(merged["duration_seconds"], 34.5);
    EXPECT_NE(st::render(merged).find("###【第5集-03｜天台】\n时长：7.5秒"), std::string::npos);
    EXPECT_TRUE(st::unread_lines(board, text + block).empty());
    // A stored clip whose length line was taken out keeps its length.
    EXPECT_EQ(st::apply_edits(board, replace_once(text, "时长：15秒\n", ""))["clips"][0]["duration_seconds"], 15);
    // No length to be had: the clip is saved without one, its header line marked.
    const std::size_t header = lines_of(text).size() + 1;
    for (const std::string& unknown : {std::string("\n\n###【第5集-03｜天台】\n人物：乙"),
                                       std::string("\n\n###【第5集-03｜天台】\n镜头1：约3秒｜近景")}) {
        const Json none = st::apply_edits(board, text + unknown);
        EXPECT_FALSE(none["clips"][2].contains("duration_seconds")) << unknown;
        EXPECT_EQ(st::unread_lines(board, text + unknown), std::vector<std::size_t>{header}) << unknown;
    }
}

// Another episode's text pasted over a board (or its number mistyped): the
// editor's save keeps the board's own episode and its clips' ids, the header
// line is told, and the other episode's index entry stays as it was.
TEST(StoryboardTextSave, AHeaderLineOfAnotherEpisodeSavesNothingOverTheBoardsEpisode) {
    test_support::TempDir dir;
    const auto path = dir / "05_storyboards/episode_005.json";
    const Json board = two_clip_board();
    Json other = board;
    other["episode"] = 6;
    other["title"] = "晴天";
    other["clips"][0]["clip_id"] = "E06_C01";
    other["clips"][1]["clip_id"] = "E06_C02";
    other["clips"][0]["scene"] = "码头";
    app::storage::write_json(path, board);
    app::storage::write_json(dir / "05_storyboards_index.json", Json::array({board, other}));
    const std::string pasted = st::render(other) + "\n\n###【第6集-03｜新场】\n时长：5秒";
    for (const std::string& text : {pasted, replace_once(st::render(board), "第 5 集", "第 6 集")}) {
        app::storage::write_json(path, board);
        app::storage::write_json(dir / "05_storyboards_index.json", Json::array({board, other}));
        const Json saved = st::save_edits(dir.path(), path, board, text);
        EXPECT_EQ(saved["episode"], 5);
        EXPECT_EQ(app::storage::read_json(path), saved);
        const Json index = app::storage::read_json(dir / "05_storyboards_index.json");
        ASSERT_EQ(index.size(), 2u);
        EXPECT_EQ(index[0], saved);
        EXPECT_EQ(index[1], other);
        for (const auto& clip : saved["clips"]) EXPECT_EQ(clip["clip_id"].get<std::string>().rfind("E05_", 0), 0u);
        EXPECT_EQ(st::text_notes(board, text).episode_line, std::optional<std::size_t>(0));
    }
    EXPECT_EQ(app::storage::read_json(path)["title"], "雨夜");
    // The board's own number, as it shows it, is no other episode.
    EXPECT_FALSE(st::text_notes(board, replace_once(st::render(board), "雨夜", "雨夜二")).episode_line);
}

// The length each clip is saved with, beside the line it is read from.
TEST(StoryboardTextMerge, TextNotesGiveEachClipsLengthAtItsLine) {
    const Json board = two_clip_board();
    const std::string text = replace_once(st::render(board), "时长：15秒", "时长：16.5秒");
    const auto notes = st::text_notes(board, text + "\n\n###【第5集-03｜天台】\n镜头1：3秒｜近景");
    const auto lines = lines_of(text);
    ASSERT_EQ(notes.lengths.size(), 3u);
    EXPECT_EQ(notes.lengths[0].first, std::size_t(std::find(lines.begin(), lines.end(), "时长：16.5秒") - lines.begin()));
    EXPECT_EQ(notes.lengths[0].second, 16.5);
    EXPECT_EQ(notes.lengths[1].second, 12);
    EXPECT_EQ(notes.lengths[2].first, lines.size() + 1);  // no length line: its header line
    EXPECT_EQ(notes.lengths[2].second, 3);
    EXPECT_FALSE(notes.episode_line);
}
