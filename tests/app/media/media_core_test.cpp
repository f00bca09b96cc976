/*
 * Checks helpers the media clients share: errors, headers, reading of service answers, removal of
 * secrets, address rules, task files and downloads. Responses and strings are built by hand up to
 * the task file test, and many checks compare the exact message, so a change of wording shows up
 * here. A key given to remember_secret or _headers must be gone from later error texts, which is
 * why two tests register one before asking for a message. The MediaDownload tests use an HTTP
 * server in the process and inspect the target file and its folder afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace http = app::http;
using app::Json;
namespace media = app::media;
using test_support::FakeServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The Content-Type matters to _json, which takes the character set of an error body from it.
http::Response answer(long status, std::string body, std::string type = "application/json") {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
}

// Keeps the error text and drops a successful result; the marker text at the end tells a missing
// error from an empty message.
std::string media_message(const http::Response& r) {
    try {
        media::_json(r);
    } catch (const media::MediaError& e) {
        return e.what();
    }
    return "<no error>";
}

// Serves `body` with a declared length; `cut` drops the connection half-way.
void serve_bytes(httplib::Response& res, std::string body, bool cut = false) {
    // httplib calls the provider after the handler has returned, so the body is held by a shared
    // pointer that the lambda copies.
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), "image/png", [shared, cut](size_t offset, size_t length, httplib::DataSink& sink) {
        // The full length has been declared, but half the bytes go out and false ends the
        // transfer. Of the 200000 bytes of /cut the client gets at most 100000 and must notice.
        if (cut) {
            sink.write(shared->data(), shared->size() / 2);
            return false;
        }
        sink.write(shared->data() + offset, length);
        return true;
    });
}

// An entry with a path other than the target's counts, whatever its name, so renaming the side
// file cannot hide a leftover. The folder must exist.
bool side_file_left(const std::filesystem::path& target) {
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
        if (e.path() != target) return true;
    }
    return false;
}

}  // namespace

TEST(MediaErrors, FamilyAndPendingFields) {
    const media::MediaPending full("仍在运行", "t-1", "RUNNING", 42);
    EXPECT_EQ(full.task_id, "t-1");
    EXPECT_EQ(full.status, "RUNNING");
    EXPECT_EQ(full.elapsed_seconds, 42);
    const media::MediaPending bare("仍在运行");
    EXPECT_EQ(bare.task_id, "");
    EXPECT_EQ(bare.status, "");
    EXPECT_EQ(bare.elapsed_seconds, 0);
    // A plain MediaError handler receives every specific kind.
    for (int kind = 0; kind < 3; ++kind) {
        try {
            // One kind is thrown per round; catching by reference to the base keeps the text of
            // the derived error.
            if (kind == 0) throw media::MediaPending("a");
            if (kind == 1) throw media::MediaCancelled("b");
            throw media::MediaSubmissionUnconfirmed("c");
        } catch (const media::MediaError& e) {
            EXPECT_STREQ(e.what(), kind == 0 ? "a" : kind == 1 ? "b" : "c");
        }
    }
}

TEST(MediaHeaders, KeyKeptExactly) {
    // An empty key still yields both headers, with nothing after the blank.
    const auto empty = media::_headers("");
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0], (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
    EXPECT_EQ(empty[1], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    // The two leading blanks of the key follow the one after Bearer, which makes three: nothing is
    // trimmed.
    EXPECT_EQ(media::_headers("  sk-blank  ")[0].second, "Bearer   sk-blank  ");
}

TEST(MediaJson, StatusBodyAndShape) {
    const std::string long_body(1000, 'x');
    // 1000 characters are cut to 600, not counting the status prefix.
    EXPECT_EQ(media_message(answer(400, long_body, "text/plain")), "HTTP 400：" + std::string(600, 'x'));
    // With an empty body the colon goes too.
    EXPECT_EQ(media_message(answer(404, "")), "HTTP 404");
    // Characters, not bytes, are counted.
    std::string chinese;
    // Each character takes three bytes in UTF-8: 2100 bytes in, 600 characters or 1800 bytes out.
    // A cut at 600 bytes would stop after 200 characters.
    for (int i = 0; i < 700; ++i) chinese += "错";
    std::string cut;
    for (int i = 0; i < 600; ++i) cut += "错";
    EXPECT_EQ(media_message(answer(500, chinese, "text/plain")), "HTTP 500：" + cut);
    // The declared character set decodes the quoted body; bad bytes are replaced.
    EXPECT_EQ(media_message(answer(502, "\xb4\xed\xce\xf3", "text/plain; charset=GBK")), "HTTP 502：错误");
    // No character set is declared here; the stray byte becomes U+FFFD and the text before it
    // stays.
    EXPECT_EQ(media_message(answer(502, "a\xff", "text/plain")), "HTTP 502：a\xEF\xBF\xBD");
    // A JSON error body gives the service's own message, never the JSON; one
    // without a message, or a gateway's web page, gives the status alone.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {R"({"error":{"message":"internal server error","type":"server_error","code":null}})", "HTTP 500：internal server error"},
        {R"({"code":500,"msg":"服务繁忙，请稍后再试"})", "HTTP 500：服务繁忙，请稍后再试"},
        {R"({"detail":[{"loc":["body","prompt"],"msg":"field required"}]})", "HTTP 500：field required"},
        {R"({"base_resp":{"status_code":1004,"status_msg":"login fail"}})", "HTTP 500：login fail"},
        {R"({"error":true,"message":"额度已用完"})", "HTTP 500：额度已用完"},
        {R"({"code":500,"data":null})", "HTTP 500"},
        {R"({"error":{"message":"internal ser)", "HTTP 500"},
        {"<html><body><h1>502 Bad Gateway</h1></body></html>", "HTTP 500"},
    };
    for (const auto& [body, message] : bodies) EXPECT_EQ(media_message(answer(500, body)), message) << body;

    // Errors begin at 400, so 399 is still read as a normal answer.
    EXPECT_EQ(media::_json(answer(399, R"({"ok": 1})")).at("ok"), 1);
    // Valid JSON that is not an object gets a different message from a body that does not parse.
    EXPECT_EQ(media_message(answer(200, "[]")), "媒体接口返回格式异常");
    EXPECT_EQ(media_message(answer(200, "null")), "媒体接口返回格式异常");
    EXPECT_EQ(media_message(answer(200, "\"text\"")), "媒体接口返回格式异常");
    EXPECT_EQ(media_message(answer(200, "")), "媒体接口返回的不是 JSON");
    EXPECT_EQ(media_message(answer(200, "{\"a\": ")), "媒体接口返回的不是 JSON");
    // In a successful answer a bad byte is an error; it is not replaced as in the quoted error
    // text above.
    EXPECT_EQ(media_message(answer(200, "{\"a\": \"\xff\"}")), "媒体接口返回的不是 JSON");
}

TEST(MediaJson, ErrorTextCarriesNoSecrets) {
    // Called for its effect, the result is dropped: a key used in a header must not show in later
    // messages, even where the service repeats it without a label.
    media::_headers("sk-echoed-secret-1234");
    const std::string said =
        "bad key sk-echoed-secret-1234, Authorization: Bearer abc.def, api_key=other-secret, "
        "https://cdn.example.com/a.png?X-Amz-Signature=deadbeef&Expires=9";
    // The service's message, whether it comes as JSON or as plain text.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {app::json::dump_compact(Json{{"error", {{"message", said}}}}), "application/json"}, {said, "text/plain"}};
    for (const auto& [body, type] : bodies) {
        const std::string message = media_message(answer(401, body, type));
        for (const char* leak : {"sk-echoed-secret-1234", "abc.def", "other-secret", "deadbeef", "Expires=9"}) {
            EXPECT_EQ(message.find(leak), std::string::npos) << leak << " in " << message;
        }
        // Redaction must leave the useful part: the address stays readable while its query is
        // gone.
        EXPECT_NE(message.find("https://cdn.example.com/a.png"), std::string::npos) << message;
    }
}

TEST(MediaJson, AKeyAcrossTheCutIsRemovedWhole) {
    // Every text that is cut for an error: a key that begins a few characters
    // before the cut would survive in part if the text were cut first.
    const std::string key = "sk-straddling-key-0123456789abcdef";
    // The key has 34 characters. After 590 x's a cut at 600 would leave its first 10, which no
    // longer match the remembered key, so redaction has to come before the cut.
    media::remember_secret(key);
    const std::string head = key.substr(0, 12), tail = key.substr(key.size() - 12);
    struct Case {
        std::string name;
        std::string text;
    };
    // The filler puts a secret across each limit. In the second case 580 plus ten characters of
    // label make 590, so cutting first would keep t0k- and six z's and lose the closing quote. In
    // the third, 18 + 175 + 1 is 194, which would leave exactly sk-str before 200.
    const std::vector<Case> cases = {
        {"answer body at 600", media_message(answer(400, std::string(590, 'x') + key + std::string(100, 'y')))},
        {"field at 600", media_message(answer(500, std::string(580, 'x') + R"("token": ")" + "t0k-" + std::string(40, 'z') + R"("})"))},
        {"address at 200", media::address_for_message("https://h.example/" + std::string(175, 'p') + "/" + key + "/a.mp4")},
        {"failure message at 240",
         app::video_jobs::video_failure_message(Json::array({Json{{"error", std::string(230, 'e') + key}}}))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.find(head), std::string::npos) << c.name << ": " << c.text;
        EXPECT_EQ(c.text.find(tail), std::string::npos) << c.name << ": " << c.text;
        EXPECT_EQ(c.text.find("zzzz"), std::string::npos) << c.name << ": " << c.text;
        // Needed besides the 12-character head: a cut made too early leaves 10 or even 6
        // characters of the key, and head would not be found in them.
        EXPECT_EQ(c.text.find("sk-str"), std::string::npos) << c.name << ": " << c.text;
    }
}

TEST(MediaRedact, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The label or scheme stays and the value goes up to the next separator; the Chinese comma
    // ends the Basic value. A query behind an address is replaced whole, while a bare api_key=
    // loses its value alone. Words that merely follow Token or Bearer in a sentence are kept, so
    // "Token expired" passes through and "Token: abc" does not.
    const Case cases[] = {
        {"Authorization: Bearer tok_123", "Authorization: Bearer ***"},
        {"see https://h/x.mp4?sig=1&e=2 now", "see https://h/x.mp4?*** now"},
        {"?api_key=zzz&x=1", "?api_key=***&x=1"},
        {R"({"token": "t0k"})", R"({"token": "***"})"},
        {"plain text 没有秘密", "plain text 没有秘密"},
        // Secrets go, the program's own words stay.
        {"请检查该服务的 Token 或访问权限。首个失败 A：HTTP 401", "请检查该服务的 Token 或访问权限。首个失败 A：HTTP 401"},
        {"Bearer 令牌无效", "Bearer 令牌无效"},
        {"Token expired", "Token expired"},
        {"Authorization: Token 9f8e7d6c5b4a", "Authorization: Token ***"},
        {"Token: abc 请重试", "Token: *** 请重试"},
        {"token=abc&x=1", "token=***&x=1"},
        {"Basic dXNlcjpwYXNz，请重试", "Basic ***，请重试"},
    };
    for (const auto& c : cases) EXPECT_EQ(media::redact(c.in), c.out) << c.in;
}

TEST(MediaServiceRoot, AcceptsAndRefuses) {
    // The configured address goes before the public default, and every trailing slash is dropped.
    EXPECT_EQ(media::_service_root("https://api.example.com/v1///", "https://pub", "k"), "https://api.example.com/v1");
    EXPECT_EQ(media::_service_root("", "https://public.example.com/", "k"), "https://public.example.com");
    // Plain http with a key is accepted for the local hosts; lan-box below passes with an empty
    // key.
    EXPECT_EQ(media::_service_root("http://127.0.0.1:8188", "", "key"), "http://127.0.0.1:8188");
    EXPECT_EQ(media::_service_root("http://localhost:8188/", "", "key"), "http://localhost:8188");
    EXPECT_EQ(media::_service_root("http://lan-box:8188", "", ""), "http://lan-box:8188");
    // A key is set here, so plain http to a host elsewhere is refused, as are a login in the
    // address, other schemes and a missing scheme.
    for (const char* bad : {"http://api.example.com", "https://user:pw@api.example.com", "ftp://api.example.com",
                            "file:///etc/passwd", "api.example.com"}) {
        try {
            media::_service_root(bad, "", "secret-key");
            ADD_FAILURE() << bad;
        } catch (const media::MediaError& e) {
            // The refusal must not repeat the password from the address.
            EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos);
        }
    }
}

TEST(MediaQuote, EscapesEverythingButUnreserved) {
    EXPECT_EQ(media::_quote("abc-1.2_~"), "abc-1.2_~");
    // Slash, question mark and hash are escaped too, so the text stays one path segment and cannot
    // start a query. A blank becomes %20, not a plus.
    EXPECT_EQ(media::_quote("../x?y=1#z /"), "..%2Fx%3Fy%3D1%23z%20%2F");
    EXPECT_EQ(media::_quote("任务"), "%E4%BB%BB%E5%8A%A1");
}

TEST(MediaTaskFile, OneLineAsciiEscapedAndNamedAfterTarget) {
    TempDir dir;
    // The last suffix alone is replaced, which is why a.b.png gives a.b.task.json.
    const auto path = media::sibling_with_suffix(dir / "E01_C01.mp4", ".task.json");
    EXPECT_EQ(path.filename(), "E01_C01.task.json");
    EXPECT_EQ(media::sibling_with_suffix(dir / "a.b.png", ".task.json").filename(), "a.b.task.json");
    media::write_task_file(path, {{"task_id", "任务-1"}});
    // The comparison is exact: a blank after the colon and no newline at the end.
    EXPECT_EQ(read_file(path), R"({"task_id": "\u4efb\u52a1-1"})");
    media::write_task_file(path, {{"prompt_id", "任务-1"}, {"n", 2}}, /*ensure_ascii=*/false);
    EXPECT_EQ(read_file(path), R"({"prompt_id": "任务-1", "n": 2})");
}

