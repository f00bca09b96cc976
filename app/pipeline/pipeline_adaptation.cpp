// Step 2, "剧情发展": the novel becomes the adapted story with its title,
// story bible and comparison. Orchestration only; the rules live in
// app/story (adaptation, fingerprints, story_comparison).
#include <filesystem>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/project_paths.h"
#include "app/project/storage.h"
#include "app/story/adaptation.h"
#include "app/story/quality_gates.h"
#include "app/story/story_comparison.h"

namespace app::pipeline {

namespace {

// These names are relative to the project folder. The draft and bible names also stand as literals
// in LEGACY_ENTRIES, so a change here must be repeated there or the archive step misses the file.
constexpr const char* RENAME_FILE = "00_character_rename_map.json";
constexpr const char* SETTING_FILE = "00_setting_map.json";
constexpr const char* DRAFT_FILE = "00_adapted_novel.json";
constexpr const char* DRAFT_TEXT_FILE = "00_adapted_novel.txt";
constexpr const char* BIBLE_FILE = "01_story_bible.json";

// The schema texts only go along with the prompts. Replies are still type-checked in the code that
// reads them, and a key changed here must change there too, such as adapted_novel.
constexpr const char* RENAME_SCHEMA =
    "{characters:[{original_name,new_name,role,aliases:[]}],locations:[{original_place,new_place,aliases:[]}],rules:[]}";
constexpr const char* SETTING_SCHEMA =
    "{locations:[{original,new}],amounts:[{original,new}],industries:[{original,new}],world_changes:[],"
    "character_changes:[],plot_changes:[{original_beat,new_beat,reason}],notes:[]}";
constexpr const char* TIDY_SCHEMA = "{title,edit_needed,adapted_novel,adaptation_notes:[]}";
constexpr const char* REWRITE_SCHEMA = "{title,adapted_novel,adaptation_notes:[]}";
constexpr const char* SEED_SCHEMA = "{genre,emotion,audience_payoff}";
constexpr const char* REVIEW_SCHEMA = "{opening_distinct,conflict_distinct,resolution_distinct,complete,reason}";
constexpr const char* BIBLE_SCHEMA =
    "{logline,genre,theme,world_rules:[],tone,visual_motifs:[],characters:[],relationships:[],timeline:[],"
    "fixed_facts:[],forbidden_changes:[],open_questions:[],series_resolution:{central_question,outcome,final_state}}";

// Archived in this order when an old draft predates the setting table.
const std::vector<std::string> LEGACY_ENTRIES = {
    "00_adapted_novel.json", "00_adapted_novel.txt",   "01_story_bible.json",      "01_story_comparison.json",
    "02_series_outline.json", "02_outline_plan.json",  "02_story_suggestions.json", "03_scripts",
    "03_scripts_txt",         "03_scripts_index.json", "04_assets.json",           "04_character_images",
    "04_character_images.json", "04_asset_images",     "04_asset_images.json",     "05_storyboards",
    "05_storyboards_index.json", "06_video_jobs.json", "06_video_clips",           "07_final_episodes",
    "07_final_episodes.json", "manifest.json"};

// The novel goes whole into paid requests: text that is no UTF-8 is refused
// before the first one, not after the model has been paid for a broken body.
void check_novel_encoding(const std::string& source) {
    // The offset is a zero-based byte position, and the message gives one-based positions. If two
    // three-byte characters precede the bad byte, the offset is 6 and the message names byte 7,
    // near character 3.
    const std::size_t bad = text::invalid_utf8_at(source);
    if (bad == std::string::npos) return;
    throw ValueError("小说原文不是有效的 UTF-8 文本（第 " + std::to_string(bad + 1) + " 个字节起无法识别，位于第 " +
                     std::to_string(text::length(std::string_view(source).substr(0, bad)) + 1) +
                     " 个字附近），未发送任何模型请求；请把小说另存为 UTF-8 编码后重新导入");
}

// Keeps the three lists of a real plan, all empty, so readers find the usual shape and nothing
// gets renamed.
Json tidy_plan() {
    return Json{{"characters", Json::array()},
                {"locations", Json::array()},
                {"rules", Json::array()},
                {"note", "改编幅度0%：仅理顺，不改任何命名"}};
}

// Lives in memory only. The tidy branch never writes SETTING_FILE, which is why a later run at a
// middle level can find a draft without a setting table and archive the old outputs.
Json tidy_setting_table() {
    return Json{{"locations", Json::array()},         {"amounts", Json::array()},
                {"industries", Json::array()},        {"world_changes", Json::array()},
                {"character_changes", Json::array()}, {"plot_changes", Json::array()},
                {"notes", Json::array({"改编幅度0%：仅理顺，保留原设定"})}};
}

Json empty_plan() { return Json{{"characters", Json::array()}, {"locations", Json::array()}, {"rules", Json::array()}}; }

// Returns a copy, or null when the record is no object or lacks the key, so callers can test the
// type of a model reply without an exception.
Json member(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) ? record.at(key) : Json();
}

// Only a JSON true counts. The text "true", the number 1 and a missing key all give false, so a
// sloppy review reply reads as a rejection.
bool is_true(const Json& record, const char* key) {
    const Json v = member(record, key);
    return v.is_boolean() && v.get<bool>();
}

// A seed text: a text of 1 to 40 characters once trimmed.
bool seed_text(const Json& seed, const char* key) {
    // The length is taken after trimming: blanks alone count as 0 and fail, 40 characters pass and
    // 41 fail. The stored value itself is not trimmed here, so the caller strips it again.
    const Json v = member(seed, key);
    if (!v.is_string()) return false;
    const std::size_t n = text::length(text::strip(v.get_ref<const std::string&>()));
    return n >= 1 && n <= 40;
}

// The source novel's title: the configured one, else the one the folder's name gives.
std::string original_title_of(const Pipeline& p) {
    // A resumed path may end in a separator, which leaves filename() empty.
    const stdfs::path folder = p.dir.has_filename() ? p.dir : p.dir.parent_path();
    return project_paths::source_title(p.cfg.original_title, folder.filename().string());
}

// Settles the series title, stores it in the draft when it changes, and saves the configuration.
void settle_title(Pipeline& p, Json& draft, bool tidy) {
    // The original title is settled first because every branch compares with it. A draft that is
    // no object has an empty title here and ends in the error below unless the run is tidy.
    const std::string original = original_title_of(p);
    const std::string draft_title = draft.is_object() ? adaptation::_text(member(draft, "title")) : "";
    std::string title;
    if (tidy) {
        title = original;
        // A missing title reads as null, which also differs from the original, so it gets filled
        // in. An equal title causes no write.
        if (draft.is_object() && member(draft, "title") != Json(original)) {
            draft["title"] = original;
            storage::write_json(p.dir / DRAFT_FILE, draft);
        }
    } else if (!draft_title.empty() && draft_title != original) {
        title = draft_title;
    } else {
        // Reached when the draft has no title or still carries the original one. The model gets at
        // most the first 6000 characters and one try; if it returns nothing or the old title, the
        // throw comes before the draft or the configuration is touched.
        if (!draft.is_object()) throw ValueError("改写底稿不是 JSON 对象，无法确定新标题");
        const std::string body = value::text_or_empty(member(draft, "adapted_novel"));
        const Json answer = p.call("novel_title.txt",
                                   Json{{"original_title", original}, {"adapted_novel", text::left(body, 6000)}},
                                   "{title}", 1000);
        title = answer.is_object() ? adaptation::_text(member(answer, "title")) : "";
        if (title.empty() || title == original) throw ValueError("改写小说没有生成新的标题");
        draft["title"] = title;
        storage::write_json(p.dir / DRAFT_FILE, draft);
    }
    // Must run before the bible is built, since that request sends cfg.title. Storing the original
    // title as well means later runs take it from the configuration and no longer from the
    // folder's name.
    p.cfg.title = title;
    p.cfg.original_title = original;
    p._save_project_config();
}

}  // namespace

