#pragma once
// The one HTTP layer every service client builds on: libcurl with TLS
// verification on, no redirects unless a request asks, per-phase and optional
// whole-request time-outs, compressed answers decoded, multipart uploads,
// streamed downloads through a side file, and cancellation from another thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"

namespace app::http {

// Every failure of the HTTP client itself (as opposed to a file or an
// answer's content): the transport kinds below and a refused status.
class HttpError : public Error {
public:
    using Error::Error;
};

// How far an exchange got before it failed. A paid submission is classified
// by it: nothing reached the service only while `connecting`.
enum class Phase {
    unknown,
    connecting,  // no request byte left this machine (no connection, refused, TLS failure)
    sending,     // the request was being sent
    waiting,     // the request was sent; the answer was awaited or being received
};

// Anything that prevents a complete HTTP exchange: no connection, reset or
// cut connection, TLS failure, protocol error.
class TransportError : public HttpError {
public:
    explicit TransportError(const std::string& message, Phase phase = Phase::unknown)
        : HttpError(message), phase_(phase) {}
    Phase phase() const { return phase_; }
    // True only when the request certainly never reached the peer.
    bool never_sent() const { return phase_ == Phase::connecting; }

private:
    Phase phase_;
};

// A phase of the exchange (connecting, waiting for or receiving bytes) took
// longer than its time-out, or the whole request outlived its deadline.
class TimeoutError : public TransportError {
public:
    using TransportError::TransportError;
};

// The request was stopped on purpose: its session was closed or its
// cancellation test said so.
class AbortedError : public TransportError {
public:
    using TransportError::TransportError;
};

// A final answer outside 2xx where the caller needed a success (a download).
class StatusError : public HttpError {
public:
    StatusError(long status, const std::string& message) : HttpError(message), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Seconds; 0 means no limit (for `connect`, the library's own default).
// A negative value fails the request at once with TimeoutError.
struct Timeouts {
    double connect = 30;
    double idle = 60;   // no byte sent or received for this long
    double total = 0;   // deadline of the whole request
    // Once the whole request is out: no byte of the answer for this long
    // (0: `idle` goes on to apply). Lets a large upload take longer than
    // the wait for the answer to it.
    double answer = 0;
};

// One part of a multipart/form-data body: either inline data or a file.
struct FormPart {
    std::string name;
    std::string data;
    std::filesystem::path file;  // used when not empty; streamed from disk
    std::string filename;        // the part's file name; default the file's own name
    std::string content_type;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;                    // sent in this order
    std::string body;                   // sent when not empty (or for POST)
    std::vector<FormPart> form;         // when not empty, a multipart body instead of `body`
    Timeouts timeouts;
    bool follow_redirects = false;
    // False: no proxy from the environment (http_proxy and the like) is used.
    bool env_proxy = true;
    // A 2xx body is streamed into a side file beside this path, which then
    // replaces it; any other answer's body stays in memory. Empty: in memory.
    std::filesystem::path download_to;
    // Polled on the transfer's own thread about every 50 ms; true aborts.
    std::function<bool()> cancelled;
};

struct Response {
    long status = 0;
    Headers headers;     // of the final answer, as received
    std::string body;    // decoded (gzip, deflate, br, zstd); empty for a download

    // Last value of a header, case-insensitive name; empty when absent.
    std::string header(std::string_view name) const;
    // The body as JSON; throws JsonParseError.
    Json json() const;
};

// One HTTP client: a connection cache reused by the requests sent through it.
// `send` runs on one thread at a time; `close` may come from any thread and
// ends a transfer in flight within about 0.1 s. Keep the session in a
// shared_ptr when another thread may close it, so an abandoned transfer never
// outlives the memory it writes into.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Response send(const Request& request);
    // Thread-safe; the transfer in flight and every later one fail with AbortedError.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(); }

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::atomic<bool> closed_{false};
};

// One request on a fresh session.
Response send(const Request& request);

// The service's own words in the body of a refused answer, for a message:
// the message text of a JSON body ("error": {"message": …}, "error": "…",
// "message", "msg", "detail", …), a plain-text body as it stands, and
// nothing for JSON without a message, a cut-off JSON object or a web page.
// Never the raw JSON.
std::string answer_message(std::string_view body);

// Convenience builders.
Request get(std::string url, Headers headers = {});
Request post_json(std::string url, const Json& body, Headers headers = {});

}  // namespace app::http
