// Step 2 end to end on a real fixture novel, against the loopback model server.
#include <gtest/gtest.h>

#include <thread>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/core_skills.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"

using app::Json;
using app::pipeline::Pipeline;
using app::pipeline::PipelineCancelled;
using app::pipeline::REGISTRY;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// Read from disk once and then shared by reference. Tests compare stored text with this exact
// string, so it must stay unmodified.
const std::string& novel() {
    static const std::string text = app::fs::read_utf8(stdfs::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt");
    return text;
}

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Some entries have aliases, some an empty list and some no such key, and all three forms must be
// accepted. Aliases matter later: 秀儿 and 周老板 must vanish from source.txt just like the full names.
const Json RENAME_PLAN = Json::parse(R"({
  "characters": [
    {"original_name": "林秀", "new_name": "沈晚", "role": "女主", "aliases": ["秀儿", "林"]},
    {"original_name": "王强", "new_name": "顾大川", "role": "父亲旧友", "aliases": []},
    {"original_name": "林建国", "new_name": "沈志远", "role": "亡父"},
    {"original_name": "周德海", "new_name": "韩东升", "role": "反派", "aliases": ["周老板", "老周"]},
    {"original_name": "陈默", "new_name": "许知远", "role": "证人"}],
  "locations": [
    {"original_place": "江城", "new_place": "澜州", "aliases": []},
    {"original_place": "青石巷", "new_place": "梧桐里"},
    {"original_place": "东湖", "new_place": "南塘"}],
  "rules": ["主角一家姓沈"]})");

// Several rows are there to be repaired: 澜州 and 5万元 map to themselves, and the 100万元 row has to be
// dropped. The 300块 of the novel is left out, so the code has to add it. Correcting these rows
// would empty the repair checks of meaning.
const Json SETTING_TABLE = Json::parse(R"({
  "locations": [{"original": "会计师事务所", "new": "拍卖行"}, {"original": "建材公司", "new": "冷链仓库"},
                {"original": "澜州", "new": "澜州"}],
  "amounts": [{"original": "5万元", "new": "5万元"}, {"original": "1,000元整", "new": "1000元"},
              {"original": "100万元", "new": "8万元"}],
  "industries": [{"original": "会计", "new": "鉴定师"}, {"original": "司机", "new": "修车师傅"},
                 {"original": "出租车", "new": "货运面包车"}],
  "world_changes": ["故事移到南方港城的拍卖行业"],
  "character_changes": ["沈晚：拍卖行的年轻鉴定师"],
  "plot_changes": [{"original_beat": "欠条上门", "new_beat": "韩东升拿着拍卖委托书上门逼债"},
                   {"original_beat": "对质", "new_beat": "沈晚在拍卖会现场当众揭穿伪造签名", "reason": "冲突公开化"}],
  "notes": ["保留当众揭穿的爽点"]})");

// It mentions 26万元 on purpose. That is also the value the setting table gives to 5万元, so the bible
// step has to choose another number for a leftover 5万元.
const std::string ADAPTED =
    "第一章 拍卖行的深夜\n沈晚在澜州拍卖行做了三年鉴定师。韩东升拿着一张26万元的委托书上门，说她父亲沈志远欠他的钱。\n"
    "第二章 当众揭穿\n拍卖会上，沈晚拿出许知远的证明，签名是伪造的。韩东升被带走，沈晚保住了老宅。";

// The blank lines before and the newline after ADAPTED let a test tell the raw reply from the
// trimmed draft.
Json rewrite_answer(const std::string& title = "拍卖槌下的假委托") {
    return Json{{"title", title}, {"adapted_novel", "\n\n  " + ADAPTED + "\n"}, {"adaptation_notes", Json::array({"换行业"})}};
}

// Two source amounts are left in by design, 5万元 in the logline and 1,000元整 in the outcome, while
// 26万元 belongs to the adapted story. The bible step must replace the first two and keep the third.
// The outcome also satisfies the check that the story has an ending.
Json bible_answer() {
    return Json{{"logline", "沈晚被逼还5万元，最后用26万元的委托书反将一军"},
                {"genre", "都市逆袭"},
                {"theme", "真相不怕晚"},
                {"world_rules", Json::array({"拍卖行讲究签名"})},
                {"tone", "紧张"},
                {"visual_motifs", Json::array()},
                {"characters", Json::array({Json{{"id", "C01"}, {"name", "沈晚"}, {"role", "主角"}, {"occupation", "鉴定师"}},
                                            Json{{"id", "C02"}, {"name", "韩东升"}, {"role", "反派"}}})},
                {"relationships", Json::array()},
                {"timeline", Json::array({Json{{"event", "上门逼债"}, {"cause", "伪造委托"}, {"effect", "沈晚调查"}}})},
                {"fixed_facts", Json::array()},
                {"forbidden_changes", Json::array()},
                {"open_questions", Json::array()},
                {"series_resolution", Json{{"central_question", "沈晚能否证明父亲没有欠下这笔债"},
                                           {"outcome", "韩东升伪造签名的事被当众揭穿，另外1,000元整的利息也被追回"},
                                           {"final_state", "沈晚保住老宅，继续在拍卖行做鉴定师"}}}};
}

