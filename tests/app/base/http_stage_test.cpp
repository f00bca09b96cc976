/*
 * Checks that a failed HTTP exchange reports how far it got, which tells a caller whether the
 * request may already have reached the server. Local servers play the bad cases: nobody listening,
 * an answer that comes too late, one cut off halfway, and a redirect to a dead port. Two more
 * tests cover the limits on redirects and the digest helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/base/digest.h"
#include "app/base/http.h"
#include "tests/support/fake_server.h"

namespace http = app::http;
using test_support::FakeServer;

namespace {

// Turns the expected exception into its stage. If send succeeds, the test is marked as failed but
// goes on, because a function that returns a value cannot use the fatal ASSERT macros. Exceptions
// of other types pass through.
http::Stage stage_of(const http::Request& request) {
    try {
        http::send(request);
    } catch (const http::TransportError& e) {
        return e.stage();
    }
    ADD_FAILURE() << "expected a transport error";
    return http::Stage::unknown;
}

// Starts a server to be given a port and stops it again, so that nobody listens there when the
// caller connects. The port is not reserved afterwards.
int free_port() {
    FakeServer s;
    s.start();
    const int port = s.port();
    s.stop();
    return port;
}

}  // namespace

TEST(HttpStage, TellsWhereAFailedExchangeStopped) {
    FakeServer server;
    server.server().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("{}", "application/json");
    });
    server.server().Post("/cut", [](const httplib::Request&, httplib::Response& res) {
        // Announces 100 bytes but delivers 5, so the client has a valid start of an answer and
        // then loses the connection.
        res.set_content_provider(100, "application/json",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write("{\"a\":", 5);
                                     return false;  // drop the connection mid-answer
                                 });
    });
    server.server().Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(free_port()) + "/gone");
    });
    server.start();

    http::Request nobody = http::post_json("http://127.0.0.1:" + std::to_string(free_port()) + "/x", app::Json::object());
    EXPECT_EQ(stage_of(nobody), http::Stage::connect);

    http::Request slow = http::post_json(server.base_url() + "/slow", app::Json{{"prompt", "x"}});
    // The handler waits 1.5 seconds, well beyond this 0.4, so the client gives up after sending
    // and while waiting for the answer.
    slow.timeouts.idle = 0.4;
    EXPECT_EQ(stage_of(slow), http::Stage::receive);

    EXPECT_EQ(stage_of(http::post_json(server.base_url() + "/cut", app::Json{{"prompt", "x"}})), http::Stage::receive);

    // A redirect that cannot be followed: the first request was answered.
    http::Request hop = http::get(server.base_url() + "/hop");
    hop.follow_redirects = true;
    // Taken alone, the second hop would be a connect failure like the first case. The stage
    // describes the exchange as a whole.
    EXPECT_EQ(stage_of(hop), http::Stage::receive);
}

TEST(HttpStage, RedirectsKeepCredentialsAtHomeAndStayOnTheWeb) {
    FakeServer other;
    other.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    other.start();
    FakeServer home;
    // The address of other is read when the request arrives, so other must be running by then and
    // must outlive home.
    home.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.base_url() + "/file");
    });
    home.server().Get("/local", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    home.start();

    http::Request away = http::get(home.base_url() + "/away", {{"Authorization", "Bearer sk-secret"}});
    away.follow_redirects = true;
    EXPECT_EQ(http::send(away).body, "ok");
    // Asserted before the first element is read, and it also shows that the redirect led to a
    // single request.
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), "");

    http::Request local = http::get(home.base_url() + "/local");
    local.follow_redirects = true;
    // The client refuses to leave the web for a file address and reports it as a transport error.
    EXPECT_THROW(http::send(local), http::TransportError);
}

TEST(Digest, Sha256AndBase64MatchTheStandards) {
    EXPECT_EQ(app::digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(app::digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The last row works out as FF FE FD, or in groups of six bits 63, 63, 59, 61, which the
    // standard alphabet writes as //79.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(app::digest::base64(in), out) << in;
}