// Runs the whole step in order: rename plan, setting table, draft, title, bible, comparison. The
// strength picks one of three routes: tidy keeps names and settings, recreate writes a new story,
// and the levels between rename and rebuild. Returns the rename plan and the bible.
std::pair<Json, Json> Pipeline::_run_adaptation_and_bible() {
    check_novel_encoding(cfg.source_text);
    const Json strength(cfg.adaptation_strength);
    const std::string level = adaptation::strength_level(strength);
    const bool tidy = adaptation::is_tidy(strength);
    const bool recreate = level == "recreate";

    Json plan;
    std::string renamed;
    Json setting;
    if (recreate) {
        // A recreation asks for no names. It carries on a stored plan if there is one, else empty
        // lists, and leaves the source text and settings as they are.
        plan = storage::read_json(dir / RENAME_FILE, empty_plan());
        renamed = cfg.source_text;
        setting = Json::object();
    } else if (tidy) {
        status("命名统一", 1, "改编幅度 0%：保留原人物与地点命名，不改名");
        plan = tidy_plan();
        renamed = cfg.source_text;
        setting = tidy_setting_table();
        status("设定重构", 2, "改编幅度 0%：保留原设定与原数字，仅整理文字");
    } else {
        status("命名统一", 1, "自动识别人物与地点，建立全局唯一改名映射（全自动，无需人工）");
        const auto ask_plan = [&] {
            return call("character_rename.txt", Json{{"title", cfg.title}, {"source", cfg.source_text}}, RENAME_SCHEMA,
                        20000);
        };
        // A stored plan that cannot rename anyone (the tidy plan, the empty plan
        // of a recreation) is no plan for this level: ask for a real one, so the
        // old outputs are archived below instead of failing on every rerun.
        const Json stored = storage::read_json(dir / RENAME_FILE);
        // This branch bypasses checkpoint, so it calls ensure_running and replaces the unusable
        // file itself.
        if (!stored.is_null() && !adaptation::has_usable_character_entry(stored)) {
            ensure_running();
            plan = ask_plan();
            storage::write_json(dir / RENAME_FILE, plan);
        } else {
            plan = checkpoint(RENAME_FILE, ask_plan);
        }
        // Renaming comes before the setting plan, so the model plans settings on text that already
        // has the new names, and the table is repaired against that same text.
        renamed = adaptation::_rename_places(adaptation::_rename_characters(cfg.source_text, plan), plan);
        // Has to stand before the checkpoint below, which produces the setting table; afterwards
        // the missing file could no longer be noticed. The rename map is not among the archived
        // entries, so the plan just settled stays in place.
        if (!stdfs::exists(dir / SETTING_FILE) && stdfs::exists(dir / DRAFT_FILE)) _archive_legacy_adaptation();
        status("设定重构", 2, "规划背景、人物处境、行业、金额和关键剧情的全面改编");
        setting = checkpoint(SETTING_FILE, [&] { return _setting_plan(renamed, plan); });
    }

    // Written on every route, so the file matches the plan in use, including the empty tidy one.
    // _run_comparison_only reads it back later.
    storage::write_json(dir / RENAME_FILE, plan);
    // A recreation leaves an existing source.txt alone; the other routes rewrite it on each run.
    // The file gets the setting replacements applied, while the rewrite request below sends the
    // renamed text and the table separately.
    if (!(recreate && stdfs::exists(dir / "source.txt")))
        storage::write_text(dir / "source.txt", adaptation::_replace_settings(renamed, setting));

    status("小说自动重写", 2,
           tidy       ? "仅理顺原文为通顺底稿（保留人名剧情数字）"
           : recreate ? "独立创作并检查开场、冲突和结局"
                      : "把原小说重写为指纹全新的短剧剧情底稿");

    // Serves the tidy and the middle levels; a recreation uses _recreate_novel instead.
    const auto rewrite_novel = [&]() -> Json {
        const Json payload{{"title", cfg.title},
                           {"genre", cfg.genre},
                           {"character_rename_map", plan},
                           {"setting_map", setting},
                           {"source", renamed}};
        const Json raw = call(tidy ? "novel_tidy.txt" : "novel_rewrite.txt", payload, tidy ? TIDY_SCHEMA : REWRITE_SCHEMA,
                              40000);
        if (tidy) {
            // The tidy reply is judged against the input text. The stored edit_needed comes from
            // comparing the chosen body with that text, not from the model's own claim, and the
            // model's notes are dropped when the text stayed the same, as they would describe
            // edits that were not taken.
            auto [body, reason] = adaptation::select_tidy_draft(renamed, raw);
            const bool edited = body != renamed;
            Json notes = Json::array({reason});
            const Json model_notes = edited ? member(raw, "adaptation_notes") : Json();
            if (model_notes.is_array())
                for (const auto& note : model_notes) notes.push_back(note);
            return Json{{"title", cfg.title}, {"adapted_novel", body}, {"edit_needed", edited}, {"adaptation_notes", notes}};
        }
        // The tidy branch has already returned, so these checks hold for the middle levels only.
        // Throwing inside the callback means checkpoint receives no draft from a reply that is no
        // object or has a blank story.
        if (!raw.is_object()) throw ValueError("小说改写未通过深度改编质量门：模型未返回 JSON 对象");
        if (text::strip(value::text_or_empty(member(raw, "adapted_novel"))).empty())
            throw ValueError("小说改写未通过深度改编质量门：改写小说为空");
        return raw;
    };
    Json draft = checkpoint(DRAFT_FILE, [&] { return recreate ? _recreate_novel() : rewrite_novel(); });

    settle_title(*this, draft, tidy);

    // A tidy draft keeps its outer whitespace, because it should differ from the source only where
    // it was edited. Other drafts are trimmed. A blank story is an error on every route.
    std::string final_text = draft.is_object() ? value::text_or_empty(member(draft, "adapted_novel")) : "";
    if (!tidy) final_text = text::strip(final_text);
    if (text::strip(final_text).empty()) throw ValueError("小说自动重写没有返回 adapted_novel");
    // Writes the trimmed story back so that the JSON draft, the text file and the bible request
    // all hold the same text.
    if (draft.is_object() && member(draft, "adapted_novel") != Json(final_text)) {
        draft["adapted_novel"] = final_text;
        storage::write_json(dir / DRAFT_FILE, draft);
    }
    // The plain text copy is the input of a later _run_comparison_only.
    storage::write_text(dir / DRAFT_TEXT_FILE, final_text);

    status("剧情发展", 4, "整理主线、人物关系、关键事件与时间线");
    const Json bible = checkpoint(BIBLE_FILE, [&] { return _build_bible(final_text, plan); });

    // The comparison is an extra: an existing one is kept, and a failure becomes a soft issue, so
    // the plan and bible are still returned. The cancellation handler stands first so that a stop
    // leaves this method instead of being noted as a failed comparison.
    if (!stdfs::exists(dir / story_comparison::ARTIFACT)) {
        status("剧情发展", 4, "对照原著与改编稿，整理核心剧情和人物变化");
        try {
            _save_story_comparison(final_text, bible, plan);
        } catch (const PipelineCancelled&) {
            throw;
        } catch (const std::exception& e) {
            _soft_issue("剧情发展", "原著与改编对比", std::string("生成失败，可在第 2 步单独重试：") + e.what());
        }
    }
    return {plan, bible};
}

