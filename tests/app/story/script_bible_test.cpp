/*
 * Checks how the series bible is narrowed for one episode: the cast is cut to the people named in
 * the cards, the relationships follow, and other keys pass through. The second test pins the rules
 * for finding names in text and collecting them from a record.
 */
#include <gtest/gtest.h>

#include "app/storyboard/episode_context.h"
#include "tests/support/story_fixtures.h"

using app::Json;
namespace ec = app::episode_context;

TEST(ScriptBible, ScopesCastAndRelationships) {
    const Json bible = test_support::story_bible();
    const Json card{{"episode", 2}, {"premise", "林晚和周伯在仓库对峙"}};
    // The card names 林晚 and 周伯 but not 沈砚, so two characters and the first relationship remain.
    const Json scoped = ec::script_bible(bible, card, Json::array(), Json::array());
    ASSERT_EQ(scoped["characters"].size(), 2u);
    EXPECT_EQ(scoped["characters"][0]["name"], "林晚");
    EXPECT_EQ(scoped["characters"][1]["name"], "周伯");
    EXPECT_EQ(scoped["relationships"], Json::array({bible["relationships"][0]}));
    EXPECT_EQ(scoped["series_resolution"], bible["series_resolution"]);
    // Other keys first in bible order, then characters, then relationships.
    std::vector<std::string> keys;
    for (const auto& [k, v] : scoped.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "series_resolution", "characters", "relationships"}));
    // Earlier and upcoming cards widen the cast; naming nobody keeps everyone.
    const Json wider = ec::script_bible(bible, card, Json::array({Json{{"premise", "@沈砚 出庭"}}}), Json::array());
    EXPECT_EQ(wider["characters"].size(), 3u);
    const Json nobody = ec::script_bible(bible, Json{{"premise", "暴雨"}}, Json::array(), Json::array());
    EXPECT_EQ(nobody["characters"], bible["characters"]);
    EXPECT_EQ(nobody["relationships"], bible["relationships"]);
    // A bible that is not an object comes back unchanged.
    EXPECT_EQ(ec::script_bible("文本", card, Json(), Json()), "文本");
}

TEST(ScriptBible, MentionRules) {
    const std::string blob = R"([{"premise": "灯 在 desklamp 旁边，LAMP. 亮了，晓梅和晓梅子"}, "甲", "@乙"])";
    EXPECT_TRUE(ec::_mentioned({"lamp"}, blob));
    EXPECT_FALSE(ec::_mentioned({"desk"}, blob));
    // Letters, underscores and hyphens extend a Latin word and block the match, while Chinese
    // neighbours do not. Case is ignored.
    EXPECT_FALSE(ec::_mentioned({"lamp"}, R"("lamp_2 lamp-2 desklamp")"));
    EXPECT_TRUE(ec::_mentioned({"lamp"}, "亮lamp。"));
    EXPECT_TRUE(ec::_mentioned({"晓梅"}, blob));
    EXPECT_FALSE(ec::_mentioned({"灯"}, blob));  // one character inside longer text
    // A one-character name matches when it is a whole string, with or without a leading @.
    EXPECT_TRUE(ec::_mentioned({"甲"}, blob));
    EXPECT_TRUE(ec::_mentioned({"乙"}, blob));
    EXPECT_FALSE(ec::_mentioned({}, blob));
    EXPECT_EQ(ec::_names(Json{{"id", " @@lin "}, {"name", "林晚"}, {"aliases", "晚晚"}, {"x", 1}}),
              (std::set<std::string>{"lin", "林晚", "晚晚"}));
    // Numbers and names left blank after trimming @ and spaces are dropped.
    EXPECT_EQ(ec::_names(Json{{"id", 3}, {"name", " @ "}, {"aliases", Json::array({"阿晚", 5, ""})}}),
              (std::set<std::string>{"阿晚"}));
}
