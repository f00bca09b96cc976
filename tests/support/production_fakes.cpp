/*
 * Plays the paid services of a production run from one fixed story. A model request is matched to
 * a prompt file by its system text, production_answer picks the fixture for that prompt, and
 * episode numbers come from the request's JSON. ProductionFakes wires this into the fake servers,
 * calls the hook before a paid request is answered, and derives its counts from the servers'
 * request logs; run_job drives a pipeline and waits for it. The fixtures share names, props and
 * LOCKED_OUTCOME, so a change in one has to be carried through the others.
 */
#include "tests/support/production_fakes.h"

#include <algorithm>
#include <tuple>
#include <thread>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/pipeline/job_thread.h"
#include "app/prompting/prompts.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/storyboard_fixtures.h"

using app::Json;

namespace test_support {

namespace {

// The novel's people and places become the storyboard fixture's cast.
const char* const RENAME_PLAN = R"({
  "characters": [
    {"original_name": "林秀", "new_name": "林晚", "role": "女主", "aliases": ["秀儿"]},
    {"original_name": "周德海", "new_name": "周凯", "role": "反派", "aliases": ["周老板", "老周"]},
    {"original_name": "王强", "new_name": "陈叔", "role": "父亲旧友", "aliases": []},
    {"original_name": "林建国", "new_name": "林父", "role": "亡父", "aliases": []},
    {"original_name": "陈默", "new_name": "许医生", "role": "证人", "aliases": []}],
  "locations": [
    {"original_place": "江城", "new_place": "澜州", "aliases": []},
    {"original_place": "青石巷", "new_place": "梧桐里", "aliases": []},
    {"original_place": "东湖", "new_place": "南塘", "aliases": []}],
  "rules": ["主角一家姓林"]})";

// ADAPTED tells the new side of these rows: the debt of 26万元, the false ledger, the handover in
// the garage and the boardroom.
const char* const SETTING_TABLE = R"({
  "locations": [{"original": "会计师事务所", "new": "拍卖行"}, {"original": "建材公司", "new": "物流公司"}],
  "amounts": [{"original": "5万元", "new": "26万元"}],
  "industries": [{"original": "会计", "new": "鉴定师"}, {"original": "出租车", "new": "货运面包车"}],
  "world_changes": ["故事移到南方港城的物流行业"],
  "character_changes": ["林晚：拍卖行的年轻鉴定师"],
  "plot_changes": [{"original_beat": "欠条上门", "new_beat": "周凯拿着假账本上门逼债", "reason": "换成账本"},
                   {"original_beat": "寻找证人", "new_beat": "陈叔在地下车库交出证据", "reason": "公开对抗"},
                   {"original_beat": "对质", "new_beat": "林晚把证据寄给董事会", "reason": "结局公开化"}],
  "notes": ["保留当众揭穿的爽点"]})";

const char* const ADAPTED =
    "第一章 账本\n林晚在澜州拍卖行做了三年鉴定师。父亲去世后，周凯拿着一本假账本上门，说林父欠他26万元。\n"
    "第二章 车库\n陈叔在地下车库把真账本交给林晚，周凯追来抢夺，证据已经寄出。\n"
    "第三章 董事会\n林晚在董事会上公开全部假账，周家父子被当场带走调查，林晚接手了父亲的公司。";

// Whole spoken lines, each with a delivery that names a stress and an ending
// or a pause, rising from a low voice to a shout, so the dialogue gate and the
// emotional arc pass.
const char* const LINES[][2] = {
    {"账本你到底从哪拿到的？", "压低声音逼问，重音落在哪，句尾下沉"},
    {"你猜我会不会把它交出去", "冷笑，重音在交出去，句尾上扬"},
    {"两位请先把工牌拿出来吧", "公事公办，重音在工牌，句尾下沉"},
    {"她根本就不是这里的人", "急促，重音在不是，语速加快"},
    {"东西你到底带来了没有", "低声，停顿在东西后，句尾上扬"},
    {"账本现在就在我的手里", "坚定，停顿后说完，重音在手里"},
    {"把账本还给我，还给我！", "大声喊，重音在还给我，句尾上扬"},
    {"晚了，证据已经寄出去了", "平稳，重音落在寄出，停顿在晚了后"},
    {"你今天到底去哪里了啊", "担心，轻声，句尾上扬，语速放慢"},
    {"我去拿回爸爸留下的东西", "哽咽，句尾放慢，重音在爸爸"},
};

