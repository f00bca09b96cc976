#include "app/media/paid_task.h"

#include "app/base/fs.h"
#include "app/base/value.h"

namespace app::media {

namespace {

constexpr int MAX_POLLS = 480;
constexpr double POLL_WAIT = 5;

http::Timeouts limit(double seconds) { return {seconds, seconds, 0}; }

void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

}  // namespace

std::optional<Json> stored_task(const stdfs::path& resume, const std::string& fingerprint) {
    if (!fs::exists(resume)) return std::nullopt;
    Json record = read_task_record(resume);
    if (value::text_or_empty(record.value("input_fingerprint", Json())) != fingerprint) return std::nullopt;
    if (value::text_or_empty(record.value("task_id", Json())).empty()) return std::nullopt;
    return record;
}

VideoResult run_paid_task(const PaidTask& task, const stdfs::path& target, const Cancelled& cancelled) {
    std::string task_id;
    if (const auto record = stored_task(task.resume, task.fingerprint)) {
        task_id = value::text_or_empty(record->value("task_id", Json()));
        // A kill between recording the task and removing the marker leaves both.
        settle_pending(task.marker, task.fingerprint);
        if (already_downloaded(*record, target)) {
            return VideoResult{{"task_id", task_id},
                               {"url", value::text_or_empty(record->value("url", Json()))},
                               {"path", target.string()}};
        }
    }
    if (task_id.empty()) {
        if (cancelled && cancelled()) throw MediaCancelled(task.stopped);  // stopped before anything was paid
        PaidSubmission submission(task.marker, task.fingerprint, task.service);
        http::Request create = task.create;
        create.timeouts = limit(180);
        const Json answer = submission.create(create);
        task_id = task.task_id_of(submission, answer);
        if (task_id.empty()) submission.unconfirmed(task.missing_task_id);
        write_task_file(task.resume, Json{{"task_id", task_id},
                                          {"input_fingerprint", task.fingerprint},
                                          {"last_status", "SUBMITTED"}});
    }

    // The task file says what the task was last seen doing, so the window
    // can show a paid task from its create on. Only what it shows hangs on
    // this: a write that fails changes nothing else.
    const auto tell = [&](const std::string& status) {
        try {
            write_task_file(task.resume, Json{{"task_id", task_id},
                                              {"input_fingerprint", task.fingerprint},
                                              {"last_status", status}});
        } catch (const std::exception&) {
        }
    };
    const TaskRequests requests = task.requests(task_id);
    auto stop = [&] {
        http::Request cancel = requests.cancel;
        cancel.timeouts = limit(30);
        try {
            http::send(cancel);
        } catch (const std::exception&) {
            // The stop stands whatever the service answers.
        }
        tell("CANCELLED");  // asked for, whatever the service answered
        throw MediaCancelled(task.stopped);
    };
    for (int cycle = 0; cycle < MAX_POLLS; ++cycle) {
        if (cancelled && cancelled()) stop();
        _pause(POLL_WAIT, cancelled);
        if (cancelled && cancelled()) stop();
        http::Request query = requests.poll;
        query.timeouts = limit(60);
        query.cancelled = cancelled;  // a stop does not wait for a slow answer
        http::Response response;
        try {
            response = http::send(query);
        } catch (const http::AbortedError&) {
            if (cancelled && cancelled()) stop();
            throw;
        }
        const PollOutcome outcome = task.read(response);
        if (!outcome.status.empty()) tell(outcome.status);
        if (!outcome.failure.empty()) {
            // A failed task is final: the next attempt pays for a new one.
            remove_quietly(task.resume);
            throw MediaError(outcome.failure);
        }
        if (outcome.url.empty()) continue;
        // A stop ends the download but cancels nothing: the task is done, and
        // the resume file lets the next attempt fetch its video unpaid.
        _download(outcome.url, target, {}, cancelled);
        record_download(task.resume,
                        Json{{"task_id", task_id}, {"input_fingerprint", task.fingerprint}, {"url", outcome.url}},
                        target);
        return VideoResult{{"task_id", task_id}, {"url", outcome.url}, {"path", target.string()}};
    }
    throw MediaError(task.timed_out);
}

}  // namespace app::media