Json comparison_answer() {
    return Json{{"original_plot", "林秀被周德海以5万元欠条逼债，最后揭穿伪造。"},
                {"adapted_plot", "沈晚被韩东升拿26万元委托书逼债，在拍卖会上揭穿伪造签名。"},
                {"characters", Json::array({Json{{"original", Json{{"name", "林秀"}, {"occupation", "会计"}, {"plot", "查账"}}},
                                                 {"adapted", Json{{"name", "沈晚"}, {"occupation", "鉴定师"}, {"plot", "揭穿"}}}}})}};
}

// Which stage prompt a request was built from.
std::string prompt_of(const LlmRequest& request) {
    // Prompts are recognised by comparing the start of the system text with each prompt resource,
    // so text appended after a prompt does no harm. The first match wins: a prompt that began with
    // the whole of another would need to stand before it here.
    static const std::vector<std::string> names = {
        "character_rename.txt", "setting_rewrite.txt", "novel_tidy.txt",         "novel_rewrite.txt",
        "recreation_seed.txt",  "novel_recreate.txt",  "recreation_review.txt", "novel_title.txt",
        "story_bible.txt",      "story_comparison.txt"};
    const std::string system = request.system_text();
    for (const auto& name : names)
        if (app::text::starts_with(system, app::core_skills::read_resource("prompts/" + name))) return name;
    // Matches no expected name, so an unknown prompt shows up as a difference in the list instead
    // of passing unnoticed.
    return "?";
}

// Replies are queued before a run and used in request order. Use script() when the job's progress
// at each call matters, and llm.push() when it does not. The request list covers the whole test,
// so indexes keep counting when a second pipeline is opened.
class AdaptationDriver : public ::testing::Test {
protected:
    // An empty folder gives the test its own project; the folder of an earlier pipeline resumes
    // that one with its checkpoints. The earlier pipeline has to be reset first.
    std::unique_ptr<Pipeline> make(int strength, const std::string& folder = "") {
        auto cfg = story_config(12);
        cfg.api = llm.config();
        cfg.source_text = novel();
        cfg.adaptation_strength = strength;
        return story_pipeline(cfg, folder);
    }
    // Queues a reply and notes the stage and message the job showed when it was asked.
    void script(LlmReply reply) {
        // The body runs when the request arrives, not when it is queued, so it sees the progress
        // shown at that moment. The reply is captured by value because the argument is gone by
        // then; job_id is read through this and must name the running job.
        llm.push([this, reply](const LlmRequest&) {
            const auto job = REGISTRY().get(job_id);
            seen.push_back(job.stage + "|" + job.message);
            return reply;
        });
    }
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& r : llm.requests()) out.push_back(prompt_of(r));
        return out;
    }
    // The index counts from zero over all requests of the test, retries included. An index past
    // the end throws from at() and does not read beyond the list.
    Json payload(std::size_t i) const { return leading_json(llm.requests().at(i).user_text()); }
    static Json read(const Pipeline& p, const std::string& name) { return app::storage::read_json(p.dir / name); }
    static std::string text(const Pipeline& p, const std::string& name) { return app::fs::read_utf8(p.dir / name); }
    static Json soft_issues(const Pipeline& p) { return app::storage::read_json(p.dir / "quality_soft_issues.json", Json::array()); }

    FakeLlmServer llm;
    // Set by the test after make(), and again after a project is reopened, since script() looks
    // the job up under this id.
    std::string job_id;
    // One "stage|message" entry for each scripted reply that was asked for, in request order.
    std::vector<std::string> seen;
};

}  // namespace