Json Pipeline::_setting_plan(const std::string& source, const Json& rename_plan) {
    Json reply;
    bool is_object = false;
    // Two tries at most, and only a reply that is no object leads to the second, which carries an
    // explicit retry instruction.
    for (int attempt = 0; attempt < 2 && !is_object; ++attempt) {
        const Json payload{{"title", cfg.title},
                           {"source", source},
                           {"rename_map", rename_plan},
                           {"retry_instruction", attempt == 0 ? "" : "上次返回的不是 JSON 对象，必须只输出一个 JSON 对象"}};
        reply = call("setting_rewrite.txt", payload, SETTING_SCHEMA, 16000);
        is_object = reply.is_object();
    }
    if (!is_object) throw ValueError("设定改写表未通过深度改编质量门：模型未返回 JSON 对象");
    Json table = adaptation::repair_mapping(std::move(reply), source);
    // Too few plot changes are no error; they only add a note for later stages. A source of 1200
    // characters with 2 changes gets the note, while one of 999 characters with 1 change does not.
    const std::size_t required = text::length(source) >= 1000 ? 3 : 1;
    if (table["plot_changes"].size() < required) {
        if (!table.contains("notes") || !table["notes"].is_array()) {
            // A notes value that is not a list keeps its content as the first note.
            const Json old = table.contains("notes") ? table["notes"] : Json();
            table["notes"] = value::is_empty(old) ? Json::array() : Json::array({old});
        }
        table["notes"].push_back("提示后续阶段：需自行重构开端、中段冲突与结局的因果顺序");
    }
    return table;
}