class MediaDownload : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        s.Get("/ok.png", [](const httplib::Request&, httplib::Response& res) { serve_bytes(res, "PNGDATA-new"); });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
        s.Get("/cut", [](const httplib::Request&, httplib::Response& res) { serve_bytes(res, std::string(200000, 'z'), true); });
        s.Get("/hop1", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop2"); });
        s.Get("/hop2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok.png"); });
        s.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content("denied", "text/plain");
        });
        server.start();
    }
    FakeServer server;
    TempDir dir;
};

TEST_F(MediaDownload, WritesCompleteBodyThroughRedirectsIntoNewFolder) {
    // Neither deep nor er exists, so the download has to create both.
    const auto target = dir / "deep/er/out.png";
    media::_download(server.base_url() + "/hop1", target);
    EXPECT_EQ(read_file(target), "PNGDATA-new");
    EXPECT_FALSE(side_file_left(target));
    // No credentials go with a result link.
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "");
}

TEST_F(MediaDownload, FailuresLeaveOldTargetAndNoSideFile) {
    const auto target = dir / "out.png";
    write_file(target, "OLD");
    // The inner handler checks the text and throws again, so the outer check still sees the type.
    EXPECT_THROW(
        {
            try {
                media::_download(server.base_url() + "/empty", target);
            } catch (const media::MediaError& e) {
                EXPECT_STREQ(e.what(), "媒体下载结果为空");
                throw;
            }
        },
        media::MediaError);
    // Fewer bytes than declared is a transport error, not a short file.
    EXPECT_THROW(media::_download(server.base_url() + "/cut", target), http::TransportError);
    try {
        // The refused link carries a signature in its query, which must not reach the message.
        media::_download(server.base_url() + "/forbidden?X-Amz-Signature=topsecret", target);
        ADD_FAILURE() << "403 accepted";
    } catch (const http::StatusError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
    }
    EXPECT_THROW(media::_download("file:///etc/hostname", target), media::MediaError);
    // Checked once after all four failures; one that damaged the target or left a side file would
    // show here.
    EXPECT_EQ(read_file(target), "OLD");
    EXPECT_FALSE(side_file_left(target));
}

TEST_F(MediaDownload, LeftoverSideFileIsReplacedAndRemoved) {
    const auto target = dir / "out.png";
    // The stale file is longer than the new body, 19 characters against 11, so writing over it
    // without truncating would leave old bytes in the result.
    write_file(dir / "out.png.download", "stale half download");
    media::_download(server.base_url() + "/ok.png", target);
    EXPECT_EQ(read_file(target), "PNGDATA-new");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png.download"));
}
