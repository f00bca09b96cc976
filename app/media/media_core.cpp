/*
 * Turns service answers into JSON or short error texts, keeps secrets out of what is shown, and
 * puts files in place through a side file and a rename. Keys given to _headers or remember_secret
 * land in one process-wide set under a mutex, which redact reads, so a key has to be registered
 * before a text quoting it is built. A refused answer goes from _json through status_text,
 * answer_text and redact into a MediaError. _download and write_through_side_file share one order:
 * fill the side file, run the check, rename over the target. A second process-wide value scales
 * the waits of _pause.
 */
#include "app/media/media_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "app/base/fs.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/project/storage.h"

namespace app::media {

namespace {

// A function-local static is built on first use, thread-safely, so a key can be registered even
// while other globals are still being initialised.
std::mutex& secrets_mutex() {
    static std::mutex m;
    return m;
}

// Hold secrets_mutex for every access. Entries are only ever added, so a key stays redacted until
// the process ends.
std::set<std::string>& secrets() {
    static std::set<std::string> s;
    return s;
}

// The declared character set of a Content-Type value, lower-cased; empty when none.
std::string declared_charset(const std::string& content_type) {
    // The value ends at a quote, a semicolon or white space: `text/html; Charset="GBK"; x=1` gives
    // "gbk".
    static const Regex re(R"(;\s*charset\s*=\s*"?([^";\s]+))", Regex::IGNORECASE);
    auto m = re.search(content_type);
    return m ? text::ascii_lower(m->str(1)) : std::string();
}

// Bytes to UTF-8 text in the given character set (UTF-8 when empty or
// unknown); undecodable bytes become U+FFFD.
std::string decode_lenient(const std::string& bytes, const std::string& charset) {
    std::string name = charset.empty() ? std::string("utf-8") : charset;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) {
        // ICU calls do nothing when they are handed a failed status, so it must be reset before
        // the UTF-8 converter is tried.
        status = U_ZERO_ERROR;
        conv = ucnv_open("utf-8", &status);
        if (U_FAILURE(status)) return bytes;
    }
    // The extra unit is room for the terminating NUL. If the text does not fit, the call sets a
    // failure status and the raw bytes are returned instead.
    std::u16string wide(bytes.size() + 1, u'\0');
    const std::int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<std::int32_t>(wide.size()), bytes.data(),
                                         static_cast<std::int32_t>(bytes.size()), &status);
    ucnv_close(conv);
    if (U_FAILURE(status)) return bytes;
    wide.resize(static_cast<std::size_t>(n));
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra step of i skips the low half, which would otherwise be
            // read again as a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so it becomes the
            // replacement character.
            cp = 0xFFFD;
        }
        text::append_cp(out, cp);
    }
    return out;
}

bool is_loopback_host(std::string host) {
    host = text::ascii_lower(host);
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    static const Regex v4(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    return v4.fullmatch(host).has_value();
}

struct UrlParts {
    std::string scheme;    // lower-cased
    std::string userinfo;  // without the "@"
    std::string host;      // without the port
    std::string hostport;  // host and port as written
    std::string rest;      // path, query and fragment
};

std::optional<UrlParts> split_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlParts p;
    p.scheme = text::ascii_lower(url.substr(0, sep));
    std::string_view after = url.substr(sep + 3);
    // The authority is cut off first, so an "@" or ":" in the path or query is never taken for
    // user information or a port.
    const auto end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    p.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
    // The last "@" separates, so a password that itself contains "@" stays wholly in userinfo and
    // out of the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        p.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    p.hostport = std::string(authority);
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 host holds colons of its own, so it ends at the bracket: "[::1]:8188" gives
        // "[::1]", brackets kept, a form is_loopback_host accepts.
        const auto close = authority.find(']');
        p.host = std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    } else {
        p.host = std::string(authority.substr(0, authority.find(':')));
    }
    return p;
}

}  // namespace

