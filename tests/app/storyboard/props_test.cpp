/*
 * Checks how a storyboard keeps track of who holds each prop and where it is. Cues written per
 * shot are compiled into rows with a start and an end position, shots that lack a registered prop
 * get a hidden row from the nearest known position, rows are worded as directions, and an audit
 * reports gaps and contradictions. Compiling and carrying change the board passed in, so tests
 * read the result from that board; the wording and the audit return strings. Apart from the
 * compile tests, rows are built by hand, so each step is tested without relying on the one before
 * it.
 */
#include <gtest/gtest.h>

#include "app/storyboard/storyboard_checks.h"

namespace sc = app::storyboard_checks;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// The holder is Json so that it can be null, which means nobody holds the prop. That is a valid
// position, unlike a missing holder key or a blank name.
Json pos(Json holder, const std::string& location) { return {{"holder", holder}, {"location", location}}; }

// A null argument leaves the key out altogether. A cue without initial relies on the position
// known so far, and one without move_to leaves the prop where it is.
Json cue(const std::string& prop, Json initial, Json move_to, const std::string& action) {
    Json out = {{"prop", prop}, {"action", action}};
    if (!initial.is_null()) out["initial"] = initial;
    if (!move_to.is_null()) out["move_to"] = move_to;
    return out;
}

// The shot's action is fixed as 看, so text added by the compiler stands out behind it.
Json cue_shot(Json cues, Json characters = {"甲"}) {
    return {{"scene_id", "S1"}, {"characters", characters}, {"action", "看"}, {"transition", "切"}, {"prop_cues", cues}};
}

const Json& props_library() {
    // Empty lists are spelled Json::array() because bare braces would not produce an array. The
    // aliases matter twice: 牛皮信封 must be recorded as 信封, and 箱子 used as a holder must be
    // recognised as the prop 木箱.
    static const Json assets = {
        {"characters", Json::array()},
        {"locations", Json::array({{{"id", "L1"}, {"name", "书房"}, {"aliases", Json::array()}}})},
        {"props", Json::array({{{"id", "P1"}, {"name", "木箱"}, {"aliases", {"箱子"}}},
                               {{"id", "P2"}, {"name", "信封"}, {"aliases", {"牛皮信封"}}}})},
    };
    return assets;
}

const Json& prop_script() {
    static const Json script = {
        {"scenes", Json::array({{{"scene_id", "S1"}, {"place", "客厅"}, {"characters", {"甲", "乙"}}}})}};
    return script;
}

