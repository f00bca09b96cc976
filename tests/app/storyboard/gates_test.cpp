/*
 * Tests the storyboard gates by calling them directly on small hand-built scripts and boards. The
 * coverage repair adds or drops payoff references on shots, the coverage audit reports issues and
 * warnings, the style repair fills empty descriptive fields, and the validation gate throws on the
 * first clip that fails. The repairs and the validation write into the board they are given, so
 * several tests call them again on the same board or compare it with an earlier copy. Payoff beats
 * are referred to by their position in the script, counted from 1.
 */
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/storyboard/storyboard_gates.h"

namespace gates = app::storyboard_gates;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// Ids are Json rather than strings so that tests can mix numbers, padded strings and plain
// strings.
Json scenes(std::initializer_list<Json> ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back({{"scene_id", id}});
    return out;
}

Json beat(Json scene, const std::string& twist = "", const std::string& payoff = "") {
    Json out = {{"twist", twist}, {"payoff", payoff}};
    // A null scene leaves the key out altogether, which is how the tests build a beat that belongs
    // to no scene.
    if (!scene.is_null()) out["scene_id"] = scene;
    return out;
}

// Null refs omit payoff_refs. A shot that must carry an explicit null has to be written out by
// hand, as the audit test does.
Json gate_shot(Json scene, const std::string& action, Json refs = Json()) {
    Json out = {{"action", action}};
    if (!scene.is_null()) out["scene_id"] = scene;
    if (!refs.is_null()) out["payoff_refs"] = refs;
    return out;
}

// Builds a single clip. The coverage_version key switches coverage handling on; tests of older
// boards erase it.
Json board_of(Json shots, Json purpose = "") {
    return {{"coverage_version", 1}, {"clips", Json::array({{{"dramatic_purpose", purpose}, {"shots", shots}}})}};
}

// Reads the first clip only. A shot without payoff_refs shows up as null, so expected lists can
// tell an untouched shot from one with an empty array.
Json refs_of(const Json& board) {
    Json out = Json::array();
    for (const auto& s : board["clips"][0]["shots"]) out.push_back(s.value("payoff_refs", Json()));
    return out;
}

TEST(PayoffCoverage, FragmentsKeepOnlyIdeographPairs) {
    // Other characters are dropped before pairing, so 划启 spans the comma, while A and ! contribute
    // nothing.
    EXPECT_EQ(gates::_fragments("A计划，启动!"), (std::set<std::string>{"计划", "划启", "启动"}));
    // One ideograph cannot form a pair, and null or a number gives an empty set instead of an
    // error.
    EXPECT_TRUE(gates::_fragments("计").empty());
    EXPECT_TRUE(gates::_fragments(Json()).empty());
    EXPECT_EQ(gates::_fragments(12), std::set<std::string>{});
}

TEST(PayoffCoverage, BeatLandsOnTheLastVisibleShotOfItsScene) {
    const Json script = {{"scenes", scenes({"S1", "S2"})}, {"payoff_beats", Json::array({beat("S2")})}};
    Json board = board_of(Json::array({gate_shot("S2", "甲"), gate_shot("S2", "乙"), gate_shot("S2", "  ", Json::array({1})), gate_shot("S1", "丙")}));
    // The third shot already cites beat 1, but its action is blank, so the citation does not
    // count. The reference goes to the second shot, the last one in S2 with an action, and the
    // blank shot keeps its own.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, board), 1);
    EXPECT_EQ(refs_of(board), Json::array({nullptr, Json::array({1}), Json::array({1}), nullptr}));
    // A second run finds the beat covered and adds nothing.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, board), 0);

    Json legacy = board_of(Json::array({gate_shot("S2", "甲")}));
    // Without the coverage_version key the board is left alone, even when plan_format is 2.
    legacy.erase("coverage_version");
    legacy["plan_format"] = 2;
    const Json before = legacy;
    EXPECT_EQ(gates::repair_storyboard_coverage(script, legacy), 0);
    EXPECT_EQ(legacy, before);
    Json null_version = board_of(Json::array({gate_shot("S2", "甲", "text")}));
    // The key's presence matters, not its value: null still enables the repair. The payoff_refs
    // text is not a list, so it is replaced by a new one.
    null_version["coverage_version"] = nullptr;
    EXPECT_EQ(gates::repair_storyboard_coverage(script, null_version), 1);
    EXPECT_EQ(refs_of(null_version), Json::array({Json::array({1})}));

    // Scripts with no usable beat list must give a count of 0, whatever the shots say.
    for (const Json& bad : {Json::array(), Json({{"payoff_beats", Json::array()}}), Json({{"payoff_beats", "x"}}), Json({{"scenes", scenes({"S1"})}})}) {
        Json b = board_of(Json::array({gate_shot("S1", "甲")}));
        EXPECT_EQ(gates::repair_storyboard_coverage(bad, b), 0);
    }
    // A beat without a scene id matches shots without one.
    Json anonymous = board_of(Json::array({gate_shot(Json(), "甲"), gate_shot("S1", "乙"), gate_shot(Json(), "丙")}));
    EXPECT_EQ(gates::repair_storyboard_coverage({{"scenes", scenes({"S1"})}, {"payoff_beats", Json::array({beat(Json())})}}, anonymous), 1);
    EXPECT_EQ(refs_of(anonymous)[2], Json::array({1}));
}

