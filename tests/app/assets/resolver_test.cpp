/*
 * Checks how a written mention of a character, place or prop is turned into a library record or
 * into its canonical name. The tests that need a library parse a fresh copy through one helper, so
 * a test may alter its copy without touching another. The lookups differ in strictness:
 * canonical_asset_name gives a name only when a single one fits, match_asset picks one best
 * record, and asset_by_name compares just names and ids. The last tests build on this with whole
 * clips, where a location can carry over from the clip before, and with the text sent for drawing
 * an asset.
 */
#include <gtest/gtest.h>

#include "app/assets/asset_library.h"

using app::Json;
using namespace app::asset_library;

namespace {

// The entries overlap, and the expectations rest on it: 客厅 is the start of 客厅阳台, 林晚 names both C01
// and L04, C03 has an empty name, one element is no object and two props lack an id. Changing one
// entry can shift results in several tests.
Json resolver_library() {
    return Json::parse(R"({
      "characters": [
        {"id": "C01", "name": "林晚", "aliases": ["晚晚", "林总"]},
        {"id": "C02", "name": "周叙", "aliases": ["周总"]},
        "not a record",
        {"id": "C03", "name": "", "aliases": ["影子"]}
      ],
      "locations": [
        {"id": "L01", "name": "客厅"},
        {"id": "L02", "name": "客厅阳台"},
        {"id": "L03", "name": "书房"},
        {"id": "L04", "name": "林晚"}
      ],
      "props": [
        {"id": "P01", "name": "欠条", "aliases": ["借据"]},
        {"id": "P02", "name": "怀表"},
        {"name": "无编号道具甲"},
        {"name": "无编号道具乙"}
      ]
    })");
}

// With no kind the search covers all groups, so a hit in characters and one in locations can meet,
// as for 林晚.
std::string canon(const Json& mention, const std::optional<std::string>& kind = std::nullopt) {
    return canonical_asset_name(mention, resolver_library(), kind);
}

}  // namespace

