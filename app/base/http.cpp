/*
 * Sends HTTP requests through libcurl and returns the answer, or throws an error that tells the
 * cause and how far the request got. Session::send checks the request, opens a locked side file
 * for a download, sets up the session's one easy handle and drives it on the multi handle until it
 * ends, is stopped or stays silent too long. The callbacks gather headers, body and byte counts in
 * a Transfer on the sender's stack, and the loop and the failure handling read them. An HTTP error
 * status is an answer, not an exception.
 */
#include "app/base/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::http {

namespace {

// The longest a transfer waits without looking at its stop flags: a closed
// session is noticed within this interval.
constexpr int POLL_MS = 50;

// libcurl's global setup must be done once, before handles are made on several threads, so the
// constructor of Session calls this first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names ignore case: "content-type" equals "Content-Type". Comparing the lengths first
// spares the lowered copies for most names.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::lower(std::string(a)) == text::lower(std::string(b));
}

// What the callbacks of one transfer share; lives on the sending thread's stack.
struct Transfer {
    // Lets a callback ask for the status of the answer while the transfer runs.
    CURL* easy = nullptr;
    Response* response = nullptr;
    // The session's flag, which another thread may set at any moment.
    const std::atomic<bool>* closed = nullptr;
    // The pointer is set, but the function behind it may be empty and is tested before the call.
    const std::function<bool()>* cancelled = nullptr;
    int fd = -1;              // side file of a download
    // A write callback can report failure just by its return value, so the reason is kept here for
    // send.
    int write_errno = 0;
    bool aborted = false;
    std::uint64_t received = 0;  // header and body bytes so far

    // Just the body of a 2xx answer goes to the side file. The body of, say, a 404 goes to
    // Response::body even for a download, so that the caller can read the server's message. The
    // status is known by the time body bytes arrive.
    bool to_file() const {
        if (fd < 0) return false;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code < 300;
    }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
    // Returning fewer bytes than were handed over makes libcurl end the transfer with
    // CURLE_WRITE_ERROR, hence the 0 on a failed write.
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->received += n;
    if (!t->to_file()) {
        t->response->body.append(data, n);
        return n;
    }
    size_t left = n;
    while (left > 0) {
        // Goes on where a short write stopped: with n = 16384 and 10000 written, left is 6384 and
        // the next write starts at offset 10000.
        const ssize_t w = ::write(t->fd, data + (n - left), left);
        if (w < 0) {
            if (errno == EINTR) continue;
            t->write_errno = errno;
            return 0;
        }
        left -= static_cast<size_t>(w);
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->received += n;
    // The line is not NUL-terminated and normally still has its line end, so it is viewed by
    // length and trimmed.
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (redirect, 100 Continue): only the final answer's headers count.
        t->response->headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so a value may contain more of them: "X-Time: 06:01" gives
        // "X-Time" and "06:01". The blank line that ends the headers has no colon and is skipped.
        t->response->headers.emplace_back(text::strip(std::string(line.substr(0, colon))),
                                          text::strip(std::string(line.substr(colon + 1))));
    }
    return n;
}

// Serves both as libcurl's progress callback and as the loop's own look at the stop flags. A
// nonzero return makes libcurl abort. The cancel function runs on the sending thread, many times
// in one transfer, so it should be quick.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->closed->load() || (*t->cancelled && (*t->cancelled)())) {
        t->aborted = true;
        return 1;
    }
    return 0;
}

// The length 3 is needed: without it the literal would end at its NUL, and a NUL in a header would
// go unnoticed.
bool has_line_break(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Rounds to the nearest millisecond, so a product that falls just short of a whole number loses
// nothing; 0.25 s gives 250.
long to_ms(double seconds) { return static_cast<long>(std::llround(seconds * 1000.0)); }

// Owns the header lines. libcurl does not copy the list when it is set as an option, so this
// object must outlive the transfer. A failed append returns null and leaves the old list intact,
// which is why `list` changes only after the check and is still freed on the throw.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw TransportError("网络请求失败：内存不足", Phase::connecting);
        list = next;
    }
};