TEST(PropCues, RowsCarryPositionsAcrossTheBoardAndNameHandOffs) {
    // The 信封 cues form one chain: table, then 甲, then 丙. The 看 cue moves nothing, and the later
    // move to 乙 has no action and is dropped, so the envelope stays with 丙. Two cues put a box in
    // the holder's place, one names no prop, one gives 手机 a position without a holder, and the 5
    // is no cue at all.
    Json board = {{"clips", Json::array({
                                {{"clip_id", "C1"},
                                 {"characters", {"甲"}},
                                 {"shots", Json::array({cue_shot(Json::array({
                                     cue("牛皮信封", pos(nullptr, "桌上"), pos("甲", "手里"), "甲拿起信封"),
                                     cue("信封", Json(), pos("丙", "手里"), "交给丙"),
                                     cue("信封", Json(), Json(), "看"),
                                     cue("钥匙", pos("箱子", "桌上"), Json(), ""),
                                     cue("印章", pos("木箱", "木箱里"), pos("木箱", "木箱里"), ""),
                                     cue("", pos("甲", "手里"), Json(), ""),
                                     cue("手机", Json({{"location", "桌上"}}), Json(), ""),
                                     cue("信封", Json(), pos("乙", "手里"), ""),
                                     5,
                                 }))})}},
                                {{"clip_id", "C2"},
                                 {"shots", Json::array({cue_shot(Json::array({cue("信封", pos(nullptr, "地上"), Json(), "")}),
                                                                 {"丙"})})}},
                                {{"clip_id", "C3"},
                                 {"shots", Json::array({cue_shot(Json::array({cue("手机", pos("  ", "桌上"), Json(), "")}))})}},
                            })}};
    const Strings issues = sc::compile_shot_plan(prop_script(), board, props_library());
    // Issues follow the order of the cues. The bad cues are skipped one by one and the good ones
    // in the same shot still compile. The bare 5 is reported like an empty name. 手机 fails in both
    // clips: first its holder key is missing, then its holder is blank.
    EXPECT_EQ(issues, (Strings{
                          "C1镜头1道具名为空",
                          "C1镜头1道具「手机」首次出镜缺少有效位置",
                          "C1镜头1道具「信封」移动需要新位置和可见动作",
                          "C1镜头1道具名为空",
                          "C3镜头1道具「手机」首次出镜缺少有效位置",
                      }));

    const Json& c1 = board["clips"][0];
    const Json& rows = c1["shots"][0]["prop_states"];
    ASSERT_EQ(rows.size(), 3u);
    // Several cues for one prop merge into a single row: start comes from the first move, end from
    // the last, and the actions of the moves are joined with ；. The text 看 is left out because
    // that cue moved nothing.
    EXPECT_EQ(rows[0], Json({{"prop", "信封"},
                             {"visible", true},
                             {"action", "甲拿起信封；交给丙"},
                             {"start", pos(nullptr, "桌上")},
                             {"end", pos("丙", "手里")},
                             {"moves", Json::array({{{"start", pos(nullptr, "桌上")}, {"end", pos("甲", "手里")}, {"action", "甲拿起信封"}},
                                                    {{"start", pos("甲", "手里")}, {"end", pos("丙", "手里")}, {"action", "交给丙"}}})}}));
    // A holder that is itself a prop becomes part of the place: 箱子 turns into its proper name in
    // front of the location, and nobody is recorded as holding the key.
    EXPECT_EQ(rows[1], Json({{"prop", "钥匙"}, {"visible", true}, {"action", ""}, {"start", pos(nullptr, "木箱 · 桌上")},
                             {"end", pos(nullptr, "木箱 · 桌上")}}));
    // The location already mentions 木箱, so the name is not put in front a second time. The move
    // ends where it began and counts as no move, which is why its empty action raised no issue.
    EXPECT_EQ(rows[2]["start"], pos(nullptr, "木箱里"));
    EXPECT_FALSE(rows[2].contains("moves"));
    // Proper names in order of first use. 钥匙 and 印章 are registered although the library does not
    // know them, while the rejected 手机 is not.
    EXPECT_EQ(c1["props"], Json({"信封", "钥匙", "印章"}));
    // Only the receiver, named in the action, joins the frame and the cast.
    EXPECT_EQ(c1["shots"][0]["characters"], Json({"甲", "丙"}));
    EXPECT_EQ(c1["characters"], Json({"甲", "丙"}));
    EXPECT_EQ(c1["shots"][0]["action"], "看 交接时同框拍到丙和对应手部动作。");

    // A later clip ignores the new initial position; a clip of dropped cues registers nothing.
    EXPECT_EQ(board["clips"][1]["shots"][0]["prop_states"][0]["start"], pos("丙", "手里"));
    EXPECT_EQ(board["clips"][1]["props"], Json({"信封"}));
    EXPECT_EQ(board["clips"][2]["props"], Json::array());
    EXPECT_EQ(board["clips"][2]["shots"][0]["prop_states"], Json::array());
}

TEST(PropCues, ScenePeopleJoinAHandOffOnlyWhenNamedOrCast) {
    // 乙 is in the scene's cast though not in the shot; 戊 is neither named nor cast.
    Json board = {{"clips", Json::array({{{"clip_id", "C"},
                                          {"shots", Json::array({cue_shot(Json::array({
                                              cue("信封", pos("乙", "桌边"), pos(nullptr, "桌上"), "放下"),
                                              cue("钥匙", pos("戊", "门口"), pos("甲", "手里"), "递来"),
                                          }), Json::array())})}}})}};
    // With a null library names are used as written, and neither prop needs to be known
    // beforehand.
    EXPECT_EQ(sc::compile_shot_plan(prop_script(), board, Json()), Strings{});
    // 乙 gives the envelope away and 甲 receives the key; both belong to the scene's cast and join
    // the empty shot. 戊 stays out of the frame, yet the cue still compiles without an issue.
    EXPECT_EQ(board["clips"][0]["shots"][0]["characters"], Json({"乙", "甲"}));
    EXPECT_EQ(board["clips"][0]["characters"], Json({"乙", "甲"}));
}

// A compiled-style clip: registered props and rows per shot.
Json row(const std::string& prop, Json start, Json end, const std::string& action = "", Json moves = Json()) {
    Json out = {{"prop", prop}, {"visible", true}, {"action", action}, {"start", start}, {"end", end}};
    if (!moves.is_null()) out["moves"] = moves;
    return out;
}