http::Headers _headers(const std::string& key) {
    remember_secret(key);
    return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

Json _json(const http::Response& response) {
    // The status comes before the parse, so an HTML error page is reported with its HTTP status
    // and not as a body that is no JSON.
    if (response.status >= 400) throw MediaError(status_text(response));
    Json value;
    try {
        // Raised as ValueError so that bad bytes and bad syntax end in the same handler, which
        // keeps the cause nested inside the MediaError.
        if (!text::valid_utf8(response.body)) throw ValueError("invalid UTF-8");
        value = json::parse(response.body);
    } catch (const ValueError&) {
        std::throw_with_nested(MediaError("媒体接口返回的不是 JSON"));
    }
    if (!value.is_object()) throw MediaError("媒体接口返回格式异常");
    return value;
}

std::string status_text(const http::Response& response) {
    // Secrets go before the cut: a key cut in two is no longer recognised.
    const std::string said = text::left(redact(http::answer_message(answer_text(response))), 600);
    std::string out = "HTTP " + std::to_string(response.status);
    if (!said.empty()) out += "：" + said;
    return out;
}

void _download(const std::string& url, const stdfs::path& target, const SideFileCheck& check,
               const Cancelled& cancelled) {
    // Links come from service answers: nothing but the web may be fetched.
    if (!is_web_address(url)) throw MediaError("媒体下载地址无效（只接受 http/https）：" + address_for_message(url));
    const stdfs::path parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
    fs::make_dirs(parent);

    stdfs::path side = target;
    side += ".download";
    // Declared after `side`, which it refers to, and before the request, so that each later exit
    // removes a partial file. After a successful rename the name is gone and the unlink does
    // nothing.
    struct RemoveSide {
        const stdfs::path& path;
        ~RemoveSide() { ::unlink(path.c_str()); }
    } cleanup{side};

    http::Request request = http::get(url);
    request.follow_redirects = true;
    request.timeouts = {300, 300, 0};
    request.download_to = side;
    request.cancelled = cancelled;
    http::Response response;
    try {
        response = http::send(request);
    } catch (const http::AbortedError&) {
        // An abort counts as the user's stop only when `cancelled` confirms it; any other abort
        // reaches the caller unchanged.
        if (cancelled && cancelled()) throw MediaCancelled("下载已停止");
        throw;
    }
    // Redirects are followed by the request, so a 3xx that still arrives here is a failure like
    // any other.
    if (response.status < 200 || response.status >= 300) {
        throw http::StatusError(response.status, "下载失败：HTTP " + std::to_string(response.status) + " " +
                                                     address_for_message(url));
    }
    struct stat st{};
    if (::stat(side.c_str(), &st) != 0) throw_errno(side.string(), errno);
    // A success status can come with an empty body, which must not replace a good earlier target.
    if (st.st_size == 0) throw MediaError("媒体下载结果为空");
    if (check) check(side);
    // Both names are in the same folder, so the rename swaps the file in one step and a reader
    // sees either the old content or the new.
    if (::rename(side.c_str(), target.c_str()) != 0) throw_errno(target.string(), errno);
}

// Known keys are replaced literally first, in whatever context they stand; the patterns then catch
// credentials that were never registered. The lock covers only the walk over the set, not the
// pattern passes.
std::string redact(std::string_view input) {
    std::string out(input);
    {
        std::lock_guard g(secrets_mutex());
        for (const auto& secret : secrets()) out = text::replace_all(out, secret, "***");
    }
    // A credential is printable ASCII up to a quote, comma or semicolon: the
    // words that follow "Token" in a message of our own are no secret.
    static const std::string cred = R"([\x21\x23-\x26\x28-\x2b\x2d-\x3a\x3c-\x7e])";
    static const Regex bearer(R"re(\b(Bearer|Basic)\s+)re" + cred + "+", Regex::IGNORECASE);
    static const Regex token_field(R"re(\b(Token\s*[:：]\s*))re" + cred + "+", Regex::IGNORECASE);
    // A bare "Token <value>" only where the value looks like a key: 8 or more
    // characters holding a digit.
    static const Regex token_value(R"re(\b(Token)\s+(?=)re" + cred + "*[0-9])" + cred + "{8,}", Regex::IGNORECASE);
    // Group 2 is the closing quote, put back so the JSON stays readable: "token": "abc" becomes
    // "token": "***".
    static const Regex field(
        R"re(("(?:api[_-]?key|apikey|access[_-]?token|token|secret|password|authorization|x-api-key)"\s*:\s*")[^"]*("))re",
        Regex::IGNORECASE);
    // The name and "=" are kept and the value ends at "&", white space, a quote or "#":
    // token=abc&n=1 becomes token=***&n=1.
    static const Regex param(
        R"re(\b((?:api[_-]?key|apikey|access[_-]?token|token|secret|password|signature|x-amz-signature|x-amz-credential)=)[^&\s"'#]+)re",
        Regex::IGNORECASE);
    // Drops the whole query of a web address, whatever its parameters are called, and keeps the
    // path before it.
    static const Regex query(R"re((https?://[^\s"'<>?#]+)\?[^\s"'<>#]*)re", Regex::IGNORECASE);
    out = bearer.sub(out, R"(\1 ***)");
    out = token_field.sub(out, R"(\1***)");
    out = token_value.sub(out, R"(\1 ***)");
    out = field.sub(out, R"(\1***\2)");
    out = param.sub(out, R"(\1***)");
    out = query.sub(out, R"(\1?***)");
    return out;
}