// Owns the form, which the transfer reads while it runs; it is freed when send returns or throws.
// Freeing null does nothing.
struct Mime {
    curl_mime* mime = nullptr;
    ~Mime() { curl_mime_free(mime); }
};

// Side file of a download, removed unless it replaced the target.
struct SideFile {
    std::filesystem::path path;
    // The descriptor that is written to; -1 once send has closed it.
    int fd = -1;
    int held = -1;  // keeps the lock on the file until it is renamed or removed
    // Set after the rename, when `path` no longer names this object's file.
    bool kept = false;
    // The file is removed while `held` still has the lock. Closing that first would leave a moment
    // in which the file exists without a lock and looks like the part of a dead download.
    ~SideFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !kept) ::unlink(path.c_str());
        if (held >= 0) ::close(held);
    }
};


// How far a failed transfer got: nothing sent, part of the request sent, or
// the whole request sent.
Phase failed_phase(CURL* easy, CURLcode result, std::uint64_t received) {
    // These results tell by themselves that no usable connection came about, so they are settled
    // before the byte counts.
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return Phase::connecting;
        default:
            break;
    }
    // An answer byte came, so the server had the request, or enough of it to reply.
    if (received > 0) return Phase::waiting;
    long header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &header_bytes);
    // -1 stands for a length that is not known.
    curl_off_t sent = 0, expected = -1;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &expected);
    if (header_bytes <= 0 && sent <= 0) return Phase::connecting;
    // With 1000 bytes expected and 400 sent the phase is sending; with all 1000 sent it is
    // waiting. An unknown length also ends as waiting, since the whole request may have arrived.
    if (expected >= 0 && sent < expected) return Phase::sending;
    return Phase::waiting;
}

// The peer of a request as a message names it: host and port only, so no
// user part, path or query (any of which may carry a credential) is shown.
std::string peer_of(const char* url) {
    std::string out;
    if (!url || !*url) return out;
    CURLU* u = curl_url();
    if (!u) return out;
    // An address that cannot be parsed leaves the result empty; the callers then use a general
    // word for the server.
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
            out = host;
            // The flag supplies the scheme's usual port when the address has none, so an https
            // address gives "host:443".
            if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
                out += ":";
                out += port;
            }
        }
        // Both strings belong to the caller and go back through curl_free, which accepts null.
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// Why a transfer failed, in the user's words, by kind; `peer` is "host:port".
std::string transport_cause(CURLcode result, long os_errno, const std::string& peer) {
    const std::string who = peer.empty() ? std::string("服务器") : peer;
    // The system's error number refines the kinds that cover several causes: a failed connect is
    // told as refused, unreachable or plainly failed. The proxy messages do not name `peer`, which
    // is the server and not the proxy.
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST: return "找不到服务器 " + who + "（域名无法解析）";
        case CURLE_COULDNT_RESOLVE_PROXY: return "找不到代理服务器（域名无法解析）";
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) return "无法连接到 " + who + "（连接被拒绝，服务可能未运行）";
            if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return "无法连接到 " + who + "（网络不可达）";
            return "无法连接到 " + who;
        case CURLE_GOT_NOTHING: return who + " 没有任何回应就关闭了连接";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (os_errno == ECONNRESET) return "与 " + who + " 的连接被对方重置";
            return "与 " + who + " 的连接中断";
        case CURLE_PARTIAL_FILE: return "与 " + who + " 的连接在回答传完前关闭";
        case CURLE_PEER_FAILED_VERIFICATION: return who + " 的安全证书未通过验证（TLS）";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED: return "与 " + who + " 建立安全连接失败（TLS）";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3: return who + " 的回答不是有效的 HTTP";
        case CURLE_BAD_CONTENT_ENCODING: return who + " 的回答无法解压";
        case CURLE_TOO_MANY_REDIRECTS: return who + " 重定向次数过多";
        case CURLE_UNSUPPORTED_PROTOCOL: return "地址不是 http 或 https";
        case CURLE_URL_MALFORMAT: return "地址格式无效";
        case CURLE_OUT_OF_MEMORY: return "内存不足";
        case CURLE_READ_ERROR: return "无法读取要上传的内容";
        // Kinds without words of their own keep libcurl's number, so that a report can still be
        // traced.
        default: return "与 " + who + " 通信失败（错误号 " + std::to_string(static_cast<int>(result)) + "）";
    }
}