TEST(CanonicalName, ResolvesExactlyOneName) {
    struct Case {
        Json mention;
        std::optional<std::string> kind;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  @@ 客厅 ", "locations", "客厅"},         // spaces and leading @ removed
        {" @ @ ", std::nullopt, ""},                 // nothing left
        {"C02", std::nullopt, "周叙"},               // by id
        {"借据", std::nullopt, "欠条"},              // by alias
        {"客厅", "locations", "客厅"},               // exact beats the partial 客厅阳台
        {"客厅阳台的角落", "locations", ""},         // partial hits for two names
        {"书房门口", "locations", "书房"},           // one partial hit is enough
        {"房", "locations", ""},                     // one character never matches partially
        {"林晚", std::nullopt, "林晚"},              // a character and a location share the name
        {"林晚", "locations", "林晚"},
        {"晚晚", "locations", ""},                   // kind restricts the pool
        {"影子", std::nullopt, ""},                  // nameless assets are invisible
        {"客厅", std::string(""), ""},               // an empty kind finds nothing
        {"c01", std::nullopt, ""},                   // case matters
        {Json(), std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canon(c.mention, c.kind), c.expected) << c.mention.dump();
}

TEST(CanonicalName, AliasEqualToAnotherNameIsAmbiguous) {
    Json lib = resolver_library();
    // 林晚 is now the name of C01 and an alias of C02, so the exact hits stand for two names, 林晚 and
    // 周叙, and no canonical name is given.
    lib["characters"][1]["aliases"].push_back("林晚");
    EXPECT_EQ(canonical_asset_name(Json("林晚"), lib, std::string("characters")), "");
    EXPECT_EQ(match_asset(Json("林晚"), lib["characters"])->at("id"), "C01");  // first in the list wins
}

TEST(AssetByName, NameOrIdOnlyAndKindFilter) {
    const Json lib = resolver_library();
    EXPECT_EQ(asset_by_name(Json("@周叙"), lib)->at("id"), "C02");
    // An empty kind filters nothing here, unlike in canonical_asset_name, where it finds nothing.
    EXPECT_EQ(asset_by_name(Json("L03"), lib, "")->at("name"), "书房");
    EXPECT_EQ(asset_by_name(Json("晚晚"), lib), nullptr);                     // aliases not consulted
    EXPECT_EQ(asset_by_name(Json("林晚"), lib)->at("id"), "C01");             // character first
    EXPECT_EQ(asset_by_name(Json("林晚"), lib, "locations")->at("id"), "L04");
    EXPECT_EQ(asset_by_name(Json(""), lib)->at("id"), "C03");                 // the first empty name or id
    EXPECT_EQ(asset_by_name(Json(""), lib, "locations"), nullptr);            // every location has both
    EXPECT_EQ(asset_by_name(Json(" @ "), lib, "props")->at("name"), "无编号道具甲");  // empty trimmed id
}

// One character from the basic CJK block is enough to make a text a proper name, so "Lin晚" is no
// id. Half-width katakana lies outside that block and counts as an id, and text with nothing left
// after trimming is not an id.
TEST(InternalId, LatinDigitsAndOutsideTheBasicBlock) {
    EXPECT_TRUE(is_internal_id(Json("E01_C01")));
    EXPECT_TRUE(is_internal_id(Json("@C01")));
    EXPECT_TRUE(is_internal_id(Json(7)));
    EXPECT_TRUE(is_internal_id(Json("ｱﾘｽ")));
    EXPECT_FALSE(is_internal_id(Json("Lin晚")));
    EXPECT_FALSE(is_internal_id(Json(" @ ")));
}

TEST(MatchAsset, ScoresAndKeepsTheAtSign) {
    const Json lib = resolver_library();
    EXPECT_EQ(match_asset(Json("客厅"), lib["locations"])->at("id"), "L01");
    // Both 客厅 and 客厅阳台 occur in the mention. The longer name wins although it stands later in the
    // list, where canonical_asset_name would give up.
    EXPECT_EQ(match_asset(Json("客厅阳台的角落"), lib["locations"])->at("id"), "L02");
    EXPECT_EQ(match_asset(Json("@书房"), lib["locations"])->at("id"), "L03");  // partial, not exact
    EXPECT_EQ(match_asset(Json("@房"), lib["locations"]), nullptr);
    EXPECT_EQ(match_asset(Json("C03"), lib["characters"])->at("aliases")[0], "影子");  // nameless still found
    EXPECT_EQ(match_asset(Json("  "), lib["locations"]), nullptr);
}

TEST(ClipAssets, SamePlaceScenesAndDistinctProps) {
    const Json lib = resolver_library();
    // This stands for the previous clip's location. It points into lib and is compared by address
    // below, so lib must outlive it and stay unchanged.
    const Json* study = &lib["locations"][2];
    // 欠条, @欠条 and the alias 借据 all lead to P01, which is kept once, and 不存在 leads nowhere and is
    // dropped without an error.
    const auto same = resolve_clip_assets(Json{{"scene", "原地"}, {"props", {"欠条", "@欠条", "借据", "不存在"}}}, lib, study);
    EXPECT_EQ(same.location, study);
    ASSERT_EQ(same.props.size(), 1u);
    EXPECT_EQ(same.props[0]->at("id"), "P01");
    // The same-place word must match exactly: with a leading space it is looked up as an ordinary
    // name, and nothing is inherited.
    EXPECT_EQ(resolve_clip_assets(Json{{"scene", " 原地"}}, lib, study).location, nullptr);
    // A scene that names a known place resolves to that place even when the text opens with a
    // same-place word.
    EXPECT_EQ(resolve_clip_assets(Json{{"scene", "同一客厅阳台"}}, lib, study).location->at("id"), "L02");
    // Props without an id count as one prop.
    const auto nameless = resolve_clip_assets(Json{{"props", {"无编号道具甲", "无编号道具乙"}}}, lib);
    ASSERT_EQ(nameless.props.size(), 1u);
    EXPECT_EQ(nameless.props[0]->at("name"), "无编号道具甲");
}

TEST(VisualPrompt, PartsJoinedByFullStops) {
    EXPECT_EQ(visual_prompt("locations", Json{{"name", "码头"}}), std::string("码头。") + LOCATION_FRAMING);
    // The parts are joined without looking at how they end, so a prompt that already closes with a
    // full stop gets a second one.
    EXPECT_EQ(visual_prompt("props", Json{{"prompt", "黄铜怀表。"},
                                          {"continuity_rules", "表盖始终合上"},
                                          {"negative_prompt", "电子表"}}),
              std::string("黄铜怀表。。表盖始终合上。") + PROP_FRAMING + "。避免：电子表");
    EXPECT_EQ(visual_prompt("props", Json::object()), PROP_FRAMING);
    // Only the plural kind gets the location framing, and here neither the blank prompts nor the
    // name leave a trace in the result.
    EXPECT_EQ(visual_prompt("location", Json{{"prompt", "  "}, {"name", "码头"}, {"negative_prompt", " "}}),
              PROP_FRAMING);
}
