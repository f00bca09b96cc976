/*
 * Runs the HTTP client against servers on the local machine and checks what comes back: decoded
 * bodies, files on disk, and the kind, phase and text of a failure. Most tests build a Fixture,
 * register handlers that capture the test's locals, start the server and only then ask for a URL,
 * since the address is read from the server. Handlers that stall wait in quiet_for on the
 * fixture's stop flag, which the destructor raises before it stops the server. The client is
 * called from the test's thread, except where a transfer has to be ended from outside; there it
 * runs in a std::async task.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/base/http.h"
#include "tests/support/drop_server.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace http = app::http;
using test_support::FakeServer;
using test_support::TempDir;

namespace {

// Serves `body` with exactly these bytes (no compression added by the
// server); `cut` stops half-way and drops the connection.
void send_exact(httplib::Response& res, std::string body, const char* type = "application/octet-stream",
                bool cut = false) {
    // The provider runs after this function has returned, so the lambda must own the bytes; copies
    // of the lambda share one buffer.
    auto shared = std::make_shared<std::string>(std::move(body));
    // The full size is announced even when `cut` is set, which is how a client can tell that the
    // body ended early.
    res.set_content_provider(shared->size(), type, [shared, cut](size_t offset, size_t length, httplib::DataSink& sink) {
        if (cut) {
            // Writes half of the announced bytes and returns false, which makes httplib give up
            // the response: of 200000 bytes, 100000 are written.
            sink.write(shared->data(), shared->size() / 2);
            return false;
        }
        sink.write(shared->data() + offset, length);
        return true;
    });
}

// Sleeps in slices so a stopping server is never held up.
void quiet_for(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
    // The steady clock keeps the wait right when the wall clock is changed. If the flag is already
    // up, the loop does not sleep at all.
    const auto end = std::chrono::steady_clock::now() + total;
    while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One server per test, together with the flag its slow handlers watch. A handler that waits must
// pass `stop` to quiet_for, or the test's end waits for it.
struct Fixture {
    FakeServer server;
    std::atomic<bool> stop{false};
    // Turns off Nagle's algorithm, so small writes such as the single bytes of the trickle handler
    // leave at once instead of being held back for an acknowledgement.
    Fixture() { server.server().set_tcp_nodelay(true); }
    ~Fixture() {
        // Raised before the stop, so a handler inside quiet_for returns after about one 5 ms slice
        // instead of sleeping out its seconds.
        stop = true;
        server.stop();
    }
    std::string url(const std::string& path) const { return server.base_url() + path; }
};

std::string read_all(const std::filesystem::path& p) { return test_support::read_file(p); }

// Names of the direct entries only, without descending into folders. Directory iteration has no
// fixed order, so the names are sorted to be comparable with a literal list.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Http, RedirectsOnlyWhenAsked) {
    Fixture f;
    f.server.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    f.server.server().Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    f.server.start();
    auto r = http::send(http::get(f.url("/old")));
    EXPECT_EQ(r.status, 302);
    // The lookup uses lower case although the server writes the header as Location, so the case of
    // a name must not matter here.
    EXPECT_EQ(r.header("location"), "/new");
    auto req = http::get(f.url("/old"));
    req.follow_redirects = true;
    r = http::send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "here");
}

TEST(Http, CompressedBodiesAreDecoded) {
    Fixture f;
    const std::string text = R"({"message":"压缩后的回答","n":[1,2,3]})";
    f.server.server().Get("/zstd", [&](const httplib::Request&, httplib::Response& res) {
        // ZSTD_compressBound gives the worst-case size; the resize then trims the buffer to the
        // bytes really written, so no padding follows the frame.
        std::string out(ZSTD_compressBound(text.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
        // Set by hand because send_exact sends the bytes as they are; this header is what tells
        // the client to decode.
        res.set_header("Content-Encoding", "zstd");
        send_exact(res, out);
    });
    f.server.server().Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
        httplib::detail::gzip_compressor gz;
        std::string out;
        // The `true` marks the last block, which makes the compressor write the end of the gzip
        // stream; the callback may be called several times, hence the append.
        gz.compress(text.data(), text.size(), true, [&](const char* p, size_t n) {
            out.append(p, n);
            return true;
        });
        res.set_header("Content-Encoding", "gzip");
        send_exact(res, out);
    });
    f.server.start();
    for (const char* path : {"/zstd", "/gzip"}) {
        const auto r = http::send(http::get(f.url(path)));
        EXPECT_EQ(r.body, text) << path;
        EXPECT_EQ(r.json()["n"][2], 3) << path;
    }
}

TEST(Http, MultipartUploadAndHeaders) {
    Fixture f;
    TempDir dir;
    // The length is given because the data holds a zero byte: without it the string would end
    // after 8 bytes instead of 13.
    test_support::write_file(dir / "ref.png", std::string("\x89PNG\r\n\x1a\n\0data", 13));
    std::string seen;
    f.server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        const auto& file = req.get_file_value("image");
        const auto& note = req.get_file_value("note");
        // Joins everything the server saw into one string, so a single comparison covers the
        // header, file name, type, size and text. It is written on a server thread and read only
        // after send() has returned the answer.
        seen = req.get_header_value("X-Token") + "|" + file.filename + "|" + file.content_type + "|" +
               std::to_string(file.content.size()) + "|" + note.content;
        res.set_content("{}", "application/json");
    });
    f.server.start();
    http::Request req;
    req.method = "POST";
    req.url = f.url("/upload");
    req.headers = {{"X-Token", "t1"}};
    // The image part leaves its fourth field empty, and the server still sees the name ref.png,
    // taken from the path. The note part has no path, so its second field is sent as the content.
    req.form = {{"image", "", dir / "ref.png", "", "image/png"}, {"note", "角色参考", {}, "", ""}};
    const auto r = http::send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen, "t1|ref.png|image/png|13|角色参考");
}

TEST(Http, DownloadsReplaceTheTargetOnlyWhenComplete) {
    Fixture f;
    TempDir dir;
    const std::string payload(200000, 'v');
    f.server.server().Get("/clip", [&](const httplib::Request&, httplib::Response& res) { send_exact(res, payload); });
    f.server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
    f.server.server().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
        send_exact(res, payload, "video/mp4", true);
    });
    f.server.start();
    const auto target = dir / "clip.mp4";
    // An earlier file at the target makes a premature overwrite visible: it must still read "old"
    // after both failures.
    test_support::write_file(target, "old");

    auto req = http::get(f.url("/missing"));
    req.download_to = target;
    auto r = http::send(req);
    EXPECT_EQ(r.status, 404);
    // An error status does not count as a download: its text lands in the body even though
    // download_to is set.
    EXPECT_EQ(r.body, "not found");
    EXPECT_EQ(read_all(target), "old");

    req.url = f.url("/cut");
    // 200000 bytes are announced and at most 100000 arrive, so the transfer fails instead of
    // passing a short file off as complete.
    EXPECT_THROW(http::send(req), http::TransportError);
    EXPECT_EQ(read_all(target), "old");

    req.url = f.url("/clip");
    r = http::send(req);
    EXPECT_EQ(r.status, 200);
    // The bytes went to the file, so the body stays empty.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(read_all(target), payload);
    // No side file is left behind by any of the three.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"clip.mp4"});
}

TEST(Http, IdleBoundIsPerPhaseAndDeadlineIsWhole) {
    Fixture f;
    f.server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        quiet_for(f.stop, std::chrono::seconds(10));
        res.set_content("late", "text/plain");
    });
    // One byte every 100 ms for about 3.2 s: longer than the idle bound in
    // all, never idle for long; the bound leaves a loaded, instrumented run
    // room for a late byte.
    f.server.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // `offset` counts the bytes written so far, so the stream ends after 32 single-byte
            // chunks. Checking the flag as well lets the server stop in the middle.
            if (offset >= 32 || f.stop) {
                sink.done();
                return true;
            }
            quiet_for(f.stop, std::chrono::milliseconds(100));
            sink.write("x", 1);
            return true;
        });
    });
    f.server.start();

    auto req = http::get(f.url("/silent"));
    req.timeouts.idle = 0.3;
    EXPECT_THROW(http::send(req), http::TimeoutError);

    req.url = f.url("/trickle");
    // Longer than the 100 ms gaps but shorter than the whole 3.2 s, so this passes only if the
    // idle clock starts again with new data.
    req.timeouts.idle = 2.5;
    req.headers = {{"Accept-Encoding", "identity"}};  // a compressing server would hold the bytes back
    EXPECT_EQ(http::send(req).body, std::string(32, 'x'));

    // Data keeps flowing and the idle bound is still 2.5 s, so only the whole deadline can end
    // this, after a byte or two.
    req.timeouts.total = 0.2;
    EXPECT_THROW(http::send(req), http::TimeoutError);

    // Clears the 0.2 s deadline first; otherwise it could cause the time-out expected from the
    // negative idle bound.
    req.timeouts = {};
    // A negative bound ends in a time-out and is not read as "no limit", with which this URL would
    // answer normally.
    req.timeouts.idle = -1;
    EXPECT_THROW(http::send(req), http::TimeoutError);
}

TEST(Http, AnswerBoundStartsOnceTheWholeRequestIsOut) {
    Fixture f;
    auto slow = [&](const httplib::Request&, httplib::Response& res) {
        // Three seconds lies between the 0.3 s answer bound and the 30 s idle bound, so which of
        // the two applies decides the outcome.
        quiet_for(f.stop, std::chrono::seconds(3));
        res.set_content("late", "text/plain");
    };
    f.server.server().Get("/slow", slow);
    f.server.server().Post("/slow", slow);
    f.server.start();
    // A generous bound for sending, a short one for the answer: the silent
    // service is given up on by the answer bound, as a wait for it.
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // The POST carries 200000 bytes so that there is a real sending phase before the wait; the
        // GET has next to nothing to send.
        auto req = std::string(method) == "GET" ? http::get(f.url("/slow"))
                                                 : http::post_json(f.url("/slow"), app::Json{{"body", std::string(200000, 'x')}});
        req.timeouts.idle = 30;
        req.timeouts.answer = 0.3;
        try {
            http::send(req);
            FAIL() << "the answer bound did not apply";
        } catch (const http::TimeoutError& e) {
            EXPECT_EQ(e.phase(), http::Phase::waiting);
        }
    }
    // Without it the idle bound alone decides, and the late answer arrives.
    auto req = http::get(f.url("/slow"));
    req.timeouts.idle = 30;
    EXPECT_EQ(http::send(req).body, "late");
}

TEST(Http, CloseAndCancelledEndATransferFromAnotherThread) {
    Fixture f;
    // Counts requests that have reached the handler. It tells the test when a transfer is truly
    // under way, and later that a refused one never arrived.
    std::atomic<int> waiting{0};
    f.server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        ++waiting;
        quiet_for(f.stop, std::chrono::seconds(30));
        res.set_content("late", "text/plain");
    });
    f.server.start();
    // Without this wait the close or cancel could come before the request was sent, and the test
    // would not cover a running transfer.
    auto wait_for_server = [&](int n) {
        while (waiting < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };

    auto session = std::make_shared<http::Session>();
    // The task holds its own reference to the session and its own copy of the URL. The async
    // policy forces a separate thread; a deferred task would not start until get().
    auto call = std::async(std::launch::async, [session, url = f.url("/silent")] { return session->send(http::get(url)); });
    wait_for_server(1);
    session->close();
    // get() rethrows in this thread what send() threw in the other.
    EXPECT_THROW(call.get(), http::AbortedError);
    EXPECT_TRUE(session->closed());
    EXPECT_THROW(session->send(http::get(f.url("/silent"))), http::AbortedError);  // refused without sending
    EXPECT_EQ(waiting.load(), 1);

    std::atomic<bool> stop_asked{false};
    auto req = http::get(f.url("/silent"));
    // Called from the sending thread while this one sets the flag, so the flag is atomic. The task
    // copies the request, but the callable inside still refers to this same flag.
    req.cancelled = [&] { return stop_asked.load(); };
    auto second = std::async(std::launch::async, [req] { return http::send(req); });
    // Two, not three: the send refused after close() never reached the handler.
    wait_for_server(2);
    stop_asked = true;
    EXPECT_THROW(second.get(), http::AbortedError);
}

TEST(Http, ConnectionFailuresAreTransportErrors) {
    try {
        // Relies on nothing listening on port 1. The specific handlers come first because
        // TimeoutError is itself a TransportError and would otherwise be caught by the last one.
        http::send(http::get("http://127.0.0.1:1/"));
        FAIL();
    } catch (const http::TimeoutError&) {
        FAIL() << "not a time-out";
    } catch (const http::AbortedError&) {
        FAIL() << "not an abort";
    } catch (const http::TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("网络请求失败"), std::string::npos);
    }
}

TEST(Http, TransportFailuresAreToldByKindNamingOnlyHostAndPort) {
    Fixture f;
    f.server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        quiet_for(f.stop, std::chrono::seconds(10));
        res.set_content("late", "text/plain");
    });
    f.server.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        send_exact(res, std::string(100000, 'x'), "application/octet-stream", true);
    });
    f.server.start();
    test_support::DropServer drop;  // takes the request, closes without a byte
    const std::string server = "127.0.0.1:" + std::to_string(f.server.port());
    const std::string nobody = "127.0.0.1:" + std::to_string(test_support::unused_port());

    // `timeout` says whether the error must also be a TimeoutError; the message is compared in
    // full.
    struct Case {
        std::string name;
        http::Request request;
        std::string message;
        bool timeout;
    };
    // Works on its own copy and returns it, so it can be used inside the table below. A total of 0
    // sets no deadline: the silent case ends by its idle bound.
    auto with = [](http::Request r, double idle, double total) {
        r.timeouts.idle = idle;
        r.timeouts.total = total;
        return r;
    };
    // Names under .invalid are reserved and never resolve; the 443 in that message comes from the
    // https scheme, as the URL gives no port. The last two rows ask for the same silent URL, and
    // the bound that runs out first, 0.3 s idle or 0.2 s in total, picks the wording.
    const std::vector<Case> cases = {
        // The user part and the query are never shown: they may be credentials.
        {"refused", http::get("http://user:pa55@" + nobody + "/v1/tasks?token=t0k"),
         "网络请求失败：无法连接到 " + nobody + "（连接被拒绝，服务可能未运行）", false},
        {"empty reply", http::post_json(drop.base_url() + "/create", {{"a", 1}}),
         "网络请求失败：127.0.0.1:" + std::to_string(drop.port()) + " 没有任何回应就关闭了连接", false},
        {"name not found", http::get("https://vantorel-check.invalid/v1"),
         "网络请求失败：找不到服务器 vantorel-check.invalid:443（域名无法解析）", false},
        {"closed mid-answer", http::get(f.url("/cut")), "网络请求失败：与 " + server + " 的连接在回答传完前关闭", false},
        {"silent", with(http::get(f.url("/silent")), 0.3, 0),
         "网络请求超时：与 " + server + " 之间 0.3 秒内没有收发任何数据", true},
        {"deadline", with(http::get(f.url("/silent")), 30, 0.2), "网络请求超时：" + server + " 未在 0.2 秒内完成请求",
         true},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // With a proxy from the environment the client would connect to that instead, and the
        // failures would no longer be those of the hosts named here.
        c.request.env_proxy = false;
        try {
            http::send(c.request);
            ADD_FAILURE() << "no failure";
        } catch (const http::TransportError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(dynamic_cast<const http::TimeoutError*>(&e) != nullptr, c.timeout);
        }
    }
}

TEST(Http, UnverifiableCertificateIsRefused) {
    // A self-signed certificate for 127.0.0.1: nothing a verifying client trusts.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // Version numbers are stored from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for an hour, so the dates give no ground for refusal and only the missing
    // trust does.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key: that makes it self-signed. Signing comes
    // last because the signature covers the fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    httplib::SSLServer server(cert, key);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    // Binding before the thread starts makes the port known here and lets the system choose a free
    // one.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        http::send(http::get("https://127.0.0.1:" + std::to_string(port) + "/"));
        // Records the failure and goes on. FAIL() would return with the thread still joinable, and
        // destroying it would end the whole test program.
        ADD_FAILURE() << "an unverifiable certificate was accepted";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(dynamic_cast<const http::TimeoutError*>(&e), nullptr) << e.what();
        EXPECT_EQ(std::string(e.what()), "网络请求失败：127.0.0.1:" + std::to_string(port) + " 的安全证书未通过验证（TLS）");
    }
    // Stopping makes listen_after_bind return, so the join can finish; the certificate and key are
    // freed only once the server no longer runs.
    server.stop();
    thread.join();
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(Http, FailurePhaseTellsWhetherTheRequestLeft) {
    try {
        http::send(http::post_json("http://127.0.0.1:1/create", {{"a", 1}}));
        FAIL();
    } catch (const http::TransportError& e) {
        // The connection is refused before a byte goes out, so a caller may repeat the request
        // without it running twice.
        EXPECT_TRUE(e.never_sent());
    }
    // Taken whole, then the connection is dropped without an answer.
    test_support::DropServer drop;
    try {
        http::send(http::post_json(drop.base_url() + "/create", {{"a", std::string(100000, 'x')}}));
        FAIL();
    } catch (const http::TransportError& e) {
        // The whole body was taken, so the failure falls in the wait for the answer, and the
        // server may already have acted on the request.
        EXPECT_EQ(e.phase(), http::Phase::waiting) << e.what();
        EXPECT_FALSE(e.never_sent());
    }
    // Exactly one request also shows that the client did not retry the POST by itself. ASSERT
    // stops here if the list is empty, before element 0 is read.
    ASSERT_EQ(drop.requests().size(), 1u);
    EXPECT_NE(drop.requests()[0].find("POST /create"), std::string::npos);
}
