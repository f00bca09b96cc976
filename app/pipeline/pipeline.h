#pragma once
// One production run over one project folder. The class is shared by the job
// control (construction, status, stops, checkpoints, soft issues, the model
// call), the run orchestration (layer resets, metrics, manifest) and the stage
// steps, each implemented in its own source file of this folder.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/assets/asset_validation.h"
#include "app/base/json.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/run_steps.h"
#include "app/project/models.h"
#include "app/project/storage.h"

namespace app::llm {
class ResponsesClient;
}
namespace app::cost {
class UsageLedger;
}

namespace app::pipeline {

namespace stdfs = std::filesystem;

// Episodes per series-outline batch.
inline constexpr int OUTLINE_BATCH_SIZE = 12;

// A user's stop, raised at the job's next unit of work.
class PipelineCancelled : public Error {
public:
    PipelineCancelled() : Error("用户停止了当前任务") {}
};

// A second job on a project folder that a live Pipeline (of this process or
// another) already works on; raised before anything is written.
class ProjectBusy : public Error {
public:
    using Error::Error;
};

// The hidden lock file a Pipeline holds in its project folder while it lives.
inline constexpr const char* PIPELINE_LOCK_FILE = ".pipeline.lock";

// A stage's model call that failed for good; `cause()` is the last error.
class StageCallError : public Error {
public:
    StageCallError(const std::string& message, std::exception_ptr cause) : Error(message), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// One upload collected before the sample rebuild reset moves its file away.
struct CollectedUpload {
    std::string index_name;
    Json record;
    stdfs::path path;
    std::string content;
};

class Pipeline {
public:
    // ---- run modes --------------------------------------------------------
    static constexpr const char* MODE_FULL = "full";
    static constexpr const char* MODE_TEXT_ONLY = "text_only";
    static constexpr const char* MODE_SAMPLE_ONLY = "sample_only";
    static constexpr const char* MODE_SAMPLE_REBUILD = "sample_rebuild";
    static constexpr const char* MODE_STORYBOARD_ONLY = "storyboard_only";
    static constexpr const char* MODE_SCRIPT_ONLY = "script_only";
    static constexpr const char* MODE_BIBLE_ONLY = "bible_only";
    static constexpr const char* MODE_COMPARISON_ONLY = "comparison_only";
    static constexpr const char* MODE_OUTLINE_ONLY = "outline_only";
    static const std::vector<std::string> VALID_MODES;

    // Prompt files whose requests ask for long output.
    static const std::set<std::string> LONG_OUTPUT_PROMPTS;

    // ---- layer tables (names relative to the project folder) --------------
    static const std::vector<std::string> TEXT_LAYER_ARTIFACTS;
    static const std::vector<std::string> TEXT_LAYER_FOLDERS;
    static const std::vector<std::string> STORYBOARD_ARTIFACTS;
    static const std::vector<std::string> STORYBOARD_FOLDERS;
    static const std::vector<std::string> SCRIPT_LAYER_ARTIFACTS;
    static const std::vector<std::string> SCRIPT_LAYER_FOLDERS;
    static const std::vector<std::string> OUTLINE_LAYER_ARTIFACTS;
    static const std::vector<std::string> OUTLINE_LAYER_FOLDERS;
    static const std::vector<std::string> ADAPTATION_ARTIFACTS;
    static const std::vector<std::string> BIBLE_LAYER_ARTIFACTS;
    static const std::vector<std::string> BIBLE_LAYER_FOLDERS;
    static const std::vector<std::string> ASSET_LAYER_ARTIFACTS;
    static const std::vector<std::string> ASSET_LAYER_FOLDERS;
    static const std::vector<std::string> VIDEO_LAYER_ARTIFACTS;
    static const std::vector<std::string> VIDEO_LAYER_FOLDERS;
    static const std::vector<std::string> UPLOAD_IMAGE_INDEXES;