void remember_secret(const std::string& secret) {
    if (text::length(secret) < 4) return;
    std::lock_guard g(secrets_mutex());
    secrets().insert(secret);
    // A key set with blanks around it is stored in both forms, since a service may quote it
    // without them. The length is tested again because "  ab" has four characters but trims to
    // two.
    const std::string trimmed = text::strip(secret);
    if (text::length(trimmed) >= 4) secrets().insert(trimmed);
}

std::string _service_root(const std::string& base_url, const std::string& public_endpoint, const std::string& key) {
    std::string root = base_url;
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) {
        // A setting made only of slashes has been stripped to nothing by now and also selects the
        // public endpoint. Trailing slashes go because callers append paths that begin with "/".
        root = public_endpoint;
        while (!root.empty() && root.back() == '/') root.pop_back();
    }
    const auto parts = split_url(root);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
        throw MediaError("服务地址无效，应以 http:// 或 https:// 开头：" + address_for_message(root));
    }
    if (!parts->userinfo.empty()) throw MediaError("服务地址不能包含用户名或密码：" + address_for_message(root));
    // Without a key plain http is accepted for any host; with one, only for this machine, because
    // the key would travel readable.
    if (parts->scheme == "http" && !key.empty() && !is_loopback_host(parts->host)) {
        throw MediaError("密钥只能通过 https 发送（本机地址除外）：" + address_for_message(root));
    }
    return root;
}

std::string _quote(std::string_view id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 from becoming negative indexes into the digit table.
    // "a/b" gives "a%2Fb", so an id cannot add a path segment.
    for (const unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {
std::atomic<double> g_pause_scale{1.0};
}

void _pause(double seconds, const Cancelled& cancelled) {
    using Clock = std::chrono::steady_clock;
    // The scale is read once, so changing it does not affect a wait already running. The steady
    // clock keeps the length right when the system time is changed.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds * g_pause_scale.load()));
    while (Clock::now() < end) {
        // Returns without any signal, so the caller has to test `cancelled` itself afterwards.
        if (cancelled && cancelled()) return;
        const auto left = end - Clock::now();
        // The last slice is only what is left: 0.25 s is slept as 100, 100 and 50 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

void set_pause_scale(double scale) { g_pause_scale.store(scale); }

double pause_scale() { return g_pause_scale.load(); }

bool is_web_address(std::string_view url) {
    const auto parts = split_url(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

std::string address_for_message(std::string_view url) {
    const auto parts = split_url(url);
    // Text that does not split as an address may still hold a key, so it is redacted as a whole.
    if (!parts) return text::left(redact(url), 200);
    std::string rest = parts->rest.substr(0, parts->rest.find_first_of("?#"));
    const std::string shown = parts->scheme + "://" + parts->hostport + rest;
    return text::left(redact(shown), 200);
}

void write_task_file(const stdfs::path& path, const Json& record, bool ensure_ascii) {
    storage::write_text(path, json::dump_line(record, ensure_ascii));
}

void write_through_side_file(const stdfs::path& side, const stdfs::path& target, const std::string& bytes,
                             const SideFileCheck& check) {
    fs::make_dirs(target.has_parent_path() ? target.parent_path() : stdfs::path("."));
    // O_TRUNC discards whatever an interrupted earlier run left under the side name.
    const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno(side.string(), errno);
    struct RemoveSide {
        const stdfs::path& path;
        ~RemoveSide() { ::unlink(path.c_str()); }
    } cleanup{side};
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        // One write may take only part of the bytes, so the loop goes on from `done`; an
        // interrupted call is repeated, and any other error ends the loop so the descriptor is
        // still closed.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Close can be the first call to report a failed write, so its error counts too, unless an
    // earlier one is already held.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw_errno(side.string(), err);
    if (check) check(side);
    if (::rename(side.c_str(), target.c_str()) != 0) throw_errno(target.string(), errno);
}

void remove_if_present(const stdfs::path& path) { ::unlink(path.c_str()); }

std::string answer_text(const http::Response& response) {
    return decode_lenient(response.body, declared_charset(response.header("Content-Type")));
}

stdfs::path sibling_with_suffix(const stdfs::path& target, std::string_view suffix) {
    stdfs::path out = target;
    // Removes only the last extension: "a.tar.gz" with ".x" gives "a.tar.x". A name without an
    // extension simply gets the suffix.
    out.replace_extension();
    out += std::string(suffix);
    return out;
}

}  // namespace app::media
