/*
 * Checks storyboards against the asset library, lists the assets that boards put on screen, and
 * works out which assets the first episodes need. The validator reports problems as a list of
 * texts in a fixed order, and an empty list means that nothing was found. The two selecting
 * functions instead throw ValueError for an episode value or limit they cannot read. Helpers build
 * the boards and lines, with defaults that pass the checks, so that a test spells out just what it
 * varies.
 */
#include <gtest/gtest.h>

#include "app/assets/asset_validation.h"
#include "app/assets/pilot_scope.h"
#include "app/base/errors.h"

using app::Json;
using namespace app::asset_validation;

namespace {

Json validation_library() {
    return Json::parse(R"({
      "characters": [{"id": "C01", "name": "林晚"}, {"id": "C02", "name": "周叙"}],
      "locations": [{"id": "L01", "name": "客厅"}, {"id": "L02", "name": "书房"}],
      "props": [{"id": "P01", "name": "欠条"}, {"id": "P02", "name": "怀表"}]
    })");
}

// The times are Json rather than numbers so that tests can pass text, null or a boolean.
Json timed(const std::string& speaker, const Json& start = 0, const Json& end = 3.5) {
    return Json{{"speaker", speaker}, {"line", "你到底想怎样"}, {"start_second", start}, {"end_second", end}};
}

// A null episode leaves the key out, and the issue texts then say 第?集.
Json validation_board(const Json& clips, const Json& episode = 3) {
    Json b{{"clips", clips}};
    if (!episode.is_null()) b["episode"] = episode;
    return b;
}

}  // namespace

TEST(ValidateStoryboards, IssueTextsAndOrder) {
    // C01 and 林晚 are the same person and make the duplicate, whereas the entries that are empty
    // after trimming raise nothing. Bob is reported twice, as an internal id and as unresolvable.
    const Json clip = Json{{"clip_id", "E03_C02"},
                           {"characters", {"C01", "林晚", "Bob", " @ ", ""}},
                           {"props", {"欠条", "@欠条"}},
                           {"dialogue", {"skip me", timed("周叙"), timed("C01", "?", "-1"), timed(""),
                                         Json{{"speaker", "林晚"}, {"line", "  "}}}}};
    const auto issues = validate_storyboards(Json::array({validation_board(Json::array({clip}))}), validation_library());
    const std::vector<std::string> expected = {
        "第3集 E03_C02: characters 出现内部英文ID「C01」，应改用 canonical 中文规范名",
        "第3集 E03_C02: characters 出现内部英文ID「Bob」，应改用 canonical 中文规范名",
        "第3集 E03_C02: characters「Bob」无法解析到唯一资产",
        "第3集 E03_C02: characters 归一化后存在重复资产",
        "第3集 E03_C02: props 归一化后存在重复资产",
        "第3集 E03_C02: 台词2 说话人「周叙」未出现在本段 characters 中，台词与画面人物不一致",
        "第3集 E03_C02: 台词3 说话人「C01」是内部ID，应改用中文规范名",
        "第3集 E03_C02: 台词3 缺少有效的 start_second（禁止问号/空值）",
        "第3集 E03_C02: 台词3 缺少有效的 end_second（禁止问号/空值）",
        "第3集 E03_C02: 台词4 说话人「」无法解析到角色资产",
    };
    EXPECT_EQ(issues, expected);
}

TEST(ValidateStoryboards, StillsAreRequiredOnlyWhenAsked) {
    const Json clip = Json{{"characters", {"林晚"}}, {"props", {"欠条", "怀表"}}};
    const Json boards = Json::array({validation_board(Json::array({clip}), Json())});
    // Keys are pairs of kind and id. The empty path for P02 counts as no still, just like the
    // missing entry for 林晚.
    StillMap stills{{{"props", "P01"}, "/x/props_P01.jpg"}, {{"props", "P02"}, ""}};
    // The same boards and stills pass as long as the last argument does not demand finished
    // pictures.
    EXPECT_TRUE(validate_storyboards(boards, validation_library(), &stills, false).empty());
    const std::vector<std::string> expected = {
        "第?集 : 上镜资产「林晚」缺少已完成的参考图（characters），请先补图或标记为未锁定风险",
        "第?集 : 上镜资产「怀表」缺少已完成的参考图（props），请先补图或标记为未锁定风险",
    };
    EXPECT_EQ(validate_storyboards(boards, validation_library(), &stills, true), expected);
}