TEST(OffscreenRows, FillRegisteredPropsFromRecordedPositionsOnly) {
    // The third shot holds the first complete 信 row. The 刀 row in the fourth shot has an end
    // without a holder, so the first complete 刀 row is in the fifth. 无踪 has no row anywhere and
    // the empty name is no prop, so neither may be filled in. The second clip has no row for 信 and
    // depends on what the first one left.
    Json board = {{"clips", Json::array({
                                {{"props", {"信", " 刀 ", "", "无踪"}},
                                 {"shots", Json::array({
                                               Json::object(),
                                               {{"prop_states", nullptr}},
                                               {{"prop_states", Json::array({row("信", pos("甲", "手里"), pos("乙", "手里"), "递")})}},
                                               {{"prop_states", Json::array({{{"prop", "刀"}, {"start", pos(nullptr, "桌上")}, {"end", {{"location", "x"}}}}})}},
                                               {{"prop_states", Json::array({row("刀", pos(nullptr, "桌上"), pos(nullptr, "桌上"))})}},
                                           })}},
                                {{"props", {"信"}}, {"shots", Json::array({Json::object()})}},
                            })}};
    sc::carry_offscreen_props(board);
    const Json& shots = board["clips"][0]["shots"];
    const auto offscreen = [](const std::string& prop, Json at) {
        return Json({{"prop", prop}, {"visible", false}, {"start", at}, {"end", at}});
    };
    // Before the first complete row of the clip: that row's start; missing props sort by code point.
    EXPECT_EQ(shots[0]["prop_states"], Json::array({offscreen("信", pos("甲", "手里")), offscreen("刀", pos(nullptr, "桌上"))}));
    // An explicit null is left alone, while a missing key, as in the first shot, is created.
    EXPECT_TRUE(shots[1]["prop_states"].is_null());
    EXPECT_EQ(shots[2]["prop_states"][1], offscreen("刀", pos(nullptr, "桌上")));
    // The incomplete 刀 row counts as present; 信 carries its last end.
    EXPECT_EQ(shots[3]["prop_states"].size(), 2u);
    EXPECT_EQ(shots[3]["prop_states"][1], offscreen("信", pos("乙", "手里")));
    // The last known position crosses the clip boundary: 信 stays with 乙, as the previous clip
    // ended.
    EXPECT_EQ(board["clips"][1]["shots"][0]["prop_states"], Json::array({offscreen("信", pos("乙", "手里"))}));

    // A second run finds a row for each prop it could place and adds nothing, so repeating the
    // step creates no duplicates.
    const Json once = board;
    sc::carry_offscreen_props(board);
    EXPECT_EQ(board, once);

    Json bare = {{"clips", Json::array({{{"props", {"信"}}, {"shots", Json::array({Json::object()})}}})}};
    sc::carry_offscreen_props(bare);
    // With no position known anywhere, nothing is invented, and not even an empty list is created.
    EXPECT_FALSE(bare["clips"][0]["shots"][0].contains("prop_states"));
}

TEST(PropDirections, OneSentencePerUsableRowByForm) {
    // The hidden row contains a move and a different end on purpose. The off-screen sentence must
    // still use the start position and mention neither.
    Json hidden = row("信", pos("甲", "手里"), pos("乙", "手里"), "递", Json::array({{{"end", pos("乙", "手里")}, {"action", "递"}}}));
    hidden["visible"] = false;
    const Json shot = {{"prop_states", Json::array({
                                           hidden,
                                           row("信", pos(nullptr, "桌上"), pos("乙", "手里"), "",
                                               Json::array({{{"end", pos("甲", "手里")}, {"action", "甲拿起"}}, 4,
                                                            {{"end", {{"location", "x"}}}},
                                                            {{"end", pos("乙", "手里")}, {"action", "递给乙"}}})),
                                           row("信", pos(nullptr, "桌上"), pos(nullptr, "桌上"), "", Json::array()),
                                           row("信", pos("甲", "手里"), pos(nullptr, "地上"), "扔下"),
                                           row("信", pos("甲", "手里"), pos(nullptr, "地上"), "", Json::array({5})),
                                           row(" ", pos("甲", "手里"), pos("甲", "手里")),
                                           row("信", pos("甲", "手里"), {{"holder", "甲"}}),
                                           "row",
                                       })}};
    // Five of the eight entries give a sentence; the blank name, the end without a location and
    // the plain text give none. In the second sentence the 4 and the move without a holder are
    // left out. The list wording is chosen because moves has entries, before they are checked, so
    // the fifth sentence ends after its colon. An empty moves list counts as no moves, as in the
    // third.
    EXPECT_EQ(sc::prop_directions(shot), (Strings{
                                             "信保持在画外，仍为甲，位置在手里，本镜不显示此物",
                                             "信开场为无人持有，位置在桌上。镜内依次拍到：甲拿起，随后为甲，位置在手里；递给乙，随后为乙，位置在手里",
                                             "信全镜维持同一件、同一位置：无人持有，位置在桌上",
                                             "信开场为甲，位置在手里。镜内实际拍到扔下。交接或移动完成后，同一件信为无人持有，位置在地上",
                                             "信开场为甲，位置在手里。镜内依次拍到：",
                                         }));
    EXPECT_TRUE(sc::prop_directions(Json::object()).empty());
    EXPECT_TRUE(sc::prop_directions({{"prop_states", nullptr}}).empty());
}