    // ---- construction -----------------------------------------------------
    // `job` is the registry's own record. A resume folder must lie in the
    // projects folder or already hold config.json or status.json. Throws
    // ProjectBusy while another Pipeline lives on the same folder.
    Pipeline(models::ProjectConfig config, std::shared_ptr<JobStatus> job,
             std::optional<stdfs::path> resume_dir = std::nullopt, const std::string& mode = MODE_FULL);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline();

    models::ProjectConfig cfg;
    const std::shared_ptr<JobStatus> job;
    std::string mode;
    stdfs::path dir;
    std::int64_t _requested_episode_count = 0;
    // Episodes whose board this run's storyboard stage wrote anew: their
    // clips are the run's own new work, made whatever the launch named.
    std::set<std::int64_t> _boards_made;
    std::shared_ptr<cost::UsageLedger> ledger;
    std::shared_ptr<llm::ResponsesClient> client;
    int clips_per_episode = 0;

    std::pair<int, int> clip_count_range() const;
    int repair_clip_ceiling() const;
    Json cost_summary() const;
    void _save_project_config() const;

    // ---- status, stops, checkpoints, soft issues --------------------------
    // A stop point; records stage, rounded progress (an integer stays an
    // integer), step, step progress and message, then rewrites status.json.
    void status(const std::string& stage, const Json& progress, const std::string& message);
    // Writes status.json from a fresh registry copy of the job.
    void _write_status_file() const;

    // The stage's model request with the common retry rules; the parsed answer.
    Json call(const std::string& prompt_file, const Json& payload, const std::string& schema, int tokens = 16000);

    void _wait_or_cancel(double seconds);
    void ensure_running() const;
    bool _stop_pending() const;
    // The stored value of the checkpoint file, or the producer's value, stored.
    Json checkpoint(const std::string& name, const std::function<Json()>& producer);
    void _soft_issue(const std::string& stage, const std::string& location, const std::string& problem);
    void _mark_unfinished_jobs_cancelled(const std::string& message);

    // ---- layer archiving and reset ----------------------------------------
    static std::vector<std::string> _retire_artifacts(const stdfs::path& folder,
                                                      const std::vector<std::string>& artifacts,
                                                      const std::vector<std::string>& folders,
                                                      const std::string& backup_prefix,
                                                      const std::vector<std::string>& globs = {},
                                                      bool archive = true);
    static std::vector<std::string> reset_text_layer(const stdfs::path& folder, bool archive = true);
    static std::vector<std::string> reset_storyboards(const stdfs::path& folder, bool archive = true);
    static std::vector<std::string> reset_script_layer(const stdfs::path& folder, bool archive = true);
    static std::vector<std::string> reset_outline_layer(const stdfs::path& folder, bool archive = true);
    static std::vector<std::string> reset_bible_layer(const stdfs::path& folder, bool archive = true);
    static std::vector<std::string> reset_asset_layer(const stdfs::path& folder, bool archive = true);
    static std::vector<CollectedUpload> _collect_uploaded_images(const stdfs::path& root);
    static std::vector<std::string> reset_sample_rebuild_layer(const stdfs::path& folder, bool archive = true);

    // ---- outline bookkeeping read at construction -------------------------
    static Json _normalize_outline(const Json& value);
    static bool _outline_span_matches(const Json& cards, std::int64_t start, std::int64_t count);
    static std::int64_t completed_outline_count(const stdfs::path& folder);
    static std::int64_t outline_plan_count(const stdfs::path& folder);

    // ---- step 2: adaptation -----------------------------------------------
    // The whole step: rename plan, setting table, adapted draft, title, story
    // bible and (when missing) the comparison. Returns (rename plan, bible).
    std::pair<Json, Json> _run_adaptation_and_bible();
    Json _setting_plan(const std::string& source, const Json& rename_plan);
    Json _recreate_novel();
    // `rename_plan` null: read from the project folder.
    Json _build_bible(const std::string& adapted_source, const Json& rename_plan = Json());
    void _save_story_comparison(const std::string& adapted_source, const Json& bible, const Json& rename_plan);
    // The comparison-only job; reports through the registry only.
    void _run_comparison_only();
    void _archive_legacy_adaptation();
    // Leftover source amounts and occupations in labelled artefacts (blocking findings).
    std::vector<std::string> _adaptation_issues(const std::vector<std::pair<std::string, Json>>& stages) const;