// The writing request never contains the source novel. The source goes only to the seed request
// and the review, so the writer sees three short seed texts and, on the second try, the reason for
// the rejection. Adding the source to that payload would defeat the separation.
Json Pipeline::_recreate_novel() {
    const std::string& source = cfg.source_text;
    const Json seed = call("recreation_seed.txt", Json{{"source", source}}, SEED_SCHEMA, 1500);
    // The seed gets no second try. This check also guarantees that the three fields are strings,
    // which the get calls below rely on.
    if (!seed.is_object() || !seed_text(seed, "genre") || !seed_text(seed, "emotion") || !seed_text(seed, "audience_payoff"))
        throw ValueError("完全重写未生成有效的题材和情绪方向");
    Json payload{{"inspiration",
                  Json{{"genre", text::strip(seed["genre"].get<std::string>())},
                       {"emotion", text::strip(seed["emotion"].get<std::string>())},
                       {"audience_payoff", text::strip(seed["audience_payoff"].get<std::string>())}}}};
    std::string reason;
    // With the seed, this makes at most five requests: one seed, two drafts and two reviews. A
    // blank draft skips its review.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Json draft = call("novel_recreate.txt", payload, REWRITE_SCHEMA, 40000);
        const Json body = member(draft, "adapted_novel");
        if (!body.is_string() || text::strip(body.get_ref<const std::string&>()).empty()) {
            reason = "需要提交有明确结局的完整故事。";
        } else {
            const Json review = call("recreation_review.txt",
                                     Json{{"original_source", source}, {"candidate", body}}, REVIEW_SCHEMA, 2500);
            // All four flags must be true. A review that is no object counts as a rejection and
            // falls through to the default reason.
            if (review.is_object() && is_true(review, "opening_distinct") && is_true(review, "conflict_distinct") &&
                is_true(review, "resolution_distinct") && is_true(review, "complete"))
                return draft;
            reason = text::strip(value::text_or_empty(member(review, "reason")));
            if (reason.empty()) reason = "重新构思开场、核心事件链和结局，交付完整故事。";
        }
        // Only the first rejection is fed back to the writer. The second has no try left and ends
        // up in the error text.
        if (attempt == 0) payload["rejection_reason"] = reason;
    }
    throw ValueError("完全重写校验失败，已重试一次。" + reason);
}