TEST(PayoffCoverage, NonReferencesCoverNothingAndStay) {
    const Json script = {{"scenes", scenes({"S1"})}, {"payoff_beats", Json::array({beat("S1"), beat("S1")})}};
    Json board = board_of(Json::array({gate_shot("S1", "甲", Json::array({true, 2.0, "2", 0, 99}))}));
    board["plan_format"] = 2;
    // The entries that name no beat do not trigger removal either, although plan_format is 2.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, board), 0);  // true and 2.0 already hold 1 and 2 here
    EXPECT_EQ(refs_of(board)[0], Json::array({true, 2.0, "2", 0, 99}));
    Json fresh = board_of(Json::array({gate_shot("S1", "甲", Json::array({1.0}))}));
    // 1.0 counts as beat 1, so only beat 2 is appended, as an integer. The audit is stricter and
    // reports 1.0 as a mismatch.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, fresh), 1);
    EXPECT_EQ(refs_of(fresh)[0], Json::array({1.0, 2}));
}

TEST(PayoffCoverage, LaterScenesAreSearchedOnlyWithoutOwnSceneAction) {
    const Json script = {{"scenes", scenes({"S1", "S2", "S3"})},
                         {"payoff_beats", Json::array({beat("S2", "真相大白", "主角夺回公司")})}};
    // Earlier scenes are never searched; one shared fragment is not enough.
    Json board = board_of(Json::array({gate_shot("S1", "主角回到公司"), gate_shot("S2", " "), gate_shot("S3", "他回到公司"), gate_shot("S3", "主角回到公司")}));
    // The S2 shot has no visible action, so S3 is searched by shared pairs. 他回到公司 shares just 公司
    // with the beat, while 主角回到公司 shares 主角 and 公司 and gets the reference. The same text in S1 is
    // ignored because S1 comes before S2.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, board), 1);
    EXPECT_EQ(refs_of(board), Json::array({nullptr, nullptr, nullptr, Json::array({1})}));

    // The clip's purpose joins the action's text.
    Json purpose = board_of(Json::array({gate_shot("S3", "他回")}), "到公司主角");
    // The action 他回 shares no pair with the beat; 公司 and 主角 both come from the purpose.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, purpose), 1);

    // Cited in a later scene while the own scene shows action: nothing added.
    Json deferred = board_of(Json::array({gate_shot("S2", "甲"), gate_shot("S3", "乙", Json::array({1}))}));
    EXPECT_EQ(gates::repair_storyboard_coverage(script, deferred), 0);
    EXPECT_EQ(refs_of(deferred)[0], nullptr);
    // Without own-scene action the search finds the citing shot: nothing counted.
    Json self = board_of(Json::array({gate_shot("S3", "主角回到公司", Json::array({1}))}));
    EXPECT_EQ(gates::repair_storyboard_coverage(script, self), 0);

    // Identical Latin text yields no ideograph pairs, so there is nothing to match on.
    const Json latin = {{"scenes", scenes({"S1", "S2"})}, {"payoff_beats", Json::array({beat("S1", "twist", "payoff")})}};
    Json none = board_of(Json::array({gate_shot("S2", "twist payoff")}));
    EXPECT_EQ(gates::repair_storyboard_coverage(latin, none), 0);
    // S9 is not in the scene list, so no scene counts as later than it, and even a strong text
    // match adds nothing.
    const Json unlisted = {{"scenes", scenes({"S1", "S2"})}, {"payoff_beats", Json::array({beat("S9", "真相大白", "主角夺回公司")})}};
    Json stray = board_of(Json::array({gate_shot("S2", "主角夺回公司")}));
    EXPECT_EQ(gates::repair_storyboard_coverage(unlisted, stray), 0);
}

