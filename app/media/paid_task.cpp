#include "app/media/paid_task.h"

#include <algorithm>
#include <chrono>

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
        write_task_file(task.resume, Json{{"task_id", task_id}, {"input_fingerprint", task.fingerprint}});
    }

    // The clip's record shows the task from here on, not only once it is done.
    const auto since = std::chrono::steady_clock::now();
    std::string told;  // the last state word reported
    const auto tell = [&](const std::string& status) {
        if (!task.progress) return;
        told = status;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
        task.progress(Json{{"task_id", task_id},
                           {"status", status},
                           {"elapsed_seconds", std::max<std::int64_t>(0, seconds)},
                           {"provider", task.provider}});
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
        // Nobody follows the task from here: the record must not read as one still being made.
        try {
            tell("CANCELLED");
        } catch (const std::exception&) {
            // A stop seen by the report itself: the stop below says it.
        }
        throw MediaCancelled(task.stopped);
    };
    // A stop the report itself runs into still cancels a task not yet done.
    const auto report = [&](const std::string& status, bool done = false) {
        try {
            tell(status);
        } catch (...) {
            if (cancelled && cancelled()) {
                if (done) throw MediaCancelled(task.stopped);
                stop();
            }
            throw;
        }
    };
    try {
        report("SUBMITTED");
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
            if (!outcome.status.empty()) report(outcome.status, !outcome.url.empty());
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
    } catch (const MediaCancelled&) {
        throw;
    } catch (...) {
        // Left while the task still ran: what it does now is not known, so
        // the record must not go on saying it runs.
        if (told == "SUBMITTED" || told == "QUEUED" || told == "RUNNING") {
            try {
                tell("");
            } catch (...) {
                // The failure below is what the caller hears.
            }
        }
        throw;
    }
}

}  // namespace app::media