Json Pipeline::_build_bible(const std::string& adapted_source, const Json& rename_plan) {
    Json plan = rename_plan;
    // A null plan means the caller has none at hand, so the stored one is used, or an empty object
    // if that is missing or empty.
    if (plan.is_null()) {
        plan = storage::read_json(dir / RENAME_FILE, Json::object());
        if (value::is_empty(plan)) plan = Json::object();
    }
    Json raw = call("story_bible.txt",
                    Json{{"title", cfg.title}, {"genre", cfg.genre}, {"character_rename_map", plan}, {"source", adapted_source}},
                    BIBLE_SCHEMA, 20000);
    if (!raw.is_object()) throw ValueError("主线未通过深度改编质量门：模型未返回 JSON 对象");
    // Strengths that need no fingerprint rewrite return the reply here, so the repair and the
    // ending check below apply to the others only.
    if (!adaptation::needs_fingerprint_rewrite(Json(cfg.adaptation_strength))) return raw;
    // Amounts the adapted story itself uses are its own, not leftovers.
    adaptation::Fingerprint fingerprint = adaptation::source_fingerprint(cfg.source_text);
    const std::set<std::string> own = adaptation::money_terms(adapted_source);
    for (const auto& amount : own) fingerprint.amounts.erase(amount);
    // The repaired fields are renumbered as one artefact, so two source
    // amounts never end up as one new amount in different fields.
    Json repaired = Json::object();
    // Only fields that are present with the expected type are collected, so the merge below adds
    // no null fields. The rest of the bible, such as timeline and characters, stays as the model
    // wrote it.
    for (const char* key : {"logline", "theme", "tone"})
        if (raw.contains(key) && raw[key].is_string()) repaired[key] = raw[key];
    if (raw.contains("series_resolution") && raw["series_resolution"].is_object())
        repaired["series_resolution"] = raw["series_resolution"];
    repaired = adaptation::sanitize_fingerprints_value(repaired, fingerprint, own);
    for (auto it = repaired.begin(); it != repaired.end(); ++it) raw[it.key()] = it.value();
    // Runs after the merge, so it judges the repaired ending. A missing series_resolution reaches
    // the check as null.
    const auto issues = quality_gates::resolution_issues(member(raw, "series_resolution"));
    if (!issues.empty()) throw ValueError("改编主线尚未收束：" + text::join(issues, "；"));
    return raw;
}