TEST(PayoffCoverage, PrematureCitationsGoOnlyOnPlanFormatTwo) {
    const Json script = {{"scenes", scenes({"S1", "S2", "S3"})}, {"payoff_beats", Json::array({beat("S1"), beat("S3")})}};
    const Json shots = Json::array({gate_shot("S1", "甲", Json::array({2, 1})), gate_shot("S3", "乙", Json::array({2}))});
    Json board = board_of(shots);
    board["plan_format"] = 2;
    // Beat 2 belongs to S3, so its citation in S1 is dropped. The result is still 0 because it
    // counts added references, not removed ones.
    EXPECT_EQ(gates::repair_storyboard_coverage(script, board), 0);
    EXPECT_EQ(refs_of(board), Json::array({Json::array({1}), Json::array({2})}));
    Json kept = board_of(shots);
    // The string "2" does not enable removal; the number is required.
    kept["plan_format"] = "2";
    EXPECT_EQ(gates::repair_storyboard_coverage(script, kept), 0);
    EXPECT_EQ(refs_of(kept)[0], Json::array({2, 1}));

    // The citation stays while the own scene lacks it; the next call removes it.
    Json later = board_of(Json::array({gate_shot("S1", "甲", Json::array({2, 1})), gate_shot("S3", "乙")}));
    later["plan_format"] = 2;
    EXPECT_EQ(gates::repair_storyboard_coverage(script, later), 1);
    EXPECT_EQ(refs_of(later), Json::array({Json::array({2, 1}), Json::array({2})}));
    EXPECT_EQ(gates::repair_storyboard_coverage(script, later), 0);
    EXPECT_EQ(refs_of(later)[0], Json::array({1}));
}

// ---- coverage audit -----------------------------------------------------------------

Json audit_script() {
    // Holds deliberate irregularities: 你好 is spoken by A in S1 and by C in S2 with different
    // spacing and punctuation, one dialogue row is a number, and S3 has no dialogue. The
    // non-object beat "x" still takes up position 3, so the S4 beat is number 4.
    return {{"scenes", Json::array({
                           {{"scene_id", "S1"}, {"dialogue", Json::array({{{"speaker", "A"}, {"line", "你好！"}}, {{"speaker", "A"}, {"line", "Go"}}})}},
                           {{"scene_id", "S2"}, {"dialogue", Json::array({{{"speaker", "C"}, {"line", "你 好"}}, 5})}},
                           {{"scene_id", "S3"}},
                           {{"scene_id", "S4"}, {"dialogue", Json::array({{{"speaker", "D"}, {"line", "晚安"}}})}},
                       })},
            {"payoff_beats", Json::array({beat("S1", "", "拿回钥匙"), beat("S2 ", "", "认出凶手"), "x", beat("S4", "", "")})}};
}

Json audited(Json clips) { return {{"coverage_version", 1}, {"clips", std::move(clips)}}; }