TEST_F(AdaptationDriver, DeepLevelRunsTheWholeChainAndResumesWithoutPaying) {
    auto p = make(50);
    job_id = p->job->id;
    script(answer_text("好的，我来整理改名表。"));  // not JSON: the call asks once more
    script(answer(RENAME_PLAN));
    script(answer(SETTING_TABLE));
    script(answer(rewrite_answer()));
    script(answer(bible_answer()));
    script(answer(comparison_answer()));

    const auto [plan, bible] = p->_run_adaptation_and_bible();

    // The rename prompt stands twice because the first reply was plain prose. The other stages
    // each succeed at once, which makes six requests.
    EXPECT_EQ(prompts(), (std::vector<std::string>{"character_rename.txt", "character_rename.txt", "setting_rewrite.txt",
                                                   "novel_rewrite.txt", "story_bible.txt", "story_comparison.txt"}));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "命名统一|自动识别人物与地点，建立全局唯一改名映射（全自动，无需人工）",
                        "命名统一|自动识别人物与地点，建立全局唯一改名映射（全自动，无需人工）",
                        "设定重构|规划背景、人物处境、行业、金额和关键剧情的全面改编",
                        "小说自动重写|把原小说重写为指纹全新的短剧剧情底稿",
                        "剧情发展|整理主线、人物关系、关键事件与时间线",
                        "剧情发展|对照原著与改编稿，整理核心剧情和人物变化"}));
    EXPECT_EQ(payload(0)["source"], novel());
    EXPECT_EQ(plan, RENAME_PLAN);
    EXPECT_EQ(read(*p, "00_character_rename_map.json"), RENAME_PLAN);

    // The stored setting table is repaired: echoes and inventions gone, amounts renumbered, note added.
    const Json table = read(*p, "00_setting_map.json");
    // Three rows came in; 澜州 to 澜州 changes nothing and is dropped.
    EXPECT_EQ(table["locations"].size(), 2u);
    // 5万元 had been returned unchanged and now gets 26万元. The model's 1000元 for 1,000元整 was the
    // same sum in another spelling, so it becomes 2713元整. The 100万元 row is gone, and 300块 is added
    // although the model left it out.
    EXPECT_EQ(table["amounts"], Json::parse(R"([{"original":"5万元","new":"26万元"},{"original":"1,000元整","new":"2713元整"},
                                               {"original":"300块","new":"823块"}])"));
    EXPECT_EQ(table["notes"].back(), "提示后续阶段：需自行重构开端、中段冲突与结局的因果顺序");
    // The rewrite is given the repaired table, not the raw reply. Otherwise the draft would be
    // written with amounts that differ from those in source.txt.
    EXPECT_EQ(payload(3)["setting_map"], table);
    EXPECT_EQ(payload(2)["rename_map"], RENAME_PLAN);

    // source.txt: renamed, settings replaced, no fingerprint of names, places or amounts left.
    const std::string source = text(*p, "source.txt");
    // Aliases are in the list too: replacing full names alone would leave 秀儿 and 周老板 behind.
    for (const char* old : {"林秀", "秀儿", "王强", "周德海", "周老板", "江城", "青石巷", "5万元", "1,000元整", "300块", "会计", "司机"})
        EXPECT_FALSE(has(source, old)) << old;
    for (const char* fresh : {"沈晚", "韩东升", "梧桐里", "拍卖行", "鉴定师", "26万元", "2713元整", "823块", "货运面包车"})
        EXPECT_TRUE(has(source, fresh)) << fresh;
    // The residue gate still sees the occupations the table left alone.
    EXPECT_EQ(p->_adaptation_issues({{"改编底稿", Json(source)}, {"空稿", Json(" ")}}),
              (std::vector<std::string>{"改编底稿仍沿用原小说职业：医生、警察；必须换到不同职业大类", "空稿为空，无法检查改编指纹"}));
    // The rewrite sees the renamed text; the setting table travels beside it.
    EXPECT_TRUE(has(payload(3)["source"].get<std::string>(), "沈晚"));
    EXPECT_TRUE(has(payload(3)["source"].get<std::string>(), "5万元"));

    // Draft trimmed, title settled from the draft without a title call.
    EXPECT_EQ(read(*p, "00_adapted_novel.json")["adapted_novel"], ADAPTED);
    EXPECT_EQ(text(*p, "00_adapted_novel.txt"), ADAPTED);
    EXPECT_EQ(p->cfg.title, "拍卖槌下的假委托");
    // The source title is kept in its own field, because title now holds the adapted one and later
    // comparisons still need the old.
    EXPECT_EQ(p->cfg.original_title, "雨夜欠条");
    // Read back from disk, since changing the config in memory alone would lose both titles on a
    // resume.
    const Json config = read(*p, "config.json");
    EXPECT_EQ(config["title"], "拍卖槌下的假委托");
    EXPECT_EQ(config["original_title"], "雨夜欠条");

    // Bible: leftover source amounts replaced in code, the adapted story's own kept.
    EXPECT_EQ(payload(4)["source"], ADAPTED);
    EXPECT_EQ(payload(4)["title"], "拍卖槌下的假委托");
    // 5万元 becomes 33万 here, not the 26万元 of the setting table. The adapted story already uses 26万元
    // for the forged document, and one number for both would make the debt and the document look
    // like the same sum.
    EXPECT_EQ(bible["logline"], "沈晚被逼还33万，最后用26万元的委托书反将一军");
    EXPECT_EQ(bible["series_resolution"]["outcome"], "韩东升伪造签名的事被当众揭穿，另外2713元的利息也被追回");
    EXPECT_EQ(read(*p, "01_story_bible.json"), bible);
    EXPECT_EQ(read(*p, "01_story_comparison.json")["characters"][0]["adapted"]["name"], "沈晚");
    // The map is turned round for the comparison, from new name to old, so that an adapted
    // character can be traced back to the original.
    EXPECT_EQ(payload(5)["rename_map"]["沈晚"], "林秀");

    // A second run reuses every checkpoint: no paid call, outputs rewritten.
    stdfs::remove(p->dir / "source.txt");
    // Both text files can be rebuilt from what is still stored, so deleting them must not lead to
    // a new model call.
    stdfs::remove(p->dir / "00_adapted_novel.txt");
    const std::string folder = p->dir.string();
    p.reset();  // one job per project folder
    auto again = make(50, folder);
    const auto [plan2, bible2] = again->_run_adaptation_and_bible();
    // Still the six requests of the first run.
    EXPECT_EQ(llm.request_count(), 6u);
    EXPECT_EQ(bible2, bible);
    EXPECT_EQ(text(*again, "source.txt"), source);
    EXPECT_EQ(text(*again, "00_adapted_novel.txt"), ADAPTED);
    // A stored comparison is reused without announcing its own step, so the job keeps showing the
    // bible message.
    EXPECT_EQ(REGISTRY().get(again->job->id).stage, "剧情发展");
    EXPECT_EQ(REGISTRY().get(again->job->id).message, "整理主线、人物关系、关键事件与时间线");
}

