/*
 * Builds matching story data in Chinese, and the settings and pipeline to run it through. The
 * bible, cards and script share one cast, one debt plot and one outcome constant, so a check that
 * compares one against another finds the same names and text. An outline is a row of cards
 * numbered from 1. The builders return a fresh value on each call, so a test may edit its copy
 * without touching another test's data.
 */
#include "tests/support/story_fixtures.h"

#include <string>

#include "app/pipeline/job_registry.h"

using app::Json;

namespace test_support {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this file. The bible, the last card and the final script
// take the text from here, so an edit keeps them equal.
const char* const LOCKED_OUTCOME = "林晚在董事会上公开全部假账，周家父子被当场带走调查";

Json story_bible() {
    return Json{
        {"title", "雨夜欠条"},
        {"characters", Json::array({Json{{"id", "lin"}, {"name", "林晚"}, {"aliases", Json::array({"晚晚"})}},
                                    Json{{"id", "zhou"}, {"name", "周伯"}},
                                    Json{{"id", "shen"}, {"name", "沈砚"}},
                                    Json{{"id", "gu"}, {"name", "顾医生"}}})},
        {"relationships", Json::array({Json{{"from", "林晚"}, {"to", "周伯"}, {"type", "债务"}},
                                       Json{{"from", "顾医生"}, {"to", "沈砚"}, {"type", "旧友"}}})},
        {"series_resolution", Json{{"central_question", "林晚能否洗清父亲背上的假债务"},
                                   {"outcome", LOCKED_OUTCOME},
                                   {"final_state", "林晚接手父亲的工厂，沈砚留在她身边做法务"}}},
    };
}

Json good_card(int episode, int total) {
    // The number goes into the synopsis, premise, causal chain and several other texts so that
    // cards of one outline differ: card 2 speaks of 第2张 where card 3 has 第3张. The title, opening
    // hook, conflict and ending hook are the same on every card.
    const std::string n = std::to_string(episode);
    Json card = Json::object();
    card["episode"] = episode;
    card["title"] = "雨夜撕欠条";
    card["synopsis"] =
        "时间：第" + n + "个暴雨夜十一点，婚礼前一晚。地点：城南旧仓库二楼办公室。人物：林晚、沈砚、债主周伯。"
        "起因：周伯拿着第" + n + "张伪造欠条逼林晚替父还债，否则明早在婚礼现场公开。"
        "经过：林晚假意签字拖延时间，暗中打开手机录音，沈砚带着银行流水赶到仓库当面对质。"
        "结果：伪造欠条被当场识破，周伯反被录音拿住把柄，只能交出原件狼狈离开。";
    card["premise"] = "林晚被第" + n + "张伪造欠条逼债";
    card["opening_hook"] = "周伯把欠条拍在她的婚纱上";
    card["conflict"] = "林晚要保住婚礼，周伯要她当场认债";
    card["causal_chain"] = Json{
        {"trigger", "周伯拿着第" + n + "张伪造欠条上门，婚礼只剩一晚"},
        {"opposition", "林晚要拖到天亮，周伯要她今晚签字"},
        {"leverage", "周伯握有婚礼现场的公开权，拒签就会当众丢脸"},
        {"choice", "林晚假意签字，暗中打开第" + n + "段录音"},
        {"consequence", "周伯的威胁被录下，第" + n + "张欠条失去效力"},
    };
    // Episode 1 is the major payoff whatever the total, so an outline of one card is both the
    // major one and the one that carries the outcome.
    card["payoff_level"] = episode == 1 ? "major" : "minor";
    card["twist_payoff"] = "周伯以为林晚会认债签字，她却当场放出第" + n + "段录音拆穿假欠条";
    card["emotional_payoff"] = "压了一整晚的屈辱当场还回去";
    card["ending_hook"] = "门外响起警笛，来的却是周伯的儿子";
    card["continuity_in"] = Json::array({"林晚手里握着上一集的录音"});
    card["continuity_out"] = Json::array({"林晚拿到第" + n + "张欠条原件"});
    // With a total of 3, cards 1 and 2 get no outcome and card 3 gets the locked one. The key
    // itself is set on every card.
    card["final_outcome"] = episode == total ? LOCKED_OUTCOME : "";
    return card;
}

// The total reaches every card because a card needs it to know whether it is the last. A total of
// zero gives an empty array, not null.
Json good_outline(int total) {
    Json cards = Json::array();
    for (int e = 1; e <= total; ++e) cards.push_back(good_card(e, total));
    return cards;
}

// The story text does not depend on the episode number, which fills just the one field. Speakers
// and places are repeated between scenes, dialogue and asset references, so rename them together.
Json good_script(int episode, bool final) {
    Json line1{{"speaker", "林晚"},
               {"line", "这张欠条上的签名根本不是我父亲的笔迹。"},
               {"delivery", "压低声音，重音落在笔迹，句尾下沉"}};
    Json line2{{"speaker", "周伯"},
               {"line", "你今晚要是不签，明早婚礼上还有谁不知道？"},
               {"delivery", "逼问，重音在婚礼，停顿在明早，语速加快"}};
    Json line3{{"speaker", "沈砚"},
               {"line", "银行流水我带来了，你敢不敢当场对一对？"},
               {"delivery", "大声爆开，重音在流水，句尾上扬"}};
    Json scene1{{"scene_id", 1},
                {"interior", true},
                {"place", "旧仓库办公室"},
                {"time", "夜"},
                {"characters", Json::array({"林晚", "周伯"})},
                {"action", "周伯把欠条拍在桌上，林晚低头看清签名后攥紧手机"},
                {"dialogue", Json::array({line1, line2})},
                {"props", Json::array({"欠条"})},
                {"sfx", "暴雨敲打铁皮屋顶"},
                {"transition", "林晚推门冲向楼道"}};
    Json scene2{{"scene_id", 2},
                {"interior", true},
                {"place", "仓库楼道"},
                {"time", "夜"},
                {"characters", Json::array({"林晚", "沈砚", "周伯"})},
                {"action", "沈砚举着银行流水走上楼梯，把流水摊开在周伯面前"},
                {"dialogue", Json::array({line3})},
                {"props", Json::array({"银行流水"})}};
    Json script = Json::object();
    script["episode"] = episode;
    script["title"] = "雨夜撕欠条";
    script["estimated_seconds"] = 75;
    // The beat points at scene 2 by its id and retells what happens there, the bank records being
    // laid before 周伯. Renumbering or rewriting that scene means changing this entry and the final
    // resolution too.
    script["payoff_beats"] = Json::array({Json{{"scene_id", 2},
                                               {"setup", "林晚假意签字拖延时间"},
                                               {"twist", "沈砚带着银行流水赶到"},
                                               {"payoff", "周伯的假欠条被流水当场拆穿"}}});
    script["scenes"] = Json::array({scene1, scene2});
    script["summary"] = "林晚在暴雨夜识破假欠条。";
    script["continuity_out"] = Json{{"林晚", "拿到欠条原件"}};
    script["asset_refs"] = Json::array({"林晚", "周伯", "沈砚", "旧仓库办公室", "欠条"});
    // A script that is not final lacks this key altogether, while a card has its outcome key in
    // every episode.
    if (final) script["final_resolution"] = Json{{"scene_id", 2}, {"outcome", LOCKED_OUTCOME}};
    return script;
}

// The decoder needs a place to report a position, but that value is dropped here: callers get the
// decoded JSON and do not learn what text followed it.
Json leading_json(const std::string& text) {
    std::size_t end = 0;
    return app::json::raw_decode(text, 0, end);
}

// The title equals the one in the bible, and 75 seconds equals the script's estimated length, so
// these settings and those fixtures can be used together.
app::models::ProjectConfig story_config(int episodes) {
    app::models::ProjectConfig cfg;
    cfg.title = "雨夜欠条";
    cfg.source_text = "原文里周伯借给林父30万元，利息另算。";
    cfg.episode_count = episodes;
    cfg.episode_seconds = 75;
    cfg.api.api_key = "sk-test";
    return cfg;
}

std::unique_ptr<app::pipeline::Pipeline> story_pipeline(app::models::ProjectConfig cfg, const std::string& folder) {
    std::optional<std::filesystem::path> resume;
    // An empty name has to leave the optional unset. Assigning it would make an optional that
    // holds an empty path, which is not the same as having no folder to resume.
    if (!folder.empty()) resume = folder;
    return std::make_unique<app::pipeline::Pipeline>(std::move(cfg), app::pipeline::REGISTRY().create(), resume);
}

}  // namespace test_support