// Passing null as the version leaves the key out, which is how a board without the prop contract
// looks.
Json prop_board(Json clips, Json version = 1) {
    Json board = {{"clips", std::move(clips)}};
    if (!version.is_null()) board["prop_contract_version"] = version;
    return board;
}

TEST(PropAudit, VersionGateAndMissingRows) {
    const Json registered = {{"clip_id", "C1"}, {"props", {"信", "刀"}}, {"shots", Json::array({Json::object(), {{"prop_states", nullptr}}})}};
    // A board without a version is no problem as long as no clip registers a prop.
    EXPECT_EQ(sc::audit_props(prop_board(Json::array({{{"shots", Json::array()}}}), Json())), Strings{});
    // The text "1" is not the number 1, so this board counts as an old one. It gets one request to
    // regenerate instead of a finding per shot, and the 5 in place of a clip is passed over.
    EXPECT_EQ(sc::audit_props(prop_board(Json::array({5, registered}), "1")),
              Strings{"旧分镜缺少关键道具的持有与位置记录，请重生分镜"});
    EXPECT_EQ(sc::audit_props(prop_board(Json::array({{{"shots", Json::array({Json::object()})}}}))), Strings{});
    // The number 1.0 is accepted as version 1. A shot without the key is reported once per
    // registered prop, but a null there gives a single format finding for the whole shot.
    EXPECT_EQ(sc::audit_props(prop_board(Json::array({registered}), 1.0)),
              (Strings{"C1镜头1缺少道具「信」的起止状态", "C1镜头1缺少道具「刀」的起止状态", "C1镜头2的道具状态格式无效"}));
}

TEST(PropAudit, RowFindingsInBoardOrder) {
    // The move starts with 丙 although the row starts with 甲. It is rejected and does not advance
    // the running position, which stays with 甲. That is why the row also gets the finding about
    // its last move, even though the move's own end equals the row's end.
    Json broken_move = row("刀", pos("甲", "手里"), pos("乙", "手里"), "递",
                           Json::array({{{"start", pos("丙", "手里")}, {"end", pos("乙", "手里")}, {"action", "递"}}}));
    Json hidden_change = row("信", pos("甲", "手里"), pos(nullptr, "桌上"), "放下");
    hidden_change["visible"] = false;
    Json bad_moves = row("刀", pos("乙", "手里"), pos("乙", "手里"), "", "x");
    // Neither 丁 nor 丙 is in the shot, so each move gives its own finding, and the second gives
    // just one although both its people are absent. The spaces in " 手里 " must not break the link
    // between the moves.
    Json two_handovers = row("信", pos(nullptr, "桌上"), pos("丙", "手里"), "传",
                             Json::array({{{"start", pos(nullptr, "桌上")}, {"end", pos("丁", "手里")}, {"action", "丁拿"}},
                                          {{"start", {{"holder", "丁"}, {"location", " 手里 "}}}, {"end", pos("丙", "手里")}, {"action", "递"}}}));
    const Json board = prop_board(Json::array({
        {{"clip_id", "C1"},
         {"props", {"信", "刀"}},
         {"shots", Json::array({
                       {{"characters", {"甲", "乙"}},
                        {"prop_states", Json::array({row("信", pos("甲", "手里"), pos("乙", "手里")), 7, row("伞", pos("甲", "a"), pos("甲", "a")),
                                                     row("信", pos("乙", "手里"), pos("乙", "手里")), broken_move})}},
                       "not a shot",
                       {{"characters", {"乙"}},
                        {"prop_states", Json::array({row("信", pos("甲", "手里"), pos("甲", "手里")), row("刀", {{"location", "桌上"}}, pos("乙", "手里"))})}},
                       {{"characters", {"乙"}}, {"prop_states", Json::array({hidden_change, bad_moves})}},
                   })}},
        {{"clip_id", "C2"},
         {"props", {"信"}},
         {"shots", Json::array({{{"characters", {"甲"}}, {"prop_states", Json::array({two_handovers})}}})}},
    }));
    // The text entry in second place is skipped but still counted, so the next shots are 3 and 4.
    // A change in a hidden row counts as having no visible action even though it has text. 信
    // opening C2 on the table causes no complaint because it ended C1 there: positions carry over
    // between clips.
    EXPECT_EQ(sc::audit_props(board), (Strings{
                                          "C1镜头1道具「信」状态改变却没有可见动作",
                                          "C1镜头1的道具「」未登记或重复",
                                          "C1镜头1的道具「伞」未登记或重复",
                                          "C1镜头1的道具「信」未登记或重复",
                                          "C1镜头1道具「刀」的镜内移动缺少连续状态或可见动作",
                                          "C1镜头1道具「刀」最后一次移动与结束状态不一致",
                                          "C1镜头3道具「信」开场的持有人或位置与上一次结束状态不一致",
                                          "C1镜头3道具「刀」缺有效的起止持有人或位置",
                                          "C1镜头4道具「信」状态改变却没有可见动作",
                                          "C1镜头4道具「信」的交接双方未同时入镜",
                                          "C1镜头4道具「刀」的镜内移动格式无效",
                                          "C2镜头1道具「信」的交接双方未同时入镜",
                                          "C2镜头1道具「信」的交接双方未同时入镜",
                                      }));
}