    // ---- step 3: series outline -------------------------------------------
    // The card shape given to the model word for word.
    static const char* const OUTLINE_SCHEMA;
    Json _generate_outline(const Json& bible);
    // Whether the outline and script delivery gates apply.
    bool _requires_story_delivery(const Json& bible) const;
    static std::string _progress_desc(std::int64_t start, std::int64_t end, std::int64_t total);
    // Throws ValueError at the first card that cannot be filmed as a story step;
    // `previous` is the card before the first (null for none).
    static void _check_outline_delivery(const Json& cards, std::int64_t total, const Json& outcome,
                                        const Json& previous = Json());

    // ---- step 4: episode scripts ------------------------------------------
    // The script shape given to the model word for word.
    static const char* const SCRIPT_SCHEMA;
    // `limit` (null: every card) is how many episodes this run writes.
    Json _scripts(const Json& bible, const Json& outline, const Json& limit = Json());
    Json _load_scripts(const std::optional<Json>& outline = std::nullopt) const;
    static void _check_script_delivery(const Json& script, const Json& card, std::int64_t episode, bool final);
    static std::string _script_fingerprint(const Json& script);
    static std::string _script_to_text(const Json& script, std::int64_t episode);

    // ---- step 5: asset library and reference images -----------------------
    static const char* const ASSETS_SCHEMA;
    // One hint per episode card: episode, title and the card's story text.
    static Json _outline_asset_hint(const Json& outline);
    // One digest per script: episode, short summary, asset refs and scene casts.
    static Json _asset_digest(const Json& scripts);
    // The asset library from one model call; ValueError when the answer is no
    // non-empty object.
    Json _build_assets(const Json& bible, const Json& outline, const Json& scripts);
    // Portraits and stills; a scope is a list of ids (compared as text), null
    // for every asset. Stills run first with the local two-stage workflow.
    void _generate_reference_images(const Json& assets, const Json& character_ids = Json(),
                                    const Json& visual_ids = Json());
    void _character_images(const Json& assets, const Json& allowed_ids = Json());
    void _asset_images(const Json& assets, const Json& allowed_ids = Json());

    // ---- step 7: video stage (pipeline_video.cpp) ---------------------------
    // Builds one clip record per board clip (prompt, pictures, slots,
    // fingerprint) and hands them to the dispatch.
    void _video_jobs(const Json& storyboards, const Json& assets);
    // The clip records of one stage run, shared by the render workers, the
    // progress saves and the episode joins; every access holds `mutex`.
    struct VideoDone {
        std::mutex mutex;
        std::vector<Json> records;
        // Where the project's records place its folder before it was moved.
        std::vector<std::string> earlier_project_dirs;
        Json snapshot();
    };
    using ClipSubmit =
        std::function<Json(std::size_t index, const Json& item, const std::optional<std::string>& previous_clip)>;
    using ComposeIfReady = std::function<void(long long episode)>;
    // The stage after its records are built: carry-over of review verdicts and
    // resumable prompts, the jobs file, the provider, reference and credit
    // gates, the render queue and the episode joins. `previous_by_clip` as
    // video_jobs::previous_by_clip makes it.
    void _video_dispatch(Json jobs, const Json& previous_by_clip);
    Json _submit_clip(VideoDone& done, std::size_t index, const Json& item,
                      const std::optional<std::string>& previous_clip, const stdfs::path& video_folder,
                      const std::string& frame_suffix);
    void _render_video_queue(const Json& jobs, VideoDone& done, const std::vector<std::size_t>& active_indices,
                             const ClipSubmit& submit, const ComposeIfReady& compose_if_ready);
    void _assemble_episodes(const Json& jobs);
    void _sync_clip_thumbnail(const Json& record);
    void _asr_check_item(Json& item);
    void _save_video_jobs(VideoDone& done);
    // The H3 prompt with its Chinese direction text in English: one model call
    // at most, none for fragments already cached under the prompt hash.
    std::string _prepare_h3_english(const std::string& prompt, const std::string& prompt_hash, const Json& episode,
                                    const std::string& clip_id);