TEST(CoverageAudit, LegacyAndUnusableScripts) {
    // The missing version is settled before the script is looked at, so a null script is no error
    // here.
    EXPECT_EQ(gates::audit_storyboard_coverage(Json(), Json::object()),
              Json({{"status", "legacy"}, {"issues", Json::array()}, {"warnings", Json::array()}}));
    const Json one = Json({{"status", "checked"}, {"issues", {"剧本缺少唯一场次编号，无法核对分镜"}}, {"warnings", Json::array()}});
    // None of these gives a usable set of unique ids; S1 and " S1 " collide once trimmed. The
    // audit then stops at this one issue and does not mention the empty clip list.
    for (const Json& script : {Json("x"), Json::object(), Json({{"scenes", Json::array({{{"place", "a"}}})}}),
                               Json({{"scenes", scenes({"S1", " S1 "})}}), Json({{"scenes", Json::array({{{"scene_id", "S1"}}, 3})}})})
        EXPECT_EQ(gates::audit_storyboard_coverage(script, audited(Json::array())), one) << script.dump();
    Json null_version = audited(Json::array());
    null_version["coverage_version"] = nullptr;
    EXPECT_EQ(gates::audit_storyboard_coverage(Json("x"), null_version), one);
}

TEST(CoverageAudit, EmptyBoardReportsEveryBeatAndScene) {
    const Json result = gates::audit_storyboard_coverage(audit_script(), audited(Json::array()));
    // The beat's scene id is printed as written, hence the double space after S2, and an empty
    // payoff leaves nothing after the colon. Position 3 is skipped because that beat is not an
    // object.
    EXPECT_EQ(result["issues"], Json({"分镜没有片段", "场S1 的关键兑现 #1 缺少对应镜头：拿回钥匙",
                                      "场S2  的关键兑现 #2 缺少对应镜头：认出凶手", "场S4 的关键兑现 #4 缺少对应镜头："}));
    EXPECT_EQ(result["warnings"], Json({"场S1 无镜头引用，核对是否为有意省略", "场S2 无镜头引用，核对是否为有意省略",
                                        "场S3 无镜头引用，核对是否为有意省略", "场S4 无镜头引用，核对是否为有意省略"}));
}

TEST(CoverageAudit, ShotLinksReferencesAndOrder) {
    const Json board = audited(Json::array({
        {{"clip_id", "E01_C01"},
         {"shots", Json::array({gate_shot("S1", "拿起钥匙", Json::array({1})), gate_shot(Json(), "x"), gate_shot("S4", "走", Json::array({2})),
                                gate_shot("S2", " ", Json::array({2})), 7, {{"scene_id", "S3"}, {"action", "看"}, {"payoff_refs", nullptr}},
                                gate_shot("S3", "看", Json::array({0, 9, "1", true, 1.0, 3, 4})), gate_shot("S2", "抓住他", Json::array({1}))})}},
        {{"shots", Json::array()}},
        "clip",
        {{"clip_id", "E01_C04"}, {"shots", Json::array({gate_shot(" S1", "走", Json::array({}))})}},
    }));
    // Scene order is compared with the last valid scene and carries across clips: the shot in
    // E01_C04 is checked against shot 8 of E01_C01, past the empty and malformed clips between
    // them. Its padded id " S1" matches S1.
    const Json result = gates::audit_storyboard_coverage(audit_script(), board);
    EXPECT_EQ(result["status"], "checked");
    // Shot 7 sits in S3. References 0 and 9 are out of range, "1", true and 1.0 are not integers,
    // 3 points at the malformed beat, and 4 belongs to the later scene S4. Beat 4 has no other
    // citation, so it is also reported as uncovered. Shot 8 may cite beat 1, because S2 comes
    // after S1.
    EXPECT_EQ(result["issues"], Json({
                                    "E01_C01 镜2 引用了无效场次 （空）",
                                    "E01_C01 镜4 的兑现引用 2 所在镜头缺少可见动作",
                                    "E01_C01 镜5 格式错误",
                                    "E01_C01 镜6 场S3 的兑现引用格式错误",
                                    "E01_C01 镜7 场S3 的兑现引用 0 与剧本不符",
                                    "E01_C01 镜7 场S3 的兑现引用 9 与剧本不符",
                                    "E01_C01 镜7 场S3 的兑现引用 1 与剧本不符",
                                    "E01_C01 镜7 场S3 的兑现引用 True 与剧本不符",
                                    "E01_C01 镜7 场S3 的兑现引用 1.0 与剧本不符",
                                    "E01_C01 镜7 场S3 的兑现引用 3 与剧本不符",
                                    "E01_C01 镜7 场S3 的兑现引用 4 与剧本不符",
                                    "2 缺少镜头",
                                    "片段3 格式错误",
                                    "场S4 的关键兑现 #4 缺少对应镜头：",
                                }));
    // Beat 2 is decided in S2 and carried out in S4; its own scene has a shot, so it counts.
    EXPECT_EQ(result["warnings"], Json({"E01_C01 镜4 从场S4切回场S2，核对叙事顺序", "E01_C01 镜8 从场S3切回场S2，核对叙事顺序",
                                        "E01_C04 镜1 从场S2切回场S1，核对叙事顺序"}));
}

