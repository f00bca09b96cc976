#include <gtest/gtest.h>

#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;

namespace {

Json script_with(const Json& line) { return {{"scenes", {{{"dialogue", {line}}}}}}; }

Json repaired(const Json& line) {
    Json script = script_with(line);
    dlg::repair_script_style(script);
    return script["scenes"][0]["dialogue"][0];
}

TEST(DialogueRepair, BracketGroupsLeaveSpokenText) {
    const std::string long_inside(61, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"你看（指着他）这是谁", "你看这是谁"},
        {"你也配(冷笑）", "你也配"},
        {"  只是空白  ", "只是空白"},
        {"（点头）", ""},
        {"等等（" + long_inside + "）", "等等（" + long_inside + "）"},
    };
    for (const auto& [before, after] : cases) EXPECT_EQ(repaired({{"line", before}})["line"], after) << before;

    // An empty `line` field takes the cleaned legacy text; `text` keeps its old value.
    const Json legacy = repaired({{"line", ""}, {"text", "走吧（转身）"}});
    EXPECT_EQ(legacy["line"], "走吧");
    EXPECT_EQ(legacy["text"], "走吧（转身）");
    EXPECT_EQ(repaired({{"text", "走吧（转身）"}}), (Json{{"text", "走吧"}}));

    // Removal can join text into a new group; a second run takes what the first left.
    Json nested = script_with({{"line", "（" + std::string(55, 'a') + "（0123456789））"}});
    dlg::repair_script_style(nested);
    EXPECT_EQ(nested["scenes"][0]["dialogue"][0]["line"], "（" + std::string(55, 'a') + "）");
    dlg::repair_script_style(nested);
    EXPECT_EQ(nested["scenes"][0]["dialogue"][0]["line"], "");
}

TEST(DialogueRepair, DeliveriesLoseActionWordsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"愤怒，指着他，大声", "愤怒，他，大声"},
        {"压低声音，攥紧拳头，一字一顿", "压低声音，拳头，一字一顿"},
        {"咬牙、、盯着他；；慢慢说", "咬牙，他，慢慢说"},
        {"走到门口，低声", "门口，低声"},
        {"点头", "压低声音，语速偏慢"},
        {"（冷笑）", "压低声音，语速偏慢"},
        {"平静地说", "平静地说"},
        {"平静地说；；", "平静地说"},
        {"  逼问，重音在“钱”  ", "  逼问，重音在“钱”  "},
    };
    for (const auto& [before, after] : cases) {
        EXPECT_EQ(repaired({{"line", "好"}, {"delivery", before}})["delivery"], after) << before;
    }
    for (const Json& empty : {Json(), Json("")}) {
        EXPECT_EQ(repaired({{"line", "好"}, {"delivery", empty}})["delivery"], empty);
    }
    EXPECT_FALSE(repaired({{"line", "好"}}).contains("delivery"));

    Json twice = script_with({{"line", "好"}, {"delivery", "指点头着"}});
    dlg::repair_script_style(twice);
    EXPECT_EQ(twice["scenes"][0]["dialogue"][0]["delivery"], "指着");
    dlg::repair_script_style(twice);
    EXPECT_EQ(twice["scenes"][0]["dialogue"][0]["delivery"], "压低声音，语速偏慢");
}

TEST(DialogueRepair, MalformedInputPassesThrough) {
    Json text = "剧本";
    EXPECT_EQ(&dlg::repair_script_style(text), &text);
    EXPECT_EQ(text, "剧本");
    Json odd = {{"scenes", {"场景", {{"dialogue", {"台词", {{"line", "你（转身）"}}}}}}}};
    dlg::repair_script_style(odd);
    EXPECT_EQ(odd, (Json{{"scenes", {"场景", {{"dialogue", {"台词", {{"line", "你"}}}}}}}}));
}

}  // namespace