TEST(PropAudit, OffscreenRowsPassAndHandOverRulesNameOnlyHolders) {
    // Putting a prop down involves one person, so only 甲 has to be in frame. In the last shot
    // nobody holds it, so 乙 need not take part. That row goes to the cabinet and back; with equal
    // ends, apart from a space, it needs no action of its own.
    Json board = prop_board(Json::array({
        {{"clip_id", "C1"},
         {"props", {"信"}},
         {"shots", Json::array({{{"characters", {"甲"}}, {"prop_states", Json::array({row("信", pos("甲", "手里"), pos(nullptr, "桌上"), "放下")})}},
                                Json::object(),
                                {{"characters", {"乙"}},
                                 {"prop_states", Json::array({row("信", pos(nullptr, "桌上"), pos(nullptr, " 桌上"), "",
                                                                  Json::array({{{"start", pos(nullptr, "桌上")}, {"end", pos(nullptr, "柜上")}, {"action", "挪"}},
                                                                               {{"start", pos(nullptr, "柜上")}, {"end", pos(nullptr, "桌上")}, {"action", "挪回"}}}))})}}})}},
    }));
    // This has to run before the audit. The middle shot starts with no rows, and a registered prop
    // without a row is reported as missing.
    sc::carry_offscreen_props(board);
    EXPECT_EQ(sc::audit_props(board), Strings{});
}

}  // namespace

namespace {

TEST(PropAudit, LastEndSpansUnregisteredClipsAndHiddenMovesBreakTheChain) {
    Json hidden = row("信", pos("甲", "手里"), pos("乙", "手里"), "递",
                      Json::array({{{"start", pos("甲", "手里")}, {"end", pos("乙", "手里")}, {"action", "递"}}}));
    hidden["visible"] = false;
    // C2 neither registers nor shows 信, so the end remembered from C1 is still what C3 is compared
    // with. 甲 and 乙 are both in every shot that shows the prop, which keeps hand-over findings out
    // of the result.
    const Json board = prop_board(Json::array({
        {{"clip_id", "C1"}, {"props", {"信"}}, {"shots", Json::array({{{"characters", {"甲", "乙"}}, {"prop_states", Json::array({row("信", pos("甲", "手里"), pos("甲", "手里"))})}}})}},
        {{"clip_id", "C2"}, {"shots", Json::array({Json::object()})}},
        {{"clip_id", "C3"}, {"props", {"信"}}, {"shots", Json::array({{{"characters", {"甲", "乙"}}, {"prop_states", Json::array({row("信", pos(nullptr, "桌上"), pos(nullptr, "桌上"))})}},
                                                                  {{"characters", {"甲", "乙"}}, {"prop_states", Json::array({hidden})}}})}},
    }));
    // A row with a wrong opening still sets the last known end. The second C3 shot is therefore
    // compared with the table from the first, not with 甲 from C1, and fails as well. Its move
    // would link up from start to end, but a move in a hidden row is not accepted, so the running
    // position never reaches 乙 and the last two findings follow.
    EXPECT_EQ(sc::audit_props(board), (Strings{
                                          "C3镜头1道具「信」开场的持有人或位置与上一次结束状态不一致",
                                          "C3镜头2道具「信」开场的持有人或位置与上一次结束状态不一致",
                                          "C3镜头2道具「信」状态改变却没有可见动作",
                                          "C3镜头2道具「信」的镜内移动缺少连续状态或可见动作",
                                          "C3镜头2道具「信」最后一次移动与结束状态不一致",
                                      }));
}

}  // namespace