TEST(CoverageAudit, DeferredBeatsAndSceneWarningsSort) {
    // Order follows the list, not the numeric value, so scene 10 comes first. The numeric id 2
    // matches the shot's " 2 ".
    const Json script = {{"scenes", scenes({"10", 2, "3"})}, {"payoff_beats", Json::array({beat(2, "", "定下计划"), beat("10", "", "开局")})}};
    // Beat 1 (scene 2) is cited from scene 3 with action; scene 2 has a shot without action.
    const Json covered = audited(Json::array({{{"clip_id", "C"}, {"shots", Json::array({gate_shot(" 2 ", ""), gate_shot("3", "执行计划", Json::array({1}))})}}}));
    const Json result = gates::audit_storyboard_coverage(script, covered);
    // Beat 1 counts as covered: its own scene has a shot, though without action, and a later scene
    // with action cites it.
    EXPECT_EQ(result["issues"], Json({"场10 的关键兑现 #2 缺少对应镜头：开局"}));
    EXPECT_EQ(result["warnings"], Json({"场10 无镜头引用，核对是否为有意省略"}));
    // Without any shot of scene 2 the deferred citation covers nothing.
    const Json alone = audited(Json::array({{{"clip_id", "C"}, {"shots", Json::array({gate_shot("3", "执行计划", Json::array({1})), gate_shot("10", "开局", Json::array({2}))})}}}));
    const Json r2 = gates::audit_storyboard_coverage(script, alone);
    EXPECT_EQ(r2["issues"], Json({"场2 的关键兑现 #1 缺少对应镜头：定下计划"}));
    // Going from 3 to 10 is a step back because 10 is listed first. Order warnings precede those
    // about scenes without shots.
    EXPECT_EQ(r2["warnings"], Json({"C 镜2 从场3切回场10，核对叙事顺序", "场2 无镜头引用，核对是否为有意省略"}));
}

TEST(CoverageAudit, LinesMustKeepTheScriptSpeaker) {
    // Speakers are pooled over the clip's scenes, so 你好 may come from A or C. Spaces and
    // punctuation are ignored in matching, which lets A's 你_好。 pass. 晚安 belongs to S4, which has
    // no shot here, so B saying it raises no issue. The scenes are listed as S1、S2 although the
    // shots run the other way.
    Json board = audited(Json::array({{{"clip_id", "E01_C02"},
                                       {"shots", Json::array({gate_shot("S2", "看"), gate_shot("S1", "看")})},
                                       {"dialogue", Json::array({{{"speaker", " B "}, {"line", "你好"}}, {{"speaker", "A"}, {"line", "你_好。"}},
                                                                 {{"line", "你好"}}, {{"speaker", "A"}, {"line", "go"}},
                                                                 {{"speaker", "B"}, {"line", "晚安"}}, "row"})}}}));
    const Json result = gates::audit_storyboard_coverage(audit_script(), board);
    // A missing speaker is reported like a wrong one, with nothing between 由 and 说.
    EXPECT_EQ(result["issues"], Json({"E01_C02 场S1、S2：「你好」由B说，剧本为A、C", "E01_C02 场S1、S2：「你好」由说，剧本为A、C",
                                      "场S1 的关键兑现 #1 缺少对应镜头：拿回钥匙", "场S2  的关键兑现 #2 缺少对应镜头：认出凶手",
                                      "场S4 的关键兑现 #4 缺少对应镜头："}));
}

// ---- style repair ------------------------------------------------------------------------