void Pipeline::_save_story_comparison(const std::string& adapted_source, const Json& bible, const Json& rename_plan) {
    // The lambda hands over the pipeline's own call, so the comparison's requests go the same way
    // as all others here.
    const Json record = story_comparison::generate(
        [this](const std::string& prompt, const Json& payload, const std::string& schema, int tokens) {
            return call(prompt, payload, schema, tokens);
        },
        cfg.source_text, adapted_source, bible, rename_plan);
    // A stop that came in during generation must leave no new file, because the main run skips the
    // comparison once the file exists.
    ensure_running();
    storage::write_json(dir / story_comparison::ARTIFACT, record);
}

// Rebuilds the comparison alone from the files of an earlier run, without testing for an existing
// one, so a successful run replaces it. Needs a job to be set, since job->id is used throughout.
// Errors inside the try end as a job state and do not reach the caller.
void Pipeline::_run_comparison_only() {
    // Comes before any work, so that a stop signal left from an earlier run does not end this one.
    clear_stop_signal(dir);
    REGISTRY().update(job->id, {{"state", "running"}, {"stage", "生成剧情对比"}, {"step", 2}});
    try {
        check_novel_encoding(cfg.source_text);
        const std::string adapted = fs::read_utf8(dir / DRAFT_TEXT_FILE);
        const Json bible = storage::read_json(dir / BIBLE_FILE);
        const Json plan = storage::read_json(dir / RENAME_FILE, Json::object());
        _save_story_comparison(adapted, bible, plan);
        REGISTRY().update(job->id, {{"state", "completed"}, {"progress", 100}, {"message", "剧情对比已生成"}});
    } catch (const PipelineCancelled&) {
        REGISTRY().update(job->id, {{"state", "cancelled"}, {"message", "剧情对比生成已停止"}});
    } catch (const std::exception& e) {
        REGISTRY().update(job->id, {{"state", "failed"}, {"message", std::string(e.what())}});
    }
}

// Moves old outputs into a time-stamped folder inside the project; nothing is deleted, and no
// folder appears when there is nothing to move.
void Pipeline::_archive_legacy_adaptation() {
    const stdfs::path base = dir / "legacy_adaptation_backup";
    const std::string stamp = fs::timestamp_compact();
    stdfs::path backup;
    // The folder is made on the first move; a second archive in the same
    // second gets a folder of its own instead of mixing with the first.
    const auto move = [&](const stdfs::path& from) {
        if (backup.empty()) {
            backup = storage::unique_path(base / stamp);
            stdfs::create_directories(backup);
        }
        stdfs::rename(from, backup / from.filename());
    };
    for (const auto& name : LEGACY_ENTRIES) {
        std::error_code ec;
        // Looks at the entry itself and not at a link's target, so a dangling link is moved too.
        // If the query fails, the entry counts as absent.
        if (stdfs::exists(stdfs::symlink_status(dir / name, ec))) move(dir / name);
    }
    // The paths are collected first and moved afterwards, because renaming entries during the loop
    // would change the folder while it is being read.
    std::vector<stdfs::path> batches;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && text::starts_with(name, "02_outline_batch_") && text::ends_with(name, ".json"))
            batches.push_back(entry.path());
    }
    for (const auto& path : batches) move(path);
    if (stdfs::exists(dir / "08_integrity_report.json")) move(dir / "08_integrity_report.json");
}

// The fingerprint is taken anew on each call from the untouched novel in cfg.source_text, not from
// the renamed text, so the stages are checked against the original names and amounts.
std::vector<std::string> Pipeline::_adaptation_issues(const std::vector<std::pair<std::string, Json>>& stages) const {
    return adaptation::check_stages(adaptation::source_fingerprint(cfg.source_text), stages);
}

}  // namespace app::pipeline