TEST_F(AdaptationDriver, NovelThatIsNoUtf8IsRefusedBeforeAnyRequest) {
    for (const int strength : {0, 50, 100}) {
        auto p = make(strength);
        // The novel itself is valid and the bad bytes come last, so checking just the beginning of
        // the text would miss them.
        p->cfg.source_text = novel() + "\xB0\xA1\xC4\xE3";  // a GBK tail
        try {
            p->_run_adaptation_and_bible();
            FAIL() << strength;
        } catch (const app::ValueError& e) {
            EXPECT_TRUE(has(e.what(), "小说原文不是有效的 UTF-8")) << e.what();
        }
        // The refusal has to come before the first write, or a broken source.txt would remain in
        // the project.
        EXPECT_FALSE(stdfs::exists(p->dir / "source.txt")) << strength;
    }
    auto comparison = make(50);
    comparison->cfg.source_text = "\xFF";
    // Unlike the full step, this job does not throw: the same error has to be read from the
    // registry.
    comparison->_run_comparison_only();
    EXPECT_TRUE(has(REGISTRY().get(comparison->job->id).message, "小说原文不是有效的 UTF-8"));
    EXPECT_EQ(llm.request_count(), 0u);
}

TEST_F(AdaptationDriver, BibleFieldsShareOneSetOfNewAmounts) {
    auto p = make(50);
    // The extra sum must be in the source text, because a number counts as left over from the
    // original when the novel contains it.
    p->cfg.source_text = novel() + "\n他后来又借了5.1万元。";
    Json reply = bible_answer();
    // The second leftover sits in a different field from the logline's 5万元, so choosing numbers
    // field by field could give both the same replacement.
    reply["series_resolution"]["outcome"] = "韩东升另外骗走的5.1万元也被追回";
    llm.push(answer(reply));
    const Json bible = p->_build_bible(ADAPTED, RENAME_PLAN);
    // 5万 and 5.1万 both start from 26万 (the story's own) and must not meet at 33万.
    EXPECT_EQ(bible["logline"], "沈晚被逼还33万，最后用26万元的委托书反将一军");
    // 26万 belongs to the story and 33万 was given to 5万元, so 5.1万元 moves on to 40万. Two debts that
    // differed in the novel stay different in the bible.
    EXPECT_EQ(bible["series_resolution"]["outcome"], "韩东升另外骗走的40万也被追回");
}

// The first run makes five requests: rename, setting table twice, rewrite, title. It then stops,
// and the rerun pays for the title, the bible and the comparison alone, eight in total.
TEST_F(AdaptationDriver, LightLevelRetriesWrongShapesAndRepeatsOnlyTheTitleCall) {
    auto p = make(30);
    job_id = p->job->id;
    script(answer(RENAME_PLAN));
    script(answer(Json::array({SETTING_TABLE})));  // wrong shape: asked again with the reminder
    script(answer(SETTING_TABLE));
    script(answer(rewrite_answer("雨夜欠条")));  // keeps the source title
    // The spaces around the title must not make it count as new: trimmed, it is still the source
    // title, and the step fails.
    script(answer(Json{{"title", " 雨夜欠条 "}}));
    try {
        p->_run_adaptation_and_bible();
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "改写小说没有生成新的标题");
    }
    // Request 1 is the first try at the setting table and has no reminder; request 2 is the repeat
    // and says what was wrong with the reply.
    EXPECT_EQ(payload(1)["retry_instruction"], "");
    EXPECT_EQ(payload(2)["retry_instruction"], "上次返回的不是 JSON 对象，必须只输出一个 JSON 对象");
    EXPECT_EQ(payload(4)["original_title"], "雨夜欠条");
    // The title call receives the draft as the model sent it, with the outer blank space still in
    // place.
    EXPECT_EQ(payload(4)["adapted_novel"], rewrite_answer()["adapted_novel"]);

    const std::string folder = p->dir.string();
    p.reset();  // one job per project folder
    auto again = make(30, folder);
    // The reopened project runs under a new job, and script() would otherwise look up the old one.
    job_id = again->job->id;
    script(answer(Json{{"title", "拍卖槌下"}}));
    script(answer(bible_answer()));
    script(answer(comparison_answer()));
    again->_run_adaptation_and_bible();
    EXPECT_EQ(prompts().back(), "story_comparison.txt");
    // Requests 0 to 4 belong to the failed run, so index 5 is the first of the rerun. That it asks
    // for a title shows that the plan, the table and the draft were all kept.
    EXPECT_EQ(prompts()[5], "novel_title.txt");
    EXPECT_EQ(llm.request_count(), 8u);
    EXPECT_EQ(read(*again, "00_adapted_novel.json")["title"], "拍卖槌下");
    EXPECT_EQ(again->cfg.title, "拍卖槌下");
}