TEST(StyleRepair, FillsOnlyEmptyDescriptiveFields) {
    // The anchor holds a space and a full-width space, which count as empty.
    Json single = {{"clips", Json::array({{{"spatial_anchor", " \u3000"}, {"shots", Json::array({Json::object(), "x"})}}})}};
    Json& same = gates::repair_storyboard_style(single, 2);
    // The repair works in place and returns the board it was given.
    EXPECT_EQ(&same, &single);
    const Json& clip = single["clips"][0];
    // Without a scene name the label is built from the episode number and the clip's position,
    // here 2 and 1.
    EXPECT_EQ(clip["spatial_anchor"], "第2集场景1内的人物站位与物件方位");
    EXPECT_EQ(clip["video_prompt"], "第2集场景1：人物按因果推进当前动作");
    EXPECT_EQ(clip["continuity_in"], "本集开端");
    EXPECT_EQ(clip["continuity_out"], "第2集场景1的动作结果，可衔接本集收束");
    EXPECT_EQ(clip["shots"][0]["action"], "第2集场景1中人物围绕“第2集场景1”完成可见动作");
    EXPECT_EQ(clip["shots"][0]["composition"], "人物居中，主体清晰，保留关键道具与视线方向");
    // The generated label is used in the texts but not stored as the clip's scene.
    EXPECT_FALSE(clip.contains("scene"));
    EXPECT_EQ(clip["shots"][1], "x");

    Json three = {{"clips", Json::array({{{"scene", "门口"}, {"shots", Json::array()}},
                                         {{"scene", "客厅"}, {"dramatic_purpose", "争吵"}, {"shots", Json::array({Json::object()})}},
                                         {{"scene", "走廊"}, {"dramatic_purpose", "  "}, {"continuity_in", 5}},
                                         {{"scene", ""}},
                                         7,
                                         {{"scene", "卧室"}}})}};
    gates::repair_storyboard_style(three, 1);
    const Json& c = three["clips"];
    // The closing text names the next clip's scene, so clips have to be read together with their
    // neighbours.
    EXPECT_EQ(c[0]["continuity_out"], "门口的动作结果，可衔接客厅");
    EXPECT_EQ(c[1]["video_prompt"], "客厅：争吵");
    // The opening text repeats the previous clip's closing text, which keeps both sides of the cut
    // identical.
    EXPECT_EQ(c[1]["continuity_in"], c[0]["continuity_out"]);
    EXPECT_EQ(c[1]["continuity_out"], "客厅的动作结果，可衔接走廊");
    EXPECT_EQ(c[1]["shots"][0]["action"], "客厅中人物围绕“争吵”完成可见动作");
    // A purpose of two spaces is used as it stands; the default wording appears when the purpose
    // is missing.
    EXPECT_EQ(c[2]["video_prompt"], "走廊：  ");
    // A value that is not a string is not treated as empty, so 5 stays.
    EXPECT_EQ(c[2]["continuity_in"], 5);
    // The next clip exists but has an empty scene, so a neutral phrase replaces the name.
    EXPECT_EQ(c[2]["continuity_out"], "走廊的动作结果，可衔接下一段");
    EXPECT_EQ(c[3]["spatial_anchor"], "第1集场景4内的人物站位与物件方位");
    // The neighbour is the number 7, not a clip, so this one closes like the last of the episode.
    // For the same reason the clip after it opens like the first.
    EXPECT_EQ(c[3]["continuity_out"], "第1集场景4的动作结果，可衔接本集收束");
    EXPECT_EQ(c[5]["continuity_in"], "本集开端");

    const Json once = three;
    // The second pass must change nothing, since every gap was filled by the first.
    gates::repair_storyboard_style(three, 1);
    EXPECT_EQ(three, once);
    // Each board is taken by value because list elements are const and the repair needs a writable
    // reference.
    for (Json odd : {Json(), Json::array(), Json("text"), Json({{"clips", "x"}}), Json({{"clips", Json::array()}})}) {
        const Json before = odd;
        EXPECT_EQ(&gates::repair_storyboard_style(odd), &odd);
        EXPECT_EQ(odd, before);
    }
}

// ---- validation gate ----------------------------------------------------------------------