// Entry k becomes the action of scene k in production_script, so the fixture script may have at
// most five scenes.
const char* const ACTIONS[] = {
    "周凯在大堂前台拦住林晚，伸手去抢她肩上的手提包",
    "保安上前要求两人出示工牌，周凯指着林晚说她是外人",
    "陈叔在车库立柱后把一个牛皮纸袋塞进林晚手里",
    "周凯冲进车库抓住林晚的手腕，林晚甩开他举起手机",
    "林晚把账本放到母亲面前，母亲翻开第一页捂住了嘴",
};

// Indexed by scene like ACTIONS; an empty entry leaves that scene's transition as the storyboard
// fixture has it.
const char* const TRANSITIONS[] = {"", "林晚甩开周凯走进电梯", "", "林晚驾车冲出车库", ""};

std::string episode_text(int episode) { return "第" + std::to_string(episode) + "集"; }

// The outline cards of a batch request.
Json outline_batch(const Json& payload) {
    // Both ends are included: start 4 and end 6 give cards 4, 5 and 6. With neither bound in the
    // payload the range is 1 to 0 and the array stays empty.
    Json cards = Json::array();
    const int total = payload.value("total_episodes", 0);
    for (int e = payload.value("start_episode", 1); e <= payload.value("end_episode", 0); ++e)
        cards.push_back(production_card(e, total));
    return cards;
}

int storyboard_episode_of(const Json& payload) {
    const std::string first = payload["clip_slots"][0].get<std::string>();
    // Drops the first character and reads up to the underscore: a slot such as E12_03 has its
    // underscore at index 3, so two characters are taken and give 12.
    return std::stoi(first.substr(1, first.find('_') - 1));
}

}  // namespace

const std::string& fixture_novel() {
    // Read on first use and kept for the life of the program, so the returned reference stays
    // valid.
    static const std::string text = app::fs::read_utf8(std::filesystem::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt");
    return text;
}

std::string stage_prompt_of(const LlmRequest& request) {
    // Loaded once, on the first call, so later edits to the prompt files are not seen. A prompt
    // that fails to load is left out and cannot be recognised.
    static const std::vector<std::pair<std::string, std::string>> prompts = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& name : app::pipeline::Pipeline::LONG_OUTPUT_PROMPTS) {
            try {
                out.emplace_back(name, app::prompts::load(name));
            } catch (const app::Error&) {
                // a prompt no stage ships yet
            }
        }
        // The longest text first, so a prompt whose text starts another's is not mistaken for it.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
        return out;
    }();
    const std::string system = request.system_text();
    // Only the start has to match, so a request may carry more system text after the prompt.
    for (const auto& [name, text] : prompts)
        if (app::text::starts_with(system, text)) return name;
    return "";
}

std::string llm_route_of(const LlmRequest& request) {
    const std::string prompt = stage_prompt_of(request);
    return "llm:" + (prompt.empty() ? std::string("?") : prompt);
}

Json production_rename_plan() { return Json::parse(RENAME_PLAN); }
Json production_setting_table() { return Json::parse(SETTING_TABLE); }

Json production_draft() {
    return Json{{"title", "账本风波"}, {"adapted_novel", ADAPTED}, {"adaptation_notes", Json::array({"换成拍卖行与物流公司"})}};
}

// The outcome under series_resolution is the same LOCKED_OUTCOME that production_script puts into
// the final episode; keep both on that one constant.
Json production_bible() {
    Json characters = Json::array();
    for (const auto& [id, name, role] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"C_LW", "林晚", "主角"}, {"C_ZK", "周凯", "反派"}, {"C_CS", "陈叔", "父亲旧友"},
             {"C_LM", "林母", "母亲"}, {"C_BA", "保安", "路人"}})
        characters.push_back(Json{{"id", id}, {"name", name}, {"role", role}});
    return Json{{"logline", "林晚被周凯拿假账本逼债，最后在董事会上公开全部假账"},
                {"genre", "都市逆袭"},
                {"theme", "真相不怕晚"},
                {"world_rules", Json::array({"拍卖行讲究签名与账目"})},
                {"tone", "紧张"},
                {"visual_motifs", Json::array({"黑色账本"})},
                {"characters", characters},
                {"relationships", Json::array({Json{{"from", "林晚"}, {"to", "周凯"}, {"type", "债务"}},
                                               Json{{"from", "陈叔"}, {"to", "林晚"}, {"type", "父亲旧友"}}})},
                {"timeline", Json::array({Json{{"event", "上门逼债"}, {"cause", "假账本"}, {"effect", "林晚调查"}}})},
                {"fixed_facts", Json::array({"账本是林父留下的"})},
                {"forbidden_changes", Json::array()},
                {"open_questions", Json::array()},
                {"series_resolution", Json{{"central_question", "林晚能否洗清父亲背上的假债务"},
                                           {"outcome", LOCKED_OUTCOME},
                                           {"final_state", "林晚接手父亲的公司，陈叔留在她身边"}}}};
}

