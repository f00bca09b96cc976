#pragma once
// What every paid create request of the video services shares: the submit
// marker that is on disk before the request leaves and stays while its
// outcome is unknown, the archive of markers left by other inputs, reading
// per-clip task records, and task ids made safe for request paths.
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/http.h"
#include "app/base/json.h"

namespace app::media {

namespace stdfs = std::filesystem;

// UTC now, ISO 8601 with microseconds and "+00:00".
std::string utc_iso_now();
// UTC now as year month day "_" hour minute second "_" microseconds.
std::string utc_stamp_now();

// A per-clip task record (resume file, state file): the parsed JSON object.
// Read and parse errors pass through; a value that is not an object raises
// TypeError, so a damaged record is never mistaken for "no task".
Json read_task_record(const stdfs::path& path);

// A task id from an answer or a stored record, percent-encoded for a request
// path; an empty id or a dot segment ("." or "..") raises MediaError.
std::string _path_id(const std::string& id);

// Moves a marker into the folder `_unconfirmed_submits` beside it (the record
// of the unconfirmed submission stays there) and answers true; false when it
// cannot be moved.
bool retire_pending(const stdfs::path& marker);

// Moves a marker recorded for a different, non-empty fingerprint into the
// folder `_unconfirmed_submits` beside it and answers true. False (the file
// stays where it is) when it cannot be read or parsed, is not an object, has
// no fingerprint, has this fingerprint, or cannot be moved: the caller treats
// false as "the marker still protects this payload".
bool _retire_stale_pending(const stdfs::path& marker, const std::string& fingerprint);

// A task id recorded for the inputs a marker protects answers the marker's
// question: the create was accepted. Removes `marker` when it was written for
// `fingerprint`; with no fingerprint (records that keep none, which only the
// create behind the marker can have written) whatever it holds.
void settle_pending(const stdfs::path& marker, const std::optional<std::string>& fingerprint);

// One paid create request of a direct service, guarded by a submit marker.
// `check` refuses (MediaSubmissionUnconfirmed) while a marker protects the
// same inputs; `send` writes the marker, sends, and turns a failure after the
// connection was made into MediaSubmissionUnconfirmed with the marker kept.
// Any other end of the object (an answer arrived, or nothing left the
// machine) removes the marker; callers store the task id before that.
class PaidSubmission {
public:
    PaidSubmission(stdfs::path marker, std::string fingerprint, std::string service);
    ~PaidSubmission();
    PaidSubmission(const PaidSubmission&) = delete;
    PaidSubmission& operator=(const PaidSubmission&) = delete;

    void check() const;
    http::Response send(const http::Request& request);
    // `send`, then the answer read by the one rule of every paid create. An
    // answer that says plainly that no task was made (a status from 400 to
    // 499 other than 408) raises the plain MediaError of `_json`, and the
    // marker goes. One that leaves it open (408, 500 and above, a body that
    // is not a JSON object) keeps the marker and raises
    // MediaSubmissionUnconfirmed. Otherwise the answer's object: a caller
    // that finds no task id in it calls `unconfirmed`.
    Json create(const http::Request& request);
    // The answer arrived but does not settle whether a task was created:
    // the marker stays and MediaSubmissionUnconfirmed carries `message`.
    [[noreturn]] void unconfirmed(const std::string& message);

private:
    stdfs::path marker_;
    std::string fingerprint_;
    std::string service_;
    bool written_ = false;
    bool keep_ = false;
};

// Per-clip task records after the download: the record keeps the clip's
// size as `downloaded_size` and stays until the video stage has saved the
// clip's finished record, so a crash in between never pays for it again.
void record_download(const stdfs::path& resume, Json record, const stdfs::path& target, bool ensure_ascii = true);
// True when `record` holds a `downloaded_size` and `target` is a regular
// file of exactly that size: the clip is there, nothing needs sending.
bool already_downloaded(const Json& record, const stdfs::path& target);

}  // namespace app::media