    // ---- step 6: storyboards (pipeline_storyboards.cpp) --------------------
    // The card fields the storyboard model sees, in this order.
    static const std::vector<std::string> STORYBOARD_CARD_FIELDS;
    static Json storyboard_card(const Json& card);
    // One board per script, in script order; the index is written only when
    // every episode has one.
    Json _storyboards(const Json& bible, const Json& outline, const Json& scripts, const Json& assets,
                      bool force = false);
    // The saved board when it may be reused (repaired in memory), else null.
    // `read_back` receives the file's content as read.
    Json _cached_storyboard(std::int64_t episode, const Json& script, bool force = false, Json* read_back = nullptr);
    Json _storyboard_report(const Json& script, const Json& board) const;
    // The structural gate of one board; times its dialogue in place.
    void _validate_storyboard(Json& board, std::int64_t episode, const Json& script = Json(),
                              const Json& count_range = Json()) const;
    void _review_active_continuity(const Json& outline, const Json& scripts, const Json& boards,
                                   bool scripts_locked = false);
    Json _write_reference_audit(const Json& storyboards, const Json& assets,
                                const asset_validation::StillMap* stills_by_key = nullptr,
                                bool video_preflight = false);
    // Repairs payoff references in place and throws ValueError while any
    // board in scope still has an issue.
    void _check_storyboard_coverage(Json& storyboards);

    // ---- metrics and manifest ---------------------------------------------
    Json _metrics(const Json& boards) const;
    std::vector<std::string> _file_manifest() const;

    // ---- the run and its modes (pipeline_run.cpp) ---------------------------
    // The job's body: prepares the folder, runs the mode and always ends the
    // job in a state (a stop "cancelled", an error "failed").
    void run();
    // Step 7 and the job's terminal state from the joined episodes on disk.
    void _finish_video_run(const Json& storyboards, const Json& assets);
    // (boards, assets) when the pilot is complete on disk; nothing otherwise.
    std::optional<std::pair<Json, Json>> _pilot_video_checkpoint();
    void _run_sample_rebuild();
    void _run_sample_only();
    void _run_storyboard_only();
    void _run_script_only();
    void _run_upstream_text(const std::string& layer);
    // The stage steps the run drives; replaceable (tests run the modes on fakes).
    RunSteps& steps();
    void set_steps(std::unique_ptr<RunSteps> replacement);

private:
    stdfs::path _board_path(long long episode) const;
    Json _storyboard_payload(const Json& bible, const Json& outline, const Json& scripts, const Json& assets,
                             std::size_t index) const;
    // The model's attempts for one episode; the accepted, fingerprinted board.
    Json _storyboard_attempts(const Json& script, Json payload, long long episode);

    void _run_production();
    // Sets the terminal state with the metrics, then rewrites status.json.
    void _end_job(const std::string& state, const Json& metrics);
    void _write_manifest(const Json& metrics, bool with_mode);
    std::unique_ptr<RunSteps> _steps;

    // Builds the cost ledger on the project folder and the client metering into it.
    void _connect_llm();

    // Owned apart from `cfg` so an abandoned request thread can keep it alive.
    std::shared_ptr<const models::ApiConfig> _api;
    // Held from construction to destruction: one job per project folder.
    std::optional<storage::FileLock> _folder_lock;
};

}  // namespace app::pipeline