Json production_comparison() {
    return Json{{"original_plot", "林秀被周德海以伪造欠条逼债，最后揭穿伪造。"},
                {"adapted_plot", "林晚被周凯拿假账本逼债，在董事会上公开全部假账。"},
                {"characters", Json::array({Json{{"original", Json{{"name", "林秀"}, {"occupation", "会计"}, {"plot", "查账"}}},
                                                 {"adapted", Json{{"name", "林晚"}, {"occupation", "鉴定师"}, {"plot", "揭穿"}}}}})}};
}

Json production_card(int episode, int total) {
    // The gate-passing card of the story fixtures, told with this cast.
    std::string text = app::json::dump_compact(good_card(episode, total));
    text = app::text::replace_all(text, "沈砚", "陈叔");
    text = app::text::replace_all(text, "周伯", "周凯");
    return Json::parse(text);
}

// Starts from the storyboard fixture's script and overwrites parts of it, so whatever is not set
// here, such as the number of scenes and of spoken lines, comes from that fixture.
Json production_script(int episode, bool final) {
    Json script = storyboard_episode().script;
    script["episode"] = episode;
    script["title"] = "账本" + episode_text(episode);
    script["estimated_seconds"] = 75;
    // Runs on across the scenes, so the script draws successive entries of LINES; ten spoken lines
    // are the most it can serve.
    std::size_t line = 0;
    for (std::size_t k = 0; k < script["scenes"].size(); ++k) {
        Json& scene = script["scenes"][k];
        scene["interior"] = true;
        scene["time"] = "夜";
        scene["action"] = ACTIONS[k];
        if (*TRANSITIONS[k]) scene["transition"] = TRANSITIONS[k];
        for (auto& spoken : scene["dialogue"]) {
            spoken["line"] = LINES[line][0];
            spoken["delivery"] = LINES[line++][1];
        }
    }
    script["summary"] = "林晚在" + episode_text(episode) + "拿回父亲的账本，周凯夺账本失败。";
    // The plan stages the bag the script only implies.
    script["asset_refs"] = Json::array({"林晚", "周凯", "账本", "手提包"});
    script["continuity_out"] = Json{{"林晚", episode_text(episode) + "末握着账本"}};
    if (final) script["final_resolution"] = Json{{"scene_id", "S5"}, {"outcome", LOCKED_OUTCOME}};
    return script;
}

Json production_assets() {
    Json assets = storyboard_episode().assets;
    // Each prompt is rebuilt from the item's own name, so every item here needs a name that is a
    // string.
    for (const char* kind : {"characters", "locations", "props"})
        for (auto& item : assets[kind]) item["prompt"] = item["name"].get<std::string>() + "，写实短剧风格，细节清楚";
    return assets;
}

// Keeps no state between calls: the prompt file chooses the fixture, whatever the order of
// requests. Only the outline, script and storyboard answers read the payload, which stays null
// when the request has no user text.
LlmReply production_answer(const LlmRequest& request) {
    const std::string prompt = stage_prompt_of(request);
    const Json payload = request.user_text().empty() ? Json() : leading_json(request.user_text());
    if (prompt == "character_rename.txt") return answer(production_rename_plan());
    if (prompt == "setting_rewrite.txt") return answer(production_setting_table());
    if (prompt == "novel_rewrite.txt" || prompt == "novel_tidy.txt") return answer(production_draft());
    if (prompt == "story_bible.txt") return answer(production_bible());
    if (prompt == "story_comparison.txt") return answer(production_comparison());
    if (prompt == "series_outline_batch.txt") return answer(outline_batch(payload));
    if (prompt == "episode_script.txt")
        return answer(production_script(payload["episode_card"]["episode"].get<int>(),
                                        payload.value("is_final_episode", false)));
    if (prompt == "assets.txt") return answer(production_assets());
    if (prompt == "storyboard.txt") return answer(storyboard_plan_for(storyboard_episode_of(payload)));
    return http_error(400, R"({"error":{"message":"no production fixture for this request"}})");
}

// ---- the services ---------------------------------------------------------------

ProductionFakes::ProductionFakes(std::chrono::milliseconds latency) : video(std::string(), true) {
    set_latency(latency);
    llm.set_default([this](const LlmRequest& request) {
        // Comes before the answer is built, so a blocking hook holds the reply back.
        notify(llm_route_of(request));
        LlmReply reply = production_answer(request);
        // Read for each request, so set_latency also reaches model answers that are still to be
        // built.
        reply.delay_ms = latency_ms_.load();
        return reply;
    });
    images.on_request = [this](const std::string&) { notify("image:generate"); };
    video.on_create = [this] { notify("video:create"); };
}

