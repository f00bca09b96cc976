/*
 * Checks how the asset library is cut down to what one episode's storyboard needs. Names and ids
 * are looked up in the script's scenes and in the opening state, and each asset kind is narrowed
 * on its own. When a scene's place or speaker cannot be resolved, that kind stays whole, because
 * an asset too many costs less than a missing one. Input that cannot be used returns the library
 * unchanged.
 */
#include <gtest/gtest.h>

#include "app/storyboard/episode_context.h"

using app::Json;
namespace ec = app::episode_context;

namespace {

// The prop rules form a chain: 戒指 names 铜锁, which names 铁盒, and 旧钥匙 names 铁盒 too. This shows how
// far the selection follows such links. 茶杯 has no link, and 老陈 is tied to episode 3.
Json library() {
    return Json::parse(R"({
      "characters": [{"id": "lin", "name": "林晚"}, {"id": "zhou", "name": "周川"}, {"id": "mei", "name": "梅"},
                     {"id": "old", "name": "老陈", "first_episode": "第3集"}],
      "locations": [{"id": "home", "name": "客厅"}, {"id": "roof", "name": "天台"}],
      "props": [{"id": "key", "name": "旧钥匙", "continuity_rules": "与铁盒同放"},
                {"id": "box", "name": "铁盒"},
                {"id": "lock", "name": "铜锁", "continuity_rules": "锁在铁盒上"},
                {"id": "ring", "name": "戒指", "continuity_rules": "挂在铜锁上"},
                {"id": "cup", "name": "茶杯"}],
      "style": "kept out"
    })");
}

Json scene_script(const Json& scene) { return Json{{"scenes", Json::array({scene})}}; }

std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["name"]);
    return out;
}

}  // namespace

// No filtering happens unless there is at least one scene object and the library is itself an
// object; an array holding just "a" counts as no scenes.
TEST(StoryboardAssets, UnusableInputsReturnTheLibrary) {
    const Json lib = library();
    EXPECT_EQ(ec::storyboard_assets(lib, Json("x"), Json(), Json::object(), 1), lib);
    EXPECT_EQ(ec::storyboard_assets(lib, Json::object(), Json(), Json::object(), 1), lib);
    EXPECT_EQ(ec::storyboard_assets(lib, Json{{"scenes", Json::array({"a"})}}, Json(), Json::object(), 1), lib);
    EXPECT_EQ(ec::storyboard_assets(Json("x"), scene_script(Json::object()), Json(), Json::object(), 1), Json("x"));
}

TEST(StoryboardAssets, NarrowsByKindAndWidensOnUnresolvedScenes) {
    // The place cannot be resolved: every location stays, the others narrow.
    const Json scene = Json::parse(R"({"place": "某条小巷", "characters": ["林晚"], "props": ["旧钥匙"],
                                       "dialogue": [{"speaker": "周川"}]})");
    const Json slice = ec::storyboard_assets(library(), scene_script(scene), Json::object(), Json::object(), 1);
    // Only the three asset lists are returned, so the style entry is gone.
    EXPECT_EQ(slice.size(), 3u);
    EXPECT_EQ(names_of(slice["characters"]), (std::vector<std::string>{"林晚", "周川"}));
    EXPECT_EQ(names_of(slice["locations"]), (std::vector<std::string>{"客厅", "天台"}));
    // 旧钥匙's rule names 铁盒; 铜锁 names 铁盒 only through the added prop, so it stays out.
    EXPECT_EQ(names_of(slice["props"]), (std::vector<std::string>{"旧钥匙", "铁盒"}));

    // An unknown speaker keeps the whole cast; an unknown asset_refs entry widens nothing.
    Json other = Json::parse(R"({"place": "客厅", "dialogue": [{"speaker": "路人"}]})");
    Json s = scene_script(other);
    s["asset_refs"] = Json::array({"不存在的地点"});
    const Json wide = ec::storyboard_assets(library(), s, Json::object(), Json::object(), 1);
    EXPECT_EQ(wide["characters"].size(), 4u);
    EXPECT_EQ(names_of(wide["locations"]), (std::vector<std::string>{"客厅"}));
    // Props have no such fallback: with none mentioned, the list is empty rather than whole.
    EXPECT_EQ(wide["props"], Json::array());
}

TEST(StoryboardAssets, OpeningStateFirstEpisodeAndOneCharacterNames) {
    const Json scene = Json::parse(R"({"place": "客厅", "characters": [{"name": "周川"}]})");
    // 天台 appears here as an object key, so keys of the opening state are searched as well as
    // values.
    const Json previous = Json::parse(R"({"天台": "门锁着", "手里": "@梅"})");
    const Json slice = ec::storyboard_assets(library(), scene_script(scene), Json::object(), previous, 3);
    // 周川 as a record is no typed mention but is found in the search text; 梅
    // only as "@梅" at a string's end; 老陈 by first_episode 第3集.
    EXPECT_EQ(names_of(slice["characters"]), (std::vector<std::string>{"周川", "梅", "老陈"}));
    EXPECT_EQ(names_of(slice["locations"]), (std::vector<std::string>{"客厅", "天台"}));
    // A one-character name inside a sentence does not count.
    const Json quiet = ec::storyboard_assets(library(), scene_script(Json{{"action", "梅花开了"}}), Json::object(),
                                             Json::object(), 2);
    EXPECT_EQ(quiet["characters"], Json::array());

    // 茶杯 is mentioned nowhere, so its presence depends on first_episode alone. A number, a numeric
    // string and 第3集 all match episode 3, but the zero-padded 第03集 does not.
    const std::vector<std::pair<Json, bool>> firsts = {{3, true}, {"3", true}, {"第3集", true}, {"第03集", false}};
    for (const auto& [first, kept] : firsts) {
        Json lib = library();
        lib["props"][4]["first_episode"] = first;
        const Json p = ec::storyboard_assets(lib, scene_script(Json{{"place", "客厅"}}), Json::object(), Json::object(), 3);
        EXPECT_EQ(p["props"].size(), kept ? 1u : 0u) << first.dump();
    }
}

// An ASCII id must not touch a letter, underscore or hyphen, so lamp is not found in desklamp or
// lamp-2. Chinese characters do separate tokens, which is why 灯lamp灯 matches, and case is ignored.
TEST(StoryboardAssets, AsciiIdsAreWholeTokens) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"LAMP", true}, {"lamp.", true}, {"灯lamp灯", true}, {"lamp_2", false}, {"lamp-2", false}, {"desklamp", false}};
    for (const auto& [text, found] : cases)
        EXPECT_EQ(ec::_mentioned({"lamp"}, "\"" + text + "\""), found) << text;
    EXPECT_TRUE(ec::_mentioned({"scenes"}, app::json::dump_line(Json{{"scenes", 1}})));
}