TEST(ValidateStoryboards, CastRulesAndLineTimes) {
    // Unresolvable cast: only the empty name stands in it, so every known speaker mismatches.
    const Json unresolved = Json{{"clip_id", "c"}, {"characters", {"路人"}}, {"dialogue", {timed("林晚")}}};
    const auto issues = validate_storyboards(Json::array({validation_board(Json::array({unresolved}))}), validation_library());
    // The first issue is the cast member that cannot be resolved, the second is the speaker.
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_NE(issues[1].find("未出现在本段 characters 中"), std::string::npos);
    // No characters at all: every resolvable speaker is accepted.
    EXPECT_TRUE(validate_storyboards(Json::array({validation_board(Json::array({Json{{"dialogue", {timed("林晚", "0", "3.5")}}}}))}),
                                     validation_library())
                    .empty());
    // Neither signs, exponents, a second point nor a leading space are accepted in a time given as
    // text, and true does not pass as a number.
    for (const Json& bad : {Json("?"), Json("-"), Json(""), Json("-1"), Json("1e3"), Json("3.5.1"), Json(" 3"),
                            Json(), Json(true)}) {
        const Json clip{{"dialogue", {timed("林晚", bad, 2)}}};
        const auto found = validate_storyboards(Json::array({validation_board(Json::array({clip}))}), validation_library());
        // Exactly one issue shows that the end time 2 is valid and that the missing cast adds
        // nothing.
        ASSERT_EQ(found.size(), 1u) << bad.dump();
        EXPECT_NE(found[0].find("start_second"), std::string::npos);
    }
    // Digits are not limited to ASCII: the full-width three and the superscript two both pass.
    const Json full_width{{"dialogue", {timed("林晚", "３", "1²")}}};
    EXPECT_TRUE(validate_storyboards(Json::array({validation_board(Json::array({full_width}))}), validation_library()).empty());
}

TEST(UsedVisualAssets, FirstUseOrderEpisodeLimitAndSamePlace) {
    const Json lib = validation_library();
    // With limit 2 the first board, episode 3, is left out, and the text "1" is read as episode 1.
    // There 此处 inherits nothing, 客厅 gives L01, its props give P01 and P02, and the last clip
    // repeats known assets.
    const Json boards = Json::array({
        validation_board(Json::array({Json{{"scene", "书房"}, {"props", {"怀表"}}}}), 3),
        validation_board(Json::array({Json{{"scene", "此处"}},  // first clip: nothing to inherit
                           Json{{"scene", "客厅"}, {"props", {"欠条", "怀表"}}},
                           Json{{"scene", "原地"}, {"props", {"欠条"}}}}),
              "1"),
    });
    const auto used = used_visual_assets(boards, lib, 2);
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[0].first, "locations");
    EXPECT_EQ(used[0].second->at("id"), "L01");
    EXPECT_EQ(used[1].second->at("id"), "P01");
    EXPECT_EQ(used[2].second->at("id"), "P02");
    // A high limit lets episode 3 in as well. Boards are taken in the order given, not by episode
    // number, so its 书房 comes first.
    EXPECT_EQ(used_visual_assets(boards, lib, 1000000).front().second->at("id"), "L02");
    // Here the episode must be a plain number: 第3集 throws even though the board has no clips.
    EXPECT_THROW(used_visual_assets(Json::array({validation_board(Json::array(), "第3集")}), lib, 9), app::ValueError);
    EXPECT_TRUE(used_visual_assets(Json::array(), lib, 9).empty());
}

TEST(PilotScope, FirstEpisodeAndPilotText) {
    const Json assets = Json::parse(R"({
      "characters": [
        "skip",
        {"id": "C01", "name": "林晚", "first_episode": "第2集"},
        {"name": "周叙"},
        {"id": "C09", "name": "甲", "aliases": "周叙的朋友", "first_episode": "首集"}
      ],
      "locations": [{"id": "L01", "name": "码头", "first_episode": -1}, {"id": "L02", "name": "海边仓库"}],
      "props": [{"name": "欠条"}, {"id": "scene_id", "name": "X"}, {"id": "P09", "name": "未来道具", "first_episode": 5}]
    })");
    const Json scripts = Json::parse(R"([
      {"episode": 1, "scenes": [{"scene_id": "1", "place": "海边仓库", "dialogue": [{"line": "周叙把欠条收好"}]}]},
      {"scenes": []},
      {"episode": 3, "summary": "未来道具出现"}
    ])");
    const auto scope = app::pilot_scope::pilot_asset_scope(assets, scripts, 2);
    // C01 enters through its first episode, 第2集, read as 2. 周叙 has none but is named in a line of
    // episode 1, and its id is made from its position, with the bare text counted. C09 stays out:
    // 首集 holds no number and the name 甲 does not occur.
    EXPECT_EQ(scope.characters, (std::set<std::string>{"C01", "character_003"}));
    EXPECT_EQ(scope.locations, (std::set<std::string>{"L01", "L02"}));
    // scene_id occurs in the scripts only as a key, so the search covers keys as well as values.
    // P09 starts in episode 5 and is named only in episode 3, both beyond the limit.
    EXPECT_EQ(scope.props, (std::set<std::string>{"props_001", "scene_id"}));
    // With limit 1 C01 falls out, as it first appears in episode 2.
    EXPECT_EQ(app::pilot_scope::pilot_asset_scope(assets, scripts, 1).characters, (std::set<std::string>{"character_003"}));
    // Zero, negative and null limits give an empty scope, while text that is no number throws.
    for (const Json& none : {Json(0), Json(-3), Json()})
        EXPECT_TRUE(app::pilot_scope::pilot_asset_scope(assets, scripts, none).visual_ids().empty());
    EXPECT_TRUE(app::pilot_scope::pilot_asset_scope(Json::array(), scripts, 2).characters.empty());
    EXPECT_THROW(app::pilot_scope::pilot_asset_scope(assets, scripts, "two"), app::ValueError);
}