TEST_F(AdaptationDriver, TidyLevelKeepsTheSourceAndRecordsAFailedComparison) {
    auto p = make(0);
    job_id = p->job->id;
    // The tidy answer changes a number, so the source stays word for word.
    script(answer(Json{{"title", "新标题"},
                       {"edit_needed", true},
                       {"adapted_novel", app::text::replace_all(novel(), "5万元", "五万元")},
                       {"adaptation_notes", Json::array({"改了数字"})}}));
    script(answer_text("{\"logline\": "));  // cut-off JSON: asked once more
    // This bible has no series_resolution and still passes at strength 0, while at 50 a missing
    // outcome stops the step.
    script(answer(Json{{"logline", "林秀揭穿假欠条"}, {"characters", Json::array()}}));
    script(answer(Json::array()));  // wrong shape for the comparison

    // The comparison fails in this run, yet the call returns normally: that failure is noted as a
    // soft issue and does not cost the user the bible.
    const auto [plan, bible] = p->_run_adaptation_and_bible();

    // The bible is asked for twice because its JSON was cut off. The comparison is asked for once:
    // its reply was valid JSON of the wrong shape, and that is not repeated.
    EXPECT_EQ(prompts(), (std::vector<std::string>{"novel_tidy.txt", "story_bible.txt", "story_bible.txt", "story_comparison.txt"}));
    EXPECT_EQ(seen.front(), "小说自动重写|仅理顺原文为通顺底稿（保留人名剧情数字）");
    // Built in code, as no rename prompt was sent. The empty lists mean that nobody is renamed.
    EXPECT_EQ(plan, Json::parse(R"({"characters":[],"locations":[],"rules":[],"note":"改编幅度0%：仅理顺，不改任何命名"})"));
    EXPECT_EQ(read(*p, "00_character_rename_map.json"), plan);
    EXPECT_FALSE(stdfs::exists(p->dir / "00_setting_map.json"));
    EXPECT_EQ(text(*p, "source.txt"), novel());
    // No table is stored at this level, but the tidy request still carries a small one telling the
    // model to keep the original settings.
    EXPECT_EQ(payload(0)["setting_map"]["notes"], Json::array({"改编幅度0%：仅理顺，保留原设定"}));
    const Json draft = read(*p, "00_adapted_novel.json");
    // One changed number discards the whole reply. The title, the edit_needed flag and the notes
    // are replaced along with the text, so nothing in the stored draft claims an edit that was not
    // kept.
    EXPECT_EQ(draft, (Json{{"title", "雨夜欠条"},
                           {"adapted_novel", novel()},
                           {"edit_needed", false},
                           {"adaptation_notes", Json::array({"整理稿改变了原文数字或顺序，保留原稿。"})}}));
    EXPECT_EQ(text(*p, "00_adapted_novel.txt"), novel());  // untrimmed at this level
    EXPECT_EQ(p->cfg.title, "雨夜欠条");
    EXPECT_EQ(bible, Json::parse(R"({"logline":"林秀揭穿假欠条","characters":[]})"));
    EXPECT_FALSE(stdfs::exists(p->dir / "01_story_comparison.json"));
    const Json issues = soft_issues(*p);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["stage"], "剧情发展");
    EXPECT_EQ(issues[0]["location"], "原著与改编对比");
    // The reason from the failed call follows the fixed opening, so the user sees both what to
    // repeat and why it failed.
    EXPECT_EQ(issues[0]["problem"], "生成失败，可在第 2 步单独重试：剧本模型未返回完整的原剧情与新剧情对照");
}

