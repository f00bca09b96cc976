/*
 * Checks how a script object becomes readable text, a fingerprint, a delivery verdict and part of
 * a loaded list. The first three are static calls on Json values, and the text and messages are
 * compared in full, so one changed space or newline fails. The loading tests build a pipeline and
 * place files in its folder by hand before calling _load_scripts. That call can itself rewrite
 * 03_scripts_index.json, so the order of writing, loading and looking at the index matters within
 * a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::pipeline::Pipeline;
using test_support::good_card;
using test_support::good_script;

// Action and delivery are trimmed, the episode number is padded to three digits, and a line
// without a delivery gets no brackets.
TEST(ScriptText, WorkedExample) {
    Json script{{"title", "雨夜对质"}, {"estimated_seconds", 90}, {"summary", "两人撕破脸。"}};
    script["scenes"] = Json::array({Json{{"scene_id", 1}, {"interior", true}, {"place", "客厅"}, {"time", "夜"},
                                         {"characters", Json::array({"林晚", "周伯"})}, {"action", " 周伯拍桌 "},
                                         {"dialogue", Json::array({Json{{"speaker", "林晚"}, {"line", "你走吧。"}, {"delivery", " 压低 "}},
                                                                   Json{{"speaker", "周伯"}, {"line", "不走。"}}})},
                                         {"transition", "推门而出"}}});
    EXPECT_EQ(Pipeline::_script_to_text(script, 3),
              "第 003 集  雨夜对质\n预计时长：90 秒\n\n【场 1】内 · 客厅 · 夜\n出场人物：林晚、周伯\n动作：周伯拍桌\n"
              "--------------------\n林晚：你走吧。（压低）\n周伯：不走。\n转场：推门而出\n\n本集摘要：两人撕破脸。\n");
}

TEST(ScriptText, EdgeForms) {
    EXPECT_EQ(Pipeline::_script_to_text(Json::array(), 1), "");
    EXPECT_EQ(Pipeline::_script_to_text(Json(), 1), "");
    // An object without fields still gets its heading, while a list or null gives no text at all.
    EXPECT_EQ(Pipeline::_script_to_text(Json::object(), 3), "第 003 集\n");
    EXPECT_EQ(Pipeline::_script_to_text(Json{{"estimated_seconds", 90.5}}, 12), "第 012 集\n预计时长：90.5 秒\n");
    // Zero seconds counts as no estimate and drops the line; 90.5 above keeps its fraction.
    EXPECT_EQ(Pipeline::_script_to_text(Json{{"estimated_seconds", 0}, {"summary", "完"}}, 1), "第 001 集\n\n本集摘要：完\n");
    // A scene_id of 0 prints no number, and entries that are not objects are skipped. A line
    // without a speaker keeps its leading spaces and gets no colon, a blank delivery adds no
    // brackets, and the key "text" is not read, so the last speaker is followed by nothing.
    Json s{{"scenes", Json::array({Json{{"scene_id", 0}, {"place", "书房"}}, "跳过",
                                   Json{{"scene_id", "2"}, {"interior", 1}, {"dialogue", Json::array()}},
                                   Json{{"dialogue", Json::array({Json{{"line", "  只有话"}, {"delivery", "  "}},
                                                                  Json::object(), "跳过", Json{{"speaker", "甲"}, {"text", "不读"}}})},
                                        {"sfx", " 雷声 "}}})}};
    EXPECT_EQ(Pipeline::_script_to_text(s, 1),
              "第 001 集\n\n【场】外 · 书房\n\n【场 2】内 · \n\n【场】外 · \n--------------------\n  只有话\n\n甲：\n"
              "音效：雷声\n");
}

TEST(ScriptFingerprint, ExactCompactSortedForm) {
    // Unsorted keys, a null, a float with no fraction and escaped characters are the places where
    // two ways of writing the same JSON could differ.
    const Json script = Json::parse(R"({"b":[1,2.5,"林"],"a":{"y":5.0,"x":null},"c":"\"\n"})");
    // sha256 of {"a":{"x":null,"y":5.0},"b":[1,2.5,"林"],"c":"\"\n"}
    EXPECT_EQ(app::json::dump_compact(script, true), "{\"a\":{\"x\":null,\"y\":5.0},\"b\":[1,2.5,\"林\"],\"c\":\"\\\"\\n\"}");
    EXPECT_EQ(Pipeline::_script_fingerprint(script), "d61e125f99d9bb585b52c1003da3929dd27cd565687ab70287ed819d7cb935a9");
    const Json reordered = Json::parse(R"({"c":"\"\n","a":{"x":null,"y":5.0},"b":[1,2.5,"林"]})");
    EXPECT_EQ(Pipeline::_script_fingerprint(reordered), Pipeline::_script_fingerprint(script));
    Json changed = script;
    // 5 is written as "5" and not "5.0", so an equal number of another type changes the
    // fingerprint.
    changed["a"]["y"] = 5;
    EXPECT_NE(Pipeline::_script_fingerprint(changed), Pipeline::_script_fingerprint(script));
    test_support::TempDir dir;
    // Saving and reading back must not alter number types or text, or a stored script would no
    // longer match its own fingerprint.
    app::storage::write_json(dir / "s.json", good_script(2));
    EXPECT_EQ(Pipeline::_script_fingerprint(app::storage::read_json(dir / "s.json")), Pipeline::_script_fingerprint(good_script(2)));
}

TEST(ScriptDeliveryGate, NumberingAndMessage) {
    // An empty string means the script passed. Only ValueError is caught, so another exception
    // type fails the test.
    const auto error_of = [](const Json& script, const Json& card, int episode, bool final) {
        try {
            Pipeline::_check_script_delivery(script, card, episode, final);
        } catch (const app::ValueError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const Json card = good_card(5, 9);
    Json s = good_script(5);
    for (const Json& n : {Json(5), Json(5.0), Json("5")}) {
        s["episode"] = n;
        EXPECT_EQ(error_of(s, card, 5, false), "") << n.dump();
    }
    // Text has to be the bare number: a leading space, a leading zero or words around it are
    // refused, while 5, 5.0 and "5" pass.
    for (const Json& n : {Json("第5集"), Json(" 5"), Json("05"), Json(6)}) {
        s["episode"] = n;
        EXPECT_EQ(error_of(s, card, 5, false), "第5集剧本未达到剧情交付要求：剧本集号与集卡不对应") << n.dump();
    }
    EXPECT_EQ(error_of(Json::array(), card, 5, false), "第5集剧本未达到剧情交付要求：剧本不是对象，无法确认爽点落地");
    s = good_script(5);
    // One empty beat gives three complaints, counted from 1. The episode label set next is refused
    // on its own above, yet here only the beats are named.
    s["payoff_beats"] = Json::array({Json::object()});
    s["episode"] = "第5集";
    EXPECT_EQ(error_of(s, card, 5, false),
              "第5集剧本未达到剧情交付要求：payoff_beats[1]缺少setup；payoff_beats[1]缺少twist；payoff_beats[1]缺少payoff");
}

TEST(ScriptLoad, ContiguousPrefixPreferringCheckpoints) {
    auto p = test_support::story_pipeline(test_support::story_config(4));
    const auto dir = p->dir;
    // The two zeros are fixed, so n has to be a single digit.
    const auto put = [&](int n, const Json& v) {
        app::storage::write_json(dir / ("03_scripts/episode_00" + std::to_string(n) + ".json"), v);
    };
    // With nothing saved the result is an empty array, and no index is created.
    EXPECT_EQ(p->_load_scripts(), Json::array());
    EXPECT_FALSE(std::filesystem::exists(dir / "03_scripts_index.json"));

    put(1, good_script(1));
    put(2, good_script(2));
    put(4, good_script(4));
    EXPECT_EQ(p->_load_scripts(), Json::array({good_script(1), good_script(2)}));
    EXPECT_FALSE(std::filesystem::exists(dir / "03_scripts_index.json"));  // a script lies beyond the gap

    put(3, good_script(3));
    // The one-card outline cuts the returned list to episode 1, but the index is still written
    // with all 4 scripts now that the gap is closed.
    EXPECT_EQ(p->_load_scripts(test_support::good_outline(1)), Json::array({good_script(1)}));
    EXPECT_EQ(app::storage::read_json(dir / "03_scripts_index.json").size(), 4u);
}

TEST(ScriptLoad, IndexEntriesAndFileNames) {
    auto p = test_support::story_pipeline(test_support::story_config(4));
    const auto dir = p->dir;
    Json second = good_script(2);
    // Loading accepts this label as episode 2, unlike the delivery check, and returns the entry
    // unchanged.
    second["episode"] = "第2集";
    Json indexed_first = good_script(1);
    indexed_first["title"] = "索引里的第一集";
    app::storage::write_json(dir / "03_scripts_index.json", Json::array({indexed_first, second, "文本", Json{{"episode", 0}}}));
    // A checkpoint without scenes does not replace the index entry; episode_1.json is episode 1 too.
    app::storage::write_json(dir / "03_scripts/episode_1.json", Json{{"episode", 1}, {"title", "坏"}});
    // The content says episode 3, but the file name has no number, so the script is not picked up.
    app::storage::write_json(dir / "03_scripts/episode_x.json", good_script(3));
    app::storage::write_json(dir / "03_scripts/episode_003.json", Json::array());
    const Json loaded = p->_load_scripts();
    EXPECT_EQ(loaded, Json::array({indexed_first, second}));
    EXPECT_EQ(app::storage::read_json(dir / "03_scripts_index.json"), loaded);  // rewritten without the junk
    // This checkpoint has scenes, so it replaces the index entry for episode 2.
    app::storage::write_json(dir / "03_scripts/episode_002.json", good_script(2));
    EXPECT_EQ(p->_load_scripts()[1], good_script(2));
    // A file that cannot be parsed is not skipped like the unusable ones above: the error reaches
    // the caller, so damaged work is not mistaken for a missing episode.
    test_support::write_file(dir / "03_scripts/episode_004.json", "{broken");
    EXPECT_THROW(p->_load_scripts(), app::JsonParseError);
}