void ProductionFakes::set_latency(std::chrono::milliseconds latency) {
    latency_ms_ = static_cast<int>(latency.count());
    // The image and video fakes keep their own delay, so they have to be set along with
    // latency_ms_.
    images.delay_ms = latency_ms_.load();
    video.latency_ms = latency_ms_.load();
}

void ProductionFakes::on_paid_request(std::function<void(const std::string&)> hook) {
    // notify reads hook_ under the same mutex. A request that has already copied the old hook
    // still calls that one.
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void ProductionFakes::notify(const std::string& route) {
    std::function<void(const std::string&)> hook;
    {
        // Copied under the lock and called outside it, so a hook may block or install another hook
        // without stopping other requests or deadlocking.
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) hook(route);
}

app::models::ProjectConfig ProductionFakes::config(int episodes, int pilot, const std::string& video_mode) const {
    app::models::ProjectConfig cfg = story_config(episodes);
    cfg.title = "雨夜欠条";
    cfg.original_title = "雨夜欠条";
    cfg.source_text = fixture_novel();
    cfg.pilot_episodes = pilot;
    cfg.api = llm.config();
    cfg.image.enabled = true;
    cfg.image.provider = "ark";
    cfg.image.base_url = images.base_url();
    cfg.image.api_key = "sk-image-test";
    cfg.video.mode = video_mode;
    // In other modes the video address and key stay as story_config left them, while the image
    // service points here in every mode.
    if (video_mode == "ark") {
        cfg.video.base_url = video.base_url();
        cfg.video.api_key = "sk-video-test";
    }
    return cfg;
}

// Rebuilt from the servers' logs on each call, with no counters to keep in step; a route without
// requests is missing from the map, not zero.
CountMap ProductionFakes::counts() const {
    CountMap out;
    for (const auto& r : llm.requests()) ++out[llm_route_of(r)];
    // Two submit paths count as generation and the query path as a poll; any other path falls to
    // download.
    for (const auto& r : images.server().requests())
        ++out[r.path == "/images/generations" || r.path == "/api/v3/tasks/create" ? "image:generate"
              : r.path == "/api/v3/tasks/query"                                  ? "image:poll"
                                                                                 : "image:download"];
    for (const auto& r : video.server.requests()) {
        // The method decides first: POST creates, DELETE cancels, and only what remains is split
        // by path.
        if (r.method == "POST") ++out["video:create"];
        else if (r.method == "DELETE") ++out["video:cancel"];
        else if (app::text::starts_with(r.path, "/v/")) ++out["video:download"];
        else ++out["video:poll"];
    }
    return out;
}

CountMap ProductionFakes::paid_counts() const {
    CountMap out;
    // The prefix also matches "llm:?", so unrecognised model requests count as paid.
    for (const auto& [route, n] : counts())
        if (app::text::starts_with(route, "llm:") || route == "image:generate" || route == "video:create") out[route] = n;
    return out;
}

app::models::JobStatus run_job(const app::models::ProjectConfig& cfg, const std::filesystem::path& folder,
                               const std::string& mode, std::chrono::seconds timeout) {
    namespace pl = app::pipeline;
    const auto job = pl::start_pipeline(cfg, folder, mode);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits for the thread, not for a status; an id without a thread state counts as ended. The
    // record is read only after that.
    while (pl::job_thread_state(job->id).value_or(false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            pl::REGISTRY().cancel(job->id);
            throw std::runtime_error("production job did not end in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pl::REGISTRY().get(job->id);
}

std::vector<std::string> count_differences(const CountMap& expected, const CountMap& actual) {
    std::vector<std::string> out;
    CountMap all = expected;
    // emplace leaves existing keys alone, so this only adds the routes that expected lacks; the
    // value 0 is never read.
    for (const auto& [route, n] : actual) all.emplace(route, 0);
    for (const auto& [route, n] : all) {
        // A missing route counts as 0: 16 expected video:create requests and none received give
        // "video:create: 16 -> 0", while 0 against a missing route gives no entry.
        const auto a = expected.count(route) ? expected.at(route) : 0;
        const auto b = actual.count(route) ? actual.at(route) : 0;
        if (a != b) out.push_back(route + ": " + std::to_string(a) + " -> " + std::to_string(b));
    }
    return out;
}

}  // namespace test_support