// Seven requests: seed, draft, review, second draft, second review, bible, comparison. The first
// review turns the draft down and its reason goes into the second attempt.
TEST_F(AdaptationDriver, RecreateLevelReviewsAndRetriesOnceWithTheReason) {
    auto p = make(100);
    job_id = p->job->id;
    // Text that differs from the novel, so the check further down can tell whether the run left
    // this file alone.
    app::storage::write_text(p->dir / "source.txt", "导入时的原文");
    script(answer(Json{{"genre", " 都市逆袭 "}, {"emotion", "被冤枉后的反击"}, {"audience_payoff", "当众揭穿"}}));
    script(answer(rewrite_answer("港城夜拍")));
    // Here complete is the string "true", not a boolean, and that must count as not passed even
    // though the other three checks are fine.
    script(answer(Json{{"opening_distinct", true}, {"conflict_distinct", true}, {"resolution_distinct", true},
                       {"complete", "true"}, {"reason", " 结局没有写完 "}}));
    script(answer(rewrite_answer("港城夜拍")));
    script(answer(Json{{"opening_distinct", true}, {"conflict_distinct", true}, {"resolution_distinct", true},
                       {"complete", true}, {"reason", "通过"}}));
    script(answer(bible_answer()));
    script(answer(comparison_answer()));

    const auto [plan, bible] = p->_run_adaptation_and_bible();

    EXPECT_EQ(prompts(), (std::vector<std::string>{"recreation_seed.txt", "novel_recreate.txt", "recreation_review.txt",
                                                   "novel_recreate.txt", "recreation_review.txt", "story_bible.txt",
                                                   "story_comparison.txt"}));
    EXPECT_EQ(seen.front(), "小说自动重写|独立创作并检查开场、冲突和结局");
    // The comparison covers the whole payload: the writer gets three short hints and no part of
    // the source, so it cannot follow the original plot. The padded genre arrives trimmed.
    EXPECT_EQ(payload(1), Json::parse(R"({"inspiration":{"genre":"都市逆袭","emotion":"被冤枉后的反击","audience_payoff":"当众揭穿"}})"));
    // The reviewer, unlike the writer, does need the original in order to judge whether the
    // candidate is distinct from it.
    EXPECT_EQ(payload(2)["original_source"], novel());
    EXPECT_EQ(payload(2)["candidate"], rewrite_answer()["adapted_novel"]);
    EXPECT_EQ(payload(3)["rejection_reason"], "结局没有写完");
    // An empty plan without the note that strength 0 adds.
    EXPECT_EQ(plan, Json::parse(R"({"characters":[],"locations":[],"rules":[]})"));
    EXPECT_EQ(read(*p, "00_character_rename_map.json"), plan);
    EXPECT_EQ(text(*p, "source.txt"), "导入时的原文");
    EXPECT_FALSE(stdfs::exists(p->dir / "00_setting_map.json"));
    EXPECT_EQ(p->cfg.title, "港城夜拍");
    // Leftover source amounts are replaced at this level too, although there is no setting table
    // to take new values from.
    EXPECT_EQ(bible["logline"], "沈晚被逼还33万，最后用26万元的委托书反将一军");

    // After a regeneration archived source.txt, it is written again from the novel.
    stdfs::remove(p->dir / "source.txt");
    const std::string folder = p->dir.string();
    p.reset();  // one job per project folder
    auto again = make(100, folder);
    again->_run_adaptation_and_bible();
    // What returns is the novel from the config, not the imported text that was there before.
    EXPECT_EQ(text(*again, "source.txt"), novel());
    EXPECT_EQ(llm.request_count(), 7u);
}