// A message text found under the usual names of a JSON error body.
std::string message_in(const Json& value, int depth = 0) {
    // Searches depth first for the first text that is not blank. In {"error":{"message":"busy"}}
    // the outer object is depth 0, the inner one depth 1 and the text depth 2. Numbers, booleans
    // and null give nothing.
    if (value.is_string()) return text::strip(value.get<std::string>());
    // Stands after the test for a string: a text at depth 5 is still taken, while an object or
    // array there is not opened. This bounds the recursion on a hostile or odd body.
    if (depth > 4) return {};
    if (value.is_array()) {
        for (const auto& item : value) {
            if (std::string said = message_in(item, depth + 1); !said.empty()) return said;
        }
        return {};
    }
    if (!value.is_object()) return {};
    // The order is the order of preference, not that of the body. A name whose value yields no
    // text is passed over, so {"error":"","msg":"busy"} gives "busy".
    static const char* const names[] = {"error",     "message",           "msg",         "errorMessage",
                                        "error_message", "errMsg",        "error_msg",   "status_msg",
                                        "detail",    "error_description", "description", "base_resp"};
    for (const char* name : names) {
        const auto it = value.find(name);
        if (it == value.end()) continue;
        if (std::string said = message_in(*it, depth + 1); !said.empty()) return said;
    }
    return {};
}

}  // namespace

// Turns an error body into one message, or an empty string when it holds nothing fit to show.
std::string answer_message(std::string_view body) {
    const std::string trimmed = text::strip(std::string(body));
    if (trimmed.empty()) return {};
    // A gateway's error page is markup for a browser, not words for the user.
    if (trimmed.front() == '<') return {};
    // Other first characters, digits included, mean plain text, which is returned trimmed without
    // parsing.
    if (trimmed.front() == '{' || trimmed.front() == '[' || trimmed.front() == '"') {
        try {
            // Valid JSON in which message_in finds no text gives an empty result, not the raw
            // JSON.
            return message_in(app::json::parse(trimmed));
        } catch (const JsonParseError&) {
            // A cut-off JSON object is no more readable than a whole one;
            // anything else is plain text after all.
            if (trimmed.front() == '{') return {};
        }
    }
    return trimmed;
}

// Looks from the end, so of a repeated header the last one counts. An absent header and one with
// an empty value both give an empty string.
std::string Response::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (same_name(it->first, name)) return it->second;
    }
    return {};
}

// Parses anew at each call and lets JsonParseError reach the caller when the body is not JSON.
Json Response::json() const { return app::json::parse(body); }

// Owns the two libcurl handles for the session's whole life. The multi handle keeps the
// connections that later requests reuse, so it is cleaned up last.
struct Session::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Handles() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

// The handles already belong to handles_ when the check throws, so one that was made is freed even
// if the other failed.
Session::Session() : handles_(std::make_unique<Handles>()) {
    global_init();
    handles_->multi = curl_multi_init();
    handles_->easy = curl_easy_init();
    if (!handles_->multi || !handles_->easy) throw TransportError("网络请求失败：无法初始化 HTTP 客户端", Phase::connecting);
}

// Defined here, where Handles is complete, because destroying handles_ needs its destructor.
Session::~Session() = default;

// Just raises the flag, so another thread may call it during a send; libcurl's handles must not be
// touched from two threads at once. The running transfer sees the flag at its next look and throws
// AbortedError, and later sends are refused at once.
void Session::close() noexcept { closed_.store(true); }

