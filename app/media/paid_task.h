#pragma once
// The create-and-poll shape every paid video task of a direct service shares:
// a resume file beside the clip names the task a request already paid for,
// a create goes out once through `PaidSubmission`, the task is polled until
// it names its video, and the clip is downloaded and recorded.
#include <functional>
#include <optional>
#include <string>

#include "app/base/http.h"
#include "app/media/media_core.h"
#include "app/media/paid_submission.h"

namespace app::media {

// What one poll answer says: the video's address when the task is done, a
// failure message when the task failed for good; both empty while it runs.
// `status` is the service's word for the task's state, in upper case
// ("QUEUED", "RUNNING", "SUCCESS", "FAILED"), empty when it gave none.
struct PollOutcome {
    std::string url;
    std::string failure;
    std::string status;
};

struct TaskRequests {
    http::Request poll;
    http::Request cancel;
};

struct PaidTask {
    // {"task_id", "input_fingerprint", "last_status"}, later the download.
    // `last_status` is what the task was last seen doing: "SUBMITTED" once
    // created, then the service's word of each poll ("QUEUED", "RUNNING",
    // "SUCCESS" before the download), "CANCELLED" once a stop asked for it.
    stdfs::path resume;
    stdfs::path marker;        // the submit marker of the create request
    std::string fingerprint;   // of everything that was asked for
    std::string service;       // the service's name in submit-marker messages
    // The create request; its time-out is set here.
    http::Request create;
    // The task id of a create answer ("" when it names none). May raise, or
    // call `submission.unconfirmed` for an answer that settles nothing.
    std::function<std::string(PaidSubmission& submission, const Json& answer)> task_id_of;
    std::string missing_task_id;  // the unconfirmed message for an answer without an id
    // The poll and cancel requests of a task, made once the id is known and
    // before the first poll; their time-outs are set here.
    std::function<TaskRequests(const std::string& task_id)> requests;
    // Reads one poll answer; may raise for an answer it cannot read.
    std::function<PollOutcome(const http::Response& response)> read;
    std::string stopped;    // MediaCancelled's message
    std::string timed_out;  // MediaError's message once every poll is spent
};

// The record of the task a resume file names for exactly `fingerprint` and
// that holds a task id: the task a call with these inputs resumes instead of
// paying for a new one. Nothing when there is no such file, or it was written
// for other inputs or names no task. Read and parse errors pass through.
std::optional<Json> stored_task(const stdfs::path& resume, const std::string& fingerprint);

// Runs the task to its downloaded clip at `target`. A clip already
// downloaded for the same fingerprint is answered without a request. A
// failed task removes the resume file, so the next attempt pays for a new
// one. A stop sends the cancel request (whatever it answers) and raises
// MediaCancelled; a stop during the download raises it without a cancel.
VideoResult run_paid_task(const PaidTask& task, const stdfs::path& target, const Cancelled& cancelled);

}  // namespace app::media