Json valid_clip(std::vector<double> shots, Json duration = 15) {
    // Every field starts out acceptable, so a test can break a single one and know which message
    // to expect.
    Json clip = {{"spatial_anchor", "客厅"}, {"continuity_in", "开"}, {"continuity_out", "合"}, {"video_prompt", "p"},
                 {"shots", Json::array()}, {"dialogue", Json::array()}};
    // Passing null omits the clip's duration, which the gate accepts.
    if (!duration.is_null()) clip["duration_seconds"] = duration;
    for (double s : shots) clip["shots"].push_back({{"action", "看"}, {"composition", "中景"}, {"duration_seconds", s}});
    return clip;
}

// Returns the gate's message, or an empty string when the board passes. The board is a copy, so
// what the gate writes is lost to the caller. Another exception type is not caught and fails the
// test.
std::string failure(Json board, long long clip_count, Json clip_seconds, Json script = Json(), Json range = Json()) {
    try {
        gates::validate_storyboard(board, 1, clip_count, clip_seconds, 3.2, 20, script, range);
    } catch (const app::ValueError& e) {
        return e.what();
    }
    return "";
}

TEST(ValidationGate, CountsFieldsAndDurations) {
    const auto board = [](std::vector<Json> clips) { return Json({{"clips", clips}}); };
    Json no_anchor = valid_clip({15});
    no_anchor["spatial_anchor"] = "";
    // Two fields are broken at once, and the expected message names the anchor alone because the
    // gate stops at its first finding.
    no_anchor["video_prompt"] = nullptr;
    Json blank_in = valid_clip({15});
    blank_in["continuity_in"] = "  ";
    Json second_shot = valid_clip({5, 10});
    second_shot["shots"][1].erase("composition");
    Json no_shots = valid_clip({});
    // Each row gives board, clip count, clip seconds, count range and message. A range replaces
    // the exact count: three clips against 4-9 fail on the range although the count is 0. Shot
    // totals may be off by half a second: 10 + 5.5 against 15 passes, 10 + 5.6 does not. A clip of
    // 15.5 seconds also passes. The lower bound is 12 for 15-second clips but 10 for 10-second
    // ones.
    const std::vector<std::tuple<Json, long long, Json, Json, std::string>> cases = {
        {Json::array(), 6, 15, Json(), "第1集片段数错误：期望6，得到0"},
        {Json::array(), 6, 15, Json::array({4, 8}), "第1集片段数错误：需在4-8段之间，得到0段"},
        {board({valid_clip({15}), valid_clip({15}), valid_clip({15})}), 0, 15, Json::array({4, 9}), "第1集片段数错误：需在4-9段之间，得到3段"},
        {board({valid_clip({15})}), 1, 15, Json::array({1}), "第1集片段数范围无效：需为两个整数"},
        {board({5}), 1, 15, Json(), "第1集片段1格式错误"},
        {board({no_anchor}), 1, 15, Json(), "第1集片段1缺少spatial_anchor"},
        {board({blank_in}), 1, 15, Json(), "第1集片段1缺少continuity_in"},
        {board({no_shots}), 1, 15, Json(), "第1集片段1至少需要一个有效镜头"},
        {board({second_shot}), 1, 15, Json(), "第1集片段1镜头2缺少动作或构图"},
        {board({valid_clip({15}), valid_clip({15}, 20), no_shots}), 3, 15, Json(), "第1集片段2片段时长20秒不在12-15秒范围内"},
        {board({valid_clip({10, 5.5})}), 1, 15, Json(), ""},
        {board({valid_clip({10, 5.6})}), 1, 15, Json(), "第1集片段1镜头时长总和不等于片段时长"},
        {board({valid_clip({15}, Json())}), 1, 15, Json(), ""},
        {board({valid_clip({15.5}, 15.5)}), 1, 15, Json(), ""},
        {board({valid_clip({10}, 10)}), 1, 10, Json(), ""},
        {board({valid_clip({9}, 9)}), 1, 10, Json(), "第1集片段1片段时长9秒不在10-15秒范围内"},
        {board({valid_clip({15}, "abc")}), 1, 15, Json(), "第1集片段1时长不是数字：'abc'"},
        {Json({{"clips", Json::array()}}), 0, 15, Json(), ""},
    };
    for (const auto& [b, count, seconds, range, message] : cases)
        EXPECT_EQ(failure(b, count, seconds, Json(), range), message) << b.dump();
}

