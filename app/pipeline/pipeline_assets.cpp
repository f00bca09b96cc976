// Step 5: the asset library from one model call, then the locked reference
// images: portraits of characters and stills of locations and props, each
// recorded in its index as soon as it ends so no paid image is made twice.
#include <algorithm>
#include <set>
#include <vector>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/assets/pilot_scope.h"
#include "app/assets/reference_sheets.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/base/worker_pool.h"
#include "app/pipeline/pipeline.h"

namespace app::pipeline {

// Turns the bible, outline and scripts into one asset library through a single model call, then
// makes the images that library describes. Portraits and stills follow the same pattern: collect
// the entries in scope, drop those that already have an image, and hand the rest to a worker pool
// whose results are handled in completion order. Ids tie the steps together, because the scope
// filter and the index records use the same id, and portrait paths are built from it too. A failed
// image is recorded as failed, and under krea2 it is raised as an error as well.
const char* const Pipeline::ASSETS_SCHEMA = "{characters:[],locations:[],props:[]}";

using fields::_get;

namespace {

constexpr std::size_t OUTLINE_HINT_CHARS = 1200;
constexpr std::size_t SUMMARY_CHARS = 220;
constexpr std::int64_t IMAGE_WORKER_CEILING = 6;
constexpr const char* PORTRAIT_STAGE = "人物定妆图";
constexpr const char* STILL_STAGE = "场景道具设定图";
constexpr const char* MISSING_PROMPT = "缺少人物形象提示词";

std::string as_text(const Json& v) { return value::text_or_empty(v); }

// The ids of a scope, as text; nullopt for the full scope.
std::optional<std::set<std::string>> scope_of(const Json& ids) {
    // Null and empty differ: null means no filter, so every entry runs, while an empty array gives
    // an empty set that matches nothing. A single value that is not an array counts as a scope of
    // one.
    if (ids.is_null()) return std::nullopt;
    std::set<std::string> out;
    if (ids.is_array())
        for (const auto& id : ids) out.insert(value::text_form(id));
    else
        out.insert(value::text_form(ids));
    return out;
}

std::size_t image_workers(std::int64_t concurrency, std::size_t pending) {
    // The smallest of the three limits wins, but never below one worker. With concurrency 10, 20
    // pending images get 6 workers and 4 pending images get 4; concurrency 0 still gives 1.
    return static_cast<std::size_t>(std::max<std::int64_t>(
        1, std::min<std::int64_t>({concurrency, IMAGE_WORKER_CEILING, static_cast<std::int64_t>(pending)})));
}

std::string progress_message(std::size_t k, std::size_t n, const char* unit) {
    return "已处理 " + std::to_string(k) + "/" + std::to_string(n) + unit;
}

}  // namespace

// ---- the asset library --------------------------------------------------------

Json Pipeline::_outline_asset_hint(const Json& outline) {
    Json hints = Json::array();
    if (!outline.is_array()) return hints;
    for (const auto& card : outline) {
        if (!card.is_object()) continue;
        std::vector<std::string> parts;
        // Key order matters, because the joined text is cut from the left below: when a card is
        // long, the premise survives and the twist at the end is lost first.
        for (const char* key :
             {"premise", "conflict", "continuity_in", "continuity_out", "opening_hook", "ending_hook", "twist_payoff"})
            parts.push_back(as_text(_get(card, key)));
        hints.push_back(Json{{"episode", _get(card, "episode")},
                             {"title", as_text(_get(card, "title"))},
                             {"text", text::left(text::join(parts, " "), OUTLINE_HINT_CHARS)}});
    }
    return hints;
}

Json Pipeline::_asset_digest(const Json& scripts) {
    Json digest = Json::array();
    if (!scripts.is_array()) return digest;
    for (const auto& script : scripts) {
        if (!script.is_object()) continue;
        Json scenes = Json::array();
        const Json& given = _get(script, "scenes");
        if (given.is_array())
            for (const auto& scene : given) {
                if (!scene.is_object()) continue;
                // Only an absent key becomes an empty array. A key that is present is passed on as
                // it stands, even when its value is null, unlike asset_refs below, where any falsy
                // value is replaced.
                const auto or_list = [&](const char* key) {
                    return scene.contains(key) ? scene[key] : Json::array();
                };
                scenes.push_back(Json{{"place", _get(scene, "place")},
                                      {"characters", or_list("characters")},
                                      {"props", or_list("props")}});
            }
        const Json& refs = _get(script, "asset_refs");
        // The digest carries a short summary, the references and the bare scene facts instead of
        // whole scripts, so the request grows with the number of scenes and not with the length of
        // their text.
        digest.push_back(Json{{"episode", _get(script, "episode")},
                              {"summary", text::left(as_text(_get(script, "summary")), SUMMARY_CHARS)},
                              {"asset_refs", value::truthy(refs) ? refs : Json::array()},
                              {"scenes", std::move(scenes)}});
    }
    return digest;
}

Json Pipeline::_build_assets(const Json& bible, const Json& outline, const Json& scripts) {
    Json payload = Json::object();
    payload["visual_style"] = cfg.visual_style;
    payload["bible"] = bible;
    payload["scripts"] = _asset_digest(scripts);
    payload["series_outline_hint"] = _outline_asset_hint(outline);
    Json answer = call("assets.txt", payload, ASSETS_SCHEMA, 30000);
    // Only the outer shape is checked: an array, a text or {} is refused, but an object with at
    // least one key passes even if some of the three lists are absent. Readers must therefore cope
    // with missing lists, as _character_images does.
    if (!answer.is_object() || answer.empty()) throw ValueError("资产模型未返回可用的资产库");
    return answer;
}

// ---- reference images -----------------------------------------------------------

void Pipeline::_generate_reference_images(const Json& assets, const Json& character_ids, const Json& visual_ids) {
    // The order decides what a failure holds back. Under krea2 a failed still is raised, so the
    // portraits are not begun; in the other branch image failures are only recorded, and the
    // stills follow whatever became of the portraits.
    if (cfg.image.uses_krea2()) {
        _asset_images(assets, visual_ids);
        _character_images(assets, character_ids);
    } else {
        _character_images(assets, character_ids);
        _asset_images(assets, visual_ids);
    }
}

void Pipeline::_character_images(const Json& assets, const Json& allowed_ids) {
    const Json& characters = _get(assets, "characters");
    const auto scope = scope_of(allowed_ids);
    // The item pointer refers into the assets argument, which must stay alive and unchanged until
    // the pool has finished. Copying a job into the pending list copies the pointer, not the
    // character.
    struct Job {
        const Json* item;
        std::string id;
    };
    std::vector<Job> jobs;
    if (characters.is_array()) {
        std::size_t position = 0;
        for (const auto& item : characters) {
            // Counted before the entry is looked at, so a malformed entry still uses up its
            // position. In a list of object, text, object, the last one gets position 3, not 2,
            // and ids built from positions do not shift.
            ++position;
            if (!item.is_object()) continue;
            std::string id = pilot_scope::position_id("characters", item, position);
            if (scope && !scope->count(id)) continue;
            jobs.push_back({&item, std::move(id)});
        }
    }
    // With images disabled the function leaves before it creates the folder or opens the index, so
    // portraits already on disk are not recorded either.
    if (jobs.empty() || !cfg.image.enabled) return;
    fs::make_dirs(character_images::image_folder(dir));
    const auto name_of = [](const Json& item) { return as_text(_get(item, "name")); };

    // Portraits already on disk are recorded instead of being paid for again.
    std::vector<Job> pending;
    character_images::edit_index(dir, [&](character_images::RecordMap& records) {
        bool changed = false;
        for (const auto& job : jobs) {
            const auto found = character_images::character_image_path(dir, Json(job.id));
            if (!found) {
                pending.push_back(job);
                continue;
            }
            const Json* old = character_images::lookup(records, job.id);
            // Starting from a copy of the old record keeps the fields not set below, such as a
            // prompt stored by an earlier run.
            Json record = old ? *old : Json::object();
            // A record that is already completed is rewritten only when its path differs from the
            // file found now, for instance after the project folder was moved.
            if (_get(record, "status") == "completed" && as_text(_get(record, "path")) == found->string()) continue;
            record["id"] = job.id;
            record["name"] = name_of(*job.item);
            record["status"] = "completed";
            record["path"] = found->string();
            character_images::store(records, record);
            changed = true;
        }
        // Tells edit_index whether any record was altered; a pass that only filled the pending
        // list reports false.
        return changed;
    });
    if (pending.empty()) return;

    const bool krea = cfg.image.uses_krea2();
    const std::string suffix = asset_images::image_suffix(cfg.image.provider.empty() ? "ark" : cfg.image.provider);
    const auto appearance = [](const Json& item) { return text::strip(as_text(_get(item, "prompt"))); };
    if (krea)
        for (const auto& job : pending) {
            // Base pictures are made one by one on the calling thread before the pool starts, so
            // an error here leaves the function before any worker runs. A character without a
            // prompt is passed over silently and gets its failed record from the worker below.
            ensure_running();
            const stdfs::path sheet = character_images::portrait_target(dir, Json(job.id), "png");
            const std::string prompt = appearance(*job.item);
            if (asset_images::_finished_file(sheet) || prompt.empty()) continue;
            const std::string shown = name_of(*job.item).empty() ? job.id : name_of(*job.item);
            status(PORTRAIT_STAGE, 47, "生成角色底图 · " + shown);
            reference_sheets::krea_character_base(cfg.image, prompt, sheet);
        }

    // Runs on a worker thread and only reads the shared job list, returning its outcome as a
    // record. Writing the index is left to the completion callback.
    const auto make = [&](std::size_t index) -> Json {
        // Kept outside the try block, so that a stop travels on as an exception and is not written
        // down as a failed portrait.
        ensure_running();
        const Job& job = pending[index];
        const std::string name = name_of(*job.item);
        const std::string prompt = appearance(*job.item);
        Json record{{"id", job.id}, {"name", name}};
        try {
            const stdfs::path target = character_images::portrait_target(dir, Json(job.id), suffix);
            // Tested before the prompt, so an existing picture counts as completed even if the
            // character has lost its prompt text.
            if (asset_images::_finished_file(target)) {
                record["status"] = "completed";
                record["path"] = target.string();
                return record;
            }
            if (prompt.empty()) {
                record["status"] = "failed";
                record["error"] = MISSING_PROMPT;
                return record;
            }
            if (krea)
                reference_sheets::krea_character_views(cfg.image, prompt, target);
            else
                asset_images::_generate_into(
                    cfg.image, reference_sheets::character_reference_prompt(Json(prompt), cfg.visual_style), target);
            record["status"] = "completed";
            record["path"] = target.string();
            record["prompt"] = prompt;
        } catch (const std::exception& e) {
            record["status"] = "failed";
            // The text goes through redact_error with the image settings first, because it is
            // stored in the index and, under krea2, quoted in the stage's error message.
            record["error"] = asset_images::redact_error(error_text(e), &cfg.image);
            record["prompt"] = prompt;
        }
        return record;
    };
    const std::size_t n = pending.size();
    std::size_t k = 0;
    worker_pool::run_in_completion_order("character-image", image_workers(cfg.image.concurrency, n), n, make, [&](Json& record) {
        // The index is updated before the failure test below, so the record of a failed portrait
        // is already stored when the error is raised.
        character_images::edit_index(dir, [&](character_images::RecordMap& records) {
            character_images::store(records, record);
            return true;
        });
        if (krea && record["status"] == "failed") {
            const std::string shown = as_text(record["name"]).empty() ? as_text(record["id"]) : as_text(record["name"]);
            asset_images::_raise_media_error("角色 " + shown + " 四视图生成失败：" + as_text(record["error"]));
        }
        ++k;
        // The whole image run moves the bar by one point: with four portraits the first gives
        // 47.25 and the last 48. Failed portraits count as processed.
        status(PORTRAIT_STAGE, Json(47.0 + static_cast<double>(k) / static_cast<double>(n)),
               progress_message(k, n, " 个角色"));
    });
}

void Pipeline::_asset_images(const Json& assets, const Json& allowed_ids) {
    if (!assets.is_object() || !cfg.image.enabled) return;
    const std::string provider = cfg.image.provider.empty() ? "ark" : cfg.image.provider;
    const Json records = asset_images::build_records(dir, assets, provider, cfg.visual_style);
    const auto scope = scope_of(allowed_ids);
    std::vector<Json> pending;
    for (const auto& record : records) {
        if (record["status"] == "completed") continue;
        // Both sides go through text_form, so an id given as a number and one given as text are
        // compared in the same form.
        if (scope && !scope->count(value::text_form(record["id"]))) continue;
        pending.push_back(record);
    }
    if (pending.empty()) return;
    // Unlike the portrait worker, this one leaves the record to asset_images, through generate or
    // update_record, which is why the callback below stores nothing itself.
    const auto make = [&](std::size_t index) -> Json {
        ensure_running();
        const Json& record = pending[index];
        try {
            return asset_images::generate(dir, cfg.image, record);
        } catch (const std::exception& e) {
            return asset_images::update_record(
                dir, record["kind"], record["id"],
                Json{{"status", "failed"}, {"error", asset_images::redact_error(error_text(e), &cfg.image)}});
        }
    };
    const bool krea = cfg.image.uses_krea2();
    const std::size_t n = pending.size();
    std::size_t k = 0;
    worker_pool::run_in_completion_order("asset-image", image_workers(cfg.image.concurrency, n), n, make, [&](Json& record) {
        // Without krea2 a failed still is only counted, and the remaining ones go on.
        if (krea && _get(record, "status") == "failed") {
            const std::string name = as_text(_get(record, "name"));
            asset_images::_raise_media_error((name.empty() ? as_text(_get(record, "id")) : name) + " 出图失败：" +
                                             as_text(_get(record, "error")));
        }
        ++k;
        status(STILL_STAGE, Json(47.0 + static_cast<double>(k) / static_cast<double>(n)),
               progress_message(k, n, " 个场景/道具"));
    });
}

}  // namespace app::pipeline