TEST_F(AdaptationDriver, GateFailuresStopTheStep) {
    // Each case lists the replies for one run and the full error text it must end in. The number
    // of replies is also the exact number of requests expected. With stored_upto_draft set, plan,
    // table and draft are already on disk, so the first request is the bible.
    struct Case {
        int strength;
        bool stored_upto_draft;
        std::vector<LlmReply> replies;
        std::string message;
    };
    Json no_outcome = bible_answer();
    no_outcome["series_resolution"].erase("outcome");
    // With the outer spaces trimmed, the emotion is still 41 characters long. Genre and payoff are
    // filled in, so it is the length that makes this seed invalid.
    std::string long_emotion;
    for (int i = 0; i < 41; ++i) long_emotion += "忍";
    const Json short_seed{{"genre", "都市"}, {"emotion", " " + long_emotion + " "}, {"audience_payoff", "反击"}};
    // Gives 王强 the name that 林秀 already gets. Two people under one name could not be told apart
    // after the replacement, so the plan must be refused.
    Json duplicate = RENAME_PLAN;
    duplicate["characters"][1]["new_name"] = "沈晚";
    const Json empty_draft{{"title", "x"}, {"adapted_novel", "\n  \n"}};
    // The reply counts show which steps repeat. A setting table of the wrong shape is asked for
    // twice, a rewrite or bible of the wrong shape once. In the last case both drafts are
    // unusable, so three requests are made (seed and two drafts) and no review.
    const std::vector<Case> cases = {
        {50, false, {answer(duplicate)}, "人物改名存在重复新名：沈晚"},
        {50, false, {answer(RENAME_PLAN), answer(Json::array()), answer(Json::array({1}))},
         "设定改写表未通过深度改编质量门：模型未返回 JSON 对象"},
        {50, false, {answer(RENAME_PLAN), answer(SETTING_TABLE), answer(Json::array({"x"}))},
         "小说改写未通过深度改编质量门：模型未返回 JSON 对象"},
        {50, false, {answer(RENAME_PLAN), answer(SETTING_TABLE), answer(Json{{"title", "新"}, {"adapted_novel", " "}})},
         "小说改写未通过深度改编质量门：改写小说为空"},
        {50, true, {answer(Json::array())}, "主线未通过深度改编质量门：模型未返回 JSON 对象"},
        {100, true, {answer(Json::array())}, "主线未通过深度改编质量门：模型未返回 JSON 对象"},
        {50, true, {answer(no_outcome)}, "改编主线尚未收束：缺少已发生的结局"},
        {100, false, {answer(short_seed)}, "完全重写未生成有效的题材和情绪方向"},
        {100, false, {answer(Json{{"genre", "a"}, {"emotion", "b"}, {"audience_payoff", "c"}}), answer(Json::object()),
                      answer(Json{{"adapted_novel", 3}})},
         "完全重写校验失败，已重试一次。需要提交有明确结局的完整故事。"},
    };
    for (const auto& c : cases) {
        auto p = make(c.strength);
        if (c.stored_upto_draft) {
            app::storage::write_json(p->dir / "00_character_rename_map.json", RENAME_PLAN);
            app::storage::write_json(p->dir / "00_setting_map.json", SETTING_TABLE);
            app::storage::write_json(p->dir / "00_adapted_novel.json", rewrite_answer());
        }
        // The server is shared by all cases, so requests are counted from here and not from the
        // start of the test.
        const std::size_t before = llm.request_count();
        for (const auto& r : c.replies) llm.push(r);
        try {
            p->_run_adaptation_and_bible();
            ADD_FAILURE() << c.message;
        } catch (const app::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // Fewer requests than replies would leave one in the queue, to be handed to the next case
        // by mistake; more would mean an unexpected retry.
        EXPECT_EQ(llm.request_count() - before, c.replies.size()) << c.message;
        // A rejected bible must not be stored, as a rerun would take it for a finished checkpoint.
        EXPECT_FALSE(stdfs::exists(p->dir / "01_story_bible.json")) << c.message;
    }
    // A failing plan stays stored: the rerun meets it again without a call.
    auto p = make(50);
    app::storage::write_json(p->dir / "00_character_rename_map.json", duplicate);
    const std::size_t before = llm.request_count();
    EXPECT_THROW(p->_run_adaptation_and_bible(), app::ValueError);
    EXPECT_EQ(llm.request_count(), before);
}

TEST_F(AdaptationDriver, StoredDraftThatIsBlankFailsTheCleanUp) {
    for (int strength : {0, 50}) {
        auto p = make(strength);
        // At 50 the run needs a stored plan and table to reach the draft without a model call; at
        // 0 the plan is made in code and there is no table.
        if (strength == 50) {
            app::storage::write_json(p->dir / "00_character_rename_map.json", RENAME_PLAN);
            app::storage::write_json(p->dir / "00_setting_map.json", SETTING_TABLE);
        }
        // The title is filled in and the text is nothing but blanks, so the file exists and still
        // holds no story.
        app::storage::write_json(p->dir / "00_adapted_novel.json", Json{{"title", "拍卖槌下"}, {"adapted_novel", " \n "}});
        try {
            p->_run_adaptation_and_bible();
            ADD_FAILURE();
        } catch (const app::ValueError& e) {
            EXPECT_STREQ(e.what(), "小说自动重写没有返回 adapted_novel");
        }
    }
    EXPECT_EQ(llm.request_count(), 0u);
}

TEST_F(AdaptationDriver, StopDuringTheComparisonPassesThroughWithoutASoftIssue) {
    auto p = make(50);
    // With these four files in place, the comparison is the one request left to make, and so the
    // one the stop interrupts.
    for (const char* name : {"00_character_rename_map.json", "00_setting_map.json", "00_adapted_novel.json", "01_story_bible.json"})
        app::storage::write_json(p->dir / name, std::string(name) == "00_character_rename_map.json" ? RENAME_PLAN
                                                 : std::string(name) == "00_setting_map.json"        ? SETTING_TABLE
                                                 : std::string(name) == "00_adapted_novel.json"      ? rewrite_answer()
                                                                                                      : bible_answer());
    LlmReply held = answer(comparison_answer());
    // The server keeps this reply back until release(), which leaves the run waiting inside its
    // request.
    held.hold = true;
    llm.push(held);
    // An exception that leaves a thread's function ends the program, so it is stored here and
    // thrown again on the test's own thread. It is read after join(), when the other thread can no
    // longer write to it.
    std::exception_ptr error;
    std::thread run([&] {
        try {
            p->_run_adaptation_and_bible();
        } catch (...) {
            error = std::current_exception();
        }
    });
    while (llm.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sent once the server reports a held request, so the stop arrives in the middle of the call
    // and not before it.
    app::pipeline::request_stop(p->dir);
    // Joining before the reply is released is the point of the test: the run must end by itself
    // while the server still holds back the answer.
    run.join();
    llm.release();
    EXPECT_THROW(std::rethrow_exception(error), PipelineCancelled);
    EXPECT_FALSE(stdfs::exists(p->dir / "01_story_comparison.json"));
    // Other comparison failures are recorded as soft issues; a stop is the user's wish and must
    // leave no such record.
    EXPECT_FALSE(stdfs::exists(p->dir / "quality_soft_issues.json"));
}

TEST_F(AdaptationDriver, ComparisonOnlyJobReportsThroughTheRegistry) {
    auto p = make(50);
    // No bible yet: failed with the comparison's own message, no call.
    app::storage::write_text(p->dir / "00_adapted_novel.txt", ADAPTED);
    // The request is made before the job starts, so the job must clear or ignore it. Otherwise the
    // later completed run would end as cancelled.
    app::pipeline::request_stop(p->dir);  // an old stop request does not end the job
    p->_run_comparison_only();
    // A copy of the job's state at this moment, which is why it is fetched again after the next
    // run.
    auto job = REGISTRY().get(p->job->id);
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.message, "生成对比需要原著、改编底稿和剧情发展结果");
    EXPECT_EQ(job.stage, "生成剧情对比");
    EXPECT_EQ(job.step, 2);

    // Without a rename plan it still runs, with an empty rename map.
    app::storage::write_json(p->dir / "01_story_bible.json", bible_answer());
    llm.push(answer(comparison_answer()));
    // The same pipeline and job are used again, so a failed state must not prevent a later run
    // from completing.
    p->_run_comparison_only();
    job = REGISTRY().get(p->job->id);
    EXPECT_EQ(job.state, "completed");
    EXPECT_EQ(job.message, "剧情对比已生成");
    // No rename plan was stored, and the request carries an empty object in its place.
    EXPECT_EQ(payload(0)["rename_map"], Json::object());
    EXPECT_EQ(read(*p, "01_story_comparison.json")["adapted_plot"], comparison_answer()["adapted_plot"]);

    // A missing adapted text fails with the read error.
    stdfs::remove(p->dir / "00_adapted_novel.txt");
    p->_run_comparison_only();
    // The bible and an earlier comparison are still there, but the text is read afresh for every
    // run, so its absence is an error.
    EXPECT_EQ(REGISTRY().get(p->job->id).state, "failed");
    EXPECT_EQ(llm.request_count(), 1u);
}

TEST_F(AdaptationDriver, SourceTitleFallsBackToTheFolderName) {
    // An imported folder's name before its whole stamp; any other name up to
    // its last "_", the whole name without one; a trailing separator in the
    // resumed path does not hide the name. A stored title that is the stamped
    // name cut at its last "_" (the date still on it) was never the novel's.
    struct Case {
        // Stored is the original title before the run, and an empty one means none is known.
        // Expected is the title after it.
        std::string folder, stored, expected;
    };
    // 旧_书名_ab12cd34 loses just its last part. 书_2_20261228_101500 loses date and time together and
    // keeps 书_2. 旧书名_2026_101500 has no full date, so it is cut at the last "_" and its stored
    // title stands. In _20261228_101500 nothing precedes the stamp, so the cut at the last "_"
    // applies and leaves _20261228.
    const std::vector<Case> cases = {{"旧书名_ab12cd34", "", "旧书名"},
                                     {"旧_书名_ab12cd34", "", "旧_书名"},
                                     {"旧书名", "", "旧书名"},
                                     {"霸总的'契约'新娘_20261228_101500", "", "霸总的'契约'新娘"},
                                     {"书_2_20261228_101500", "", "书_2"},
                                     {"霸总的'契约'新娘_20261228_101500", "霸总的'契约'新娘_20261228", "霸总的'契约'新娘"},
                                     {"霸总的'契约'新娘_20261228_101500", "别的书", "别的书"},
                                     {"旧书名_2026_101500", "旧书名_2026", "旧书名_2026"},
                                     {"_20261228_101500", "", "_20261228"}};
    for (const auto& [folder, stored, expected] : cases) {
        const stdfs::path dir = app::runtime_paths::PROJECTS_DIR() / folder;
        // The draft has a title of its own, which must give way: at strength 0 the source title is
        // used.
        app::storage::write_json(dir / "00_adapted_novel.json", Json{{"title", "别的标题"}, {"adapted_novel", "林秀的故事"}});
        app::storage::write_json(dir / "01_story_bible.json", bible_answer());
        app::storage::write_json(dir / "01_story_comparison.json", comparison_answer());
        // A path that ends in a separator has an empty filename(), so taking the name directly
        // from it would give no title at all.
        auto p = make(0, dir.string() + "/");
        // Set after the pipeline is built, so that it replaces whatever title came with the test
        // config.
        p->cfg.original_title = stored;
        p->_run_adaptation_and_bible();
        EXPECT_EQ(p->cfg.original_title, expected) << folder;
        EXPECT_EQ(p->cfg.title, expected) << folder;
        // The corrected title has to reach the stored draft as well, or the file and the config
        // would disagree.
        EXPECT_EQ(read(*p, "00_adapted_novel.json")["title"], expected) << folder;
    }
    // Draft, bible and comparison were stored for each case, so settling the title has to work
    // without the model.
    EXPECT_EQ(llm.request_count(), 0u);
}
