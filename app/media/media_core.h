#pragma once
// The media layer's error family and the request helpers every direct image
// and video service shares: request headers, reading a JSON answer, and
// streaming a result file to disk through a side file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/http.h"
#include "app/base/json.h"

namespace app::media {

namespace stdfs = std::filesystem;

// A media operation failed. The three kinds below derive from it, so callers
// that treat them apart test for them first.
class MediaError : public Error {
public:
    using Error::Error;
};

// The paid remote task still exists and may finish, but the foreground wait
// ended; the client keeps its id on disk so a later call resumes it.
class MediaPending : public MediaError {
public:
    explicit MediaPending(const std::string& message, std::string task_id = {}, std::string status = {},
                          std::int64_t elapsed_seconds = 0)
        : MediaError(message),
          task_id(std::move(task_id)),
          status(std::move(status)),
          elapsed_seconds(elapsed_seconds) {}
    std::string task_id;
    std::string status;
    std::int64_t elapsed_seconds;
};

// The user stopped the generation.
class MediaCancelled : public MediaError {
public:
    using MediaError::MediaError;
};

// The service may have accepted (and charged for) a submission whose answer
// never arrived; such a request is never sent again automatically.
class MediaSubmissionUnconfirmed : public MediaError {
public:
    using MediaError::MediaError;
};

// What a video backend returns: text values under `path` (always) and, as
// each backend fills them, `task_id`, `url` and `provider`, in that order.
using VideoResult = Json;

// Takes nothing, answers true when the user stopped this clip or job.
using Cancelled = std::function<bool()>;

// "Authorization: Bearer <key>" (the key exactly as given) and the JSON
// content type. The key is remembered for `redact`.
http::Headers _headers(const std::string& key);

// The answer's body as a JSON object; MediaError with `status_text` for a
// status of 400 or more, "媒体接口返回的不是 JSON" for a body that does not
// parse, "媒体接口返回格式异常" for JSON that is not an object.
Json _json(const http::Response& response);

// A refused answer for the user: "HTTP <status>：" and the service's own
// message (http::answer_message of the decoded body, secrets redacted, cut
// to 600 characters), or "HTTP <status>" when the answer says nothing usable.
std::string status_text(const http::Response& response);

// Streams `url` (http or https only, redirects followed, no credentials sent)
// into "<target>.download", which replaces `target` only when the whole body
// arrived and is not empty ("媒体下载结果为空"). A final status outside 2xx
// raises http::StatusError. The side file never outlives the call.
// `check`, when given, looks at the whole side file before it replaces the
// target; what it throws refuses the file and leaves the target as it was.
// `cancelled`, when given, ends the transfer once it answers true: the call
// raises MediaCancelled and the target stays as it was.
using SideFileCheck = std::function<void(const stdfs::path& side)>;
void _download(const std::string& url, const stdfs::path& target, const SideFileCheck& check = {},
               const Cancelled& cancelled = {});

// --- shared by every service client -------------------------------------

// Removes from a text that may be shown or stored: every key that went
// through `_headers` or `remember_secret`, "Bearer …" and "Token: …" values
// (and bare "Token" values shaped like keys), key-like
// parameters and fields, and the query strings of web addresses (signed
// links). Use on every service text before it goes into an error.
std::string redact(std::string_view text);
// Adds a secret that `redact` removes wherever it occurs (keys of 4 or more
// characters; shorter ones cannot be told from ordinary text).
void remember_secret(const std::string& secret);

// The root address of a service from its setting: trailing "/" removed, the
// public endpoint when empty. Refuses (MediaError) an address that is not
// http(s), that carries a user name or password, or that would send a key
// over plain http to a host other than this machine.
std::string _service_root(const std::string& base_url, const std::string& public_endpoint,
                          const std::string& key);

// An id from an answer or a stored record, percent-encoded for a request path
// or query (every byte outside A-Z a-z 0-9 - . _ ~ is escaped).
std::string _quote(std::string_view id);

// Waits between polls, in slices of 0.1 s; ends early once `cancelled`
// answers true, so a stop is seen at the next check without a full wait.
void _pause(double seconds, const Cancelled& cancelled = {});
// Scales every `_pause` (1 by default). Tests shorten the services' waits.
void set_pause_scale(double scale);
double pause_scale();

// True for an absolute http:// or https:// address.
bool is_web_address(std::string_view url);

// The web address without its query string, fragment and user information,
// for error texts.
std::string address_for_message(std::string_view url);

// Writes a small JSON record (resume and task files) as one line, keys in
// their order, ": " between key and value and non-ASCII escaped (or kept as
// itself, for the workflow clients' task files), through a temporary sibling
// and a rename so a crash never leaves half a file.
void write_task_file(const stdfs::path& path, const Json& record, bool ensure_ascii = true);

// Writes `bytes` to `side`, then renames it over `target` in one step (the
// target's folder is created first). On any failure the side file goes and
// the target keeps its earlier content. FileError on file failures; `check`
// as for `_download`.
void write_through_side_file(const stdfs::path& side, const stdfs::path& target, const std::string& bytes,
                             const SideFileCheck& check = {});

// Deletes a file; a missing file is no error and other failures are ignored.
void remove_if_present(const stdfs::path& path);

// An answer's body as text: the declared character set, else UTF-8, with
// undecodable bytes replaced.
std::string answer_text(const http::Response& response);

// The sibling named like `target` with its last extension replaced by
// `suffix` ("clip.mp4" + ".task.json" → "clip.task.json").
stdfs::path sibling_with_suffix(const stdfs::path& target, std::string_view suffix);

}  // namespace app::media
