#pragma once
// The one entry through which a production job enters the engine: a new job
// in the registry, its Pipeline, and a background thread that runs it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/pipeline.h"

namespace app::pipeline {

inline constexpr const char* JOB_GUARD_MESSAGE = "任务异常退出（未写入终态），检查点已保留，可重新生成";

// Registers a job, builds its Pipeline and starts the job thread ("zezed-" and
// the first 8 characters of the id); returns the registry's record at once.
// `prepare` runs on the new Pipeline before the thread starts.
std::shared_ptr<JobStatus> start_pipeline(models::ProjectConfig config,
                                          std::optional<std::filesystem::path> resume_dir = std::nullopt,
                                          const std::string& mode = Pipeline::MODE_FULL,
                                          const std::function<void(Pipeline&)>& prepare = {});

// The body of every job thread: the run, then a guard that never leaves the
// job in a non-terminal state.
void _run_job_in_thread(const std::shared_ptr<Pipeline>& pipeline, const std::shared_ptr<JobStatus>& job);

// true while this process's thread of the job runs, false once it ended,
// nothing for a job this process never started.
std::optional<bool> job_thread_state(const std::string& job_id);

// True while any job thread of this process still runs.
bool any_job_thread_running();

// Ends the process with `code` once the desktop's event loop has returned.
// Job threads never hold the process open: while one still runs, the process
// ends at once without tearing down the engine's shared state under it (its
// checkpoints are already on disk); otherwise it exits normally.
[[noreturn]] void end_process(int code);

}  // namespace app::pipeline