// Runs one request to its end on the calling thread. A session has a single easy handle, so two
// sends on it must not overlap. Pointers to locals and to `request` are given to libcurl, and all
// of them must stay valid until the handle has left the multi handle.
Response Session::send(const Request& request) {
    if (closed_.load()) throw AbortedError("网络请求已中止", Phase::connecting);
    const Timeouts& to = request.timeouts;
    // Zero is allowed and means that this code sets no such bound.
    if (to.connect < 0 || to.idle < 0 || to.total < 0 || to.answer < 0) throw TimeoutError("网络请求超时：时限设置为负数", Phase::connecting);
    for (const auto& [name, value] : request.headers) {
        // A line break in a name or value (a pasted key, say) would smuggle
        // extra header lines into the request. The value is not quoted: it
        // may be a secret.
        if (has_line_break(name) || has_line_break(value)) {
            throw TransportError("网络请求失败：请求头含有换行或空字符，未发送", Phase::connecting);
        }
    }

    CURL* easy = handles_->easy;
    CURLM* multi = handles_->multi;
    // Also drops the options of the previous request, among them pointers to its Transfer, headers
    // and body, which are gone by now.
    curl_easy_reset(easy);  // keeps the cached connections

    Response response;
    Transfer t;
    t.easy = easy;
    t.response = &response;
    t.closed = &closed_;
    t.cancelled = &request.cancelled;

    // Declared before the steps that can fail, so whichever of them throws, the side file is
    // closed and removed.
    SideFile side;
    if (!request.download_to.empty()) {
        const auto target = request.download_to;
        // A bare name such as "clip.mp4" has no parent part and means the current folder.
        const auto parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        // Throws FolderGone when a held folder above the target has gone, before anything is sent.
        fs::make_dirs(parent);
        // "clip.mp4" gives ".clip.mp4-XXXXXX.part". The side file lies in the target's folder, so
        // the final rename stays on one file system.
        std::string name = target.filename().string();
        name.insert(0, 1, '.');
        name.append("-XXXXXX.part");
        // Locked while it lives, so the sweep of a job starting on the folder
        // removes only the parts of downloads that died; one that removed the
        // file before the lock was taken means a new name.
        for (int attempt = 0; side.fd < 0; ++attempt) {
            // Made afresh for each attempt, because mkostemps writes the chosen letters over the
            // six X. The 5 below is the length of ".part".
            std::string templ = (parent / name).string();
            const int fd = ::mkostemps(templ.data(), 5, O_CLOEXEC);
            // Failures name the file asked for, not its side file.
            if (fd < 0) throw_errno(target.string(), errno);
            int rc;
            // Does not wait for the lock: if another process has it, the attempt is given up and a
            // new name is tried.
            do rc = ::flock(fd, LOCK_EX | LOCK_NB);
            while (rc != 0 && errno == EINTR);
            if (rc != 0 || !fs::same_file(fd, templ)) {
                ::close(fd);
                // Attempts count from 0, so the error comes after the 101st failure.
                if (attempt >= 100) throw_errno(target.string(), EEXIST);
                continue;
            }
            // The copy shares the lock with `fd`. That lets `fd` be closed after the transfer, to
            // learn of late write errors, while the file stays locked until it has been renamed.
            side.held = ::dup(fd);
            if (side.held < 0) {
                const int e = errno;
                ::close(fd);
                ::unlink(templ.c_str());
                throw_errno(target.string(), e);
            }
            // SideFile takes over from here; until this point each failing branch has to close the
            // descriptor itself.
            side.path = templ;
            side.fd = fd;
        }
        t.fd = side.fd;
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Other schemes that libcurl knows, such as file, are refused; the redirect option below says
    // the same for later hops.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate is issued for the host asked for.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl decodes
    if (request.follow_redirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // The star exempts each host from proxies, including those that libcurl would take from
    // environment variables.
    if (!request.env_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Left unset at 0, so libcurl's own connect bound applies; the timeout message below counts on
    // that.
    if (to.connect > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(to.connect));
    if (to.total > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(to.total));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    // Progress reports are off by default, and without this line libcurl would not call
    // on_progress during its own work.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    SList headers;
    for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
    headers.add("Expect:");  // no 100-continue round trip for large bodies
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    Mime mime;
    const std::string method = text::upper(request.method);
    // A form takes precedence: request.body is not sent when there is one.
    if (!request.form.empty()) {
        mime.mime = curl_mime_init(easy);
        for (const auto& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(mime.mime);
            curl_mime_name(p, part.name.c_str());
            if (!part.file.empty()) {
                // Reads the file's details now and its content while sending, so a missing file is
                // reported before the transfer starts.
                if (curl_mime_filedata(p, part.file.c_str()) != CURLE_OK) {
                    throw FileError(part.file.string(), "无法读取上传文件");
                }
                // Comes after curl_mime_filedata, which sets the file's own base name as the name
                // sent.
                if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            } else {
                // Copied with its length, so a part may contain NUL bytes.
                curl_mime_data(p, part.data.data(), part.data.size());
                if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            }
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.mime);
        // A form implies POST. CUSTOMREQUEST changes just the method word, and the body is sent in
        // the same way.
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Not done through CUSTOMREQUEST: libcurl would then wait for a body that an answer to
        // HEAD does not have.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // A POST with an empty body still sets its size to 0; otherwise libcurl would try to read
        // the body from its read callback. Another method without a body sends the method word and
        // headers alone.
        if (method == "POST" || !request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // libcurl keeps this pointer and does not copy, so request.body must stay unchanged
            // until send returns. The size set above lets it contain NUL bytes.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    // Driven here rather than by curl_easy_perform, whose idle waits last up
    // to a second: the stop flags are looked at every POLL_MS. The idle bound
    // is kept here too: libcurl's low-speed check averages over several
    // seconds and would overrun a short bound by that much.
    using Clock = std::chrono::steady_clock;
    // A steady clock, so that setting the system time neither ends a transfer early nor prolongs
    // it.
    auto last_activity = Clock::now();
    std::uint64_t last_seen = 0;
    double expired_after = 0;  // the bound that ran out, in seconds
    const bool has_body = !request.form.empty() || method == "POST" || !request.body.empty();
    // True once every byte of the request left (or an answer byte came).
    auto request_out = [&] {
        if (t.received > 0) return true;
        long header_bytes = 0;
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &header_bytes);
        if (header_bytes <= 0) return false;
        if (!has_body) return true;
        // With an unknown length the request counts as still going out until the first answer
        // byte, and the idle bound applies that long.
        curl_off_t sent = 0, expected = -1;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &expected);
        return expected >= 0 && sent >= expected;
    };

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        bool done = false;
        // The result is announced in this queue, which is emptied in each turn.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        // Tested before the stop flags, so a transfer that has finished is returned even if it is
        // cancelled in the same moment.
        if (done) break;
        if (on_progress(&t, 0, 0, 0, 0)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Once the request is out, the answer bound replaces the idle one. With idle 30 and answer
        // 300, an upload may stall for 30 s, but the server may think for 300 s. The time runs
        // from the last byte in either direction and does not start again at the switch.
        const double limit = to.answer > 0 && request_out() ? to.answer : to.idle;
        if (limit > 0) {
            curl_off_t sent = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
            // Any change of the sum counts as activity, whichever way the bytes went. Connecting
            // moves no bytes, so its time counts as silence too.
            const std::uint64_t seen = t.received + static_cast<std::uint64_t>(sent);
            const auto now = Clock::now();
            if (seen != last_seen) {
                last_seen = seen;
                last_activity = now;
            } else if (now - last_activity >= std::chrono::milliseconds(to_ms(limit))) {
                expired_after = limit;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        // Returns as soon as a socket is ready and after POLL_MS at the latest. It also waits when
        // there is no socket yet, as during name lookup, where curl_multi_wait might return at
        // once and make the loop spin.
        curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr);
    }
    // Done before any throw or return: libcurl must let go of the local objects, and the next send
    // adds the same handle again.
    curl_multi_remove_handle(multi, easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);

    if (result != CURLE_OK) {
        // libcurl's own English text is never shown: the cause is told by kind.
        const Phase phase = failed_phase(easy, result, t.received);
        // Comes first, so that a stop the user asked for is not reported as a network failure.
        if (result == CURLE_ABORTED_BY_CALLBACK || t.aborted) throw AbortedError("网络请求已中止", phase);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);  // the hop that failed, after redirects
        std::string peer = peer_of(effective);
        // The address as requested stands in when libcurl has no usable one for the hop.
        if (peer.empty()) peer = peer_of(request.url.c_str());
        const std::string who = peer.empty() ? std::string("服务器") : peer;
        // libcurl's own timeouts share the result code with the silence bound of the loop; a set
        // expired_after shows that it was the loop's.
        if (expired_after > 0) {
            throw TimeoutError("网络请求超时：与 " + who + " 之间 " + value::number_text(expired_after) +
                                   " 秒内没有收发任何数据",
                               phase);
        }
        if (result == CURLE_OPERATION_TIMEDOUT) {
            // libcurl's connect bound is 300 s when none is set; the whole
            // request's deadline may end the connecting sooner.
            const double connect_limit = to.connect > 0 ? to.connect : 300;
            // Names the bound that ran out first. Connect 10 with total 60 blames the 10 s;
            // connect unset with total 60 compares 300 with 60 and blames the 60 s.
            if (phase == Phase::connecting && (to.total <= 0 || connect_limit < to.total)) {
                throw TimeoutError("网络请求超时：" + value::number_text(connect_limit) + " 秒内未能连接到 " + who, phase);
            }
            if (to.total > 0) {
                throw TimeoutError("网络请求超时：" + who + " 未在 " + value::number_text(to.total) + " 秒内完成请求",
                                   phase);
            }
            throw TimeoutError("网络请求超时：" + who + " 未及时回答", phase);
        }
        if (result == CURLE_WRITE_ERROR && t.write_errno) throw_errno(side.path.string(), t.write_errno);
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        throw TransportError("网络请求失败：" + transport_cause(result, os_errno, peer), phase);
    }
    if (side.fd >= 0) {
        const int fd = side.fd;
        // Cleared before the close is judged, so the destructor does not close the number a second
        // time when the throw follows.
        side.fd = -1;
        if (::close(fd) != 0) throw_errno(side.path.string(), errno);
        // For other statuses the target stays untouched, the side file is removed on return, and
        // the server's text is in response.body.
        if (response.status >= 200 && response.status < 300) {
            // Replaces an existing target in one step, so a reader sees either the old file or the
            // complete new one. The side file is still locked through `held`.
            if (::rename(side.path.c_str(), request.download_to.c_str()) != 0) {
                throw_errno(request.download_to.string(), errno);
            }
            side.kept = true;
        }
    }
    return response;
}

// For a single request: the connection ends with the session and is not reused. Nobody else can
// reach this session to close it, so request.cancelled is the way to stop it early.
Response send(const Request& request) {
    Session session;
    return session.send(request);
}

Request get(std::string url, Headers headers) {
    Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

Request post_json(std::string url, const Json& body, Headers headers) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    // A type given by the caller is kept, whatever the case of its name; adding another would send
    // the header twice.
    const bool has_type = std::any_of(r.headers.begin(), r.headers.end(),
                                      [](const auto& h) { return same_name(h.first, "Content-Type"); });
    if (!has_type) r.headers.emplace_back("Content-Type", "application/json");
    r.body = app::json::dump_compact(body);
    return r;
}

}  // namespace app::http