TEST(ValidationGate, StrictPathTimesDialogueAndWritesTheTotal) {
    const Json script = {{"scenes", Json::array({{{"scene_id", "S1"}, {"place", "客厅"},
                                                   {"dialogue", Json::array({{{"speaker", "甲"}, {"line", "你终于回来了"}}})}}})}};
    Json clip = valid_clip({8, 7});
    // The strict path ties each line to a shot, so the shots need a scene and a cast that match
    // the line.
    for (auto& s : clip["shots"]) {
        s["scene_id"] = "S1";
        s["characters"] = {"甲"};
    }
    clip["characters"] = {"甲"};
    clip["dialogue"] = Json::array({{{"source_line_id", "D0001"}, {"scene_id", "S1"}, {"speaker", "甲"}, {"line", "你终于回来了"},
                                     {"delivery", ""}, {"shot_no", 1}}});
    Json board = {{"shot_contract_version", 1}, {"clips", Json::array({clip})}};
    // Passing the script selects the strict path, which writes line times and the board total into
    // the board itself.
    gates::validate_storyboard(board, 1, 1, 15, 3.2, 20, script);
    const Json& line = board["clips"][0]["dialogue"][0];
    EXPECT_TRUE(line.contains("start_second"));
    EXPECT_TRUE(line.contains("end_second"));
    // With one clip, the board total equals that clip's duration.
    EXPECT_EQ(board["duration_seconds"], board["clips"][0]["duration_seconds"]);

    // Without a script the same board is placed leniently and keeps no total.
    Json lenient = {{"shot_contract_version", 1}, {"clips", Json::array({clip})}};
    gates::validate_storyboard(lenient, 1, 1, 15);
    EXPECT_FALSE(lenient.contains("duration_seconds"));
    EXPECT_TRUE(lenient["clips"][0]["dialogue"][0].contains("start_second"));

    // A line the strict planner cannot stage fails with the clip's prefix.
    Json wrong = board;
    // The script gives this line to 甲, so naming 乙 breaks the match.
    wrong["clips"][0]["dialogue"][0]["speaker"] = "乙";
    const std::string message = failure(wrong, 1, 15, script);
    // rfind with position 0 is a starts-with test. The next check requires some text after the
    // prefix, without fixing the planner's wording.
    EXPECT_EQ(message.rfind("第1集片段1", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("第1集片段1").size());

    Json empty = {{"clips", Json::array()}};
    // No clips is valid when none are expected, and the total is still written, as 0.
    gates::validate_storyboard(empty, 1, 0, 15, 3.2, 20, script);
    EXPECT_EQ(empty["duration_seconds"], 0);
}

}  // namespace

namespace {

TEST(ValidationGate, PlacementPathsAndTheFirstThreeIssues) {
    Json clip = valid_clip({15});
    for (int i = 0; i < 4; ++i) clip["dialogue"].push_back({{"line", "好"}});
    // Placement may write into the clip, so it runs on a copy and the gate later sees the
    // untouched original.
    Json copy = clip;
    const Strings issues = app::dialogue::place_clip_dialogue(copy, 3.2, 20, 15, true);
    // A fourth issue must exist, otherwise the next check could not show that the gate cuts the
    // list to three. ASSERT also protects the indexing below.
    ASSERT_GE(issues.size(), 4u);
    EXPECT_EQ(failure({{"clips", {clip}}}, 1, 15), "第1集片段1" + issues[0] + "；" + issues[1] + "；" + issues[2]);

    // Line-style findings run only for boards off the current contract.
    Json wordy = valid_clip({15});
    wordy["dialogue"].push_back({{"speaker", "甲"}, {"line", "我把话说在前面你今天要是敢把这份合同拿走我就报警让所有人都知道"}});
    const std::string older = failure({{"clips", {wordy}}}, 1, 15);
    EXPECT_EQ(older.rfind("第1集片段1", 0), 0u);
    EXPECT_GT(older.size(), std::string("第1集片段1").size());
    // The same wordy clip passes once the board declares contract version 1.
    EXPECT_EQ(failure({{"shot_contract_version", 1}, {"clips", {wordy}}}, 1, 15), "");
}

}  // namespace
