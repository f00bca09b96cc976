/*
 * Checks which redirects the HTTP client follows and what it takes along, using two local servers,
 * and compares the digest helpers with known values.
 */
#include <gtest/gtest.h>

#include "app/base/digest.h"
#include "app/base/http.h"
#include "tests/support/fake_server.h"

namespace http = app::http;
using test_support::FakeServer;

namespace {

}  // namespace

TEST(HttpStage, RedirectsKeepCredentialsAtHomeAndStayOnTheWeb) {
    FakeServer other;
    other.server().Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    other.start();
    FakeServer home;
    // The handler refers to other, which is declared before home and so is destroyed after it.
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
    ASSERT_EQ(other.request_count(), 1u);
    // The body arrived from the second server, yet the authorization header given for the first
    // was not passed on.
    EXPECT_EQ(other.requests()[0].header("Authorization"), "");

    http::Request local = http::get(home.base_url() + "/local");
    local.follow_redirects = true;
    // A redirect to a file address ends in a transport error, even with following switched on.
    EXPECT_THROW(http::send(local), http::TransportError);
}

TEST(Digest, Sha256AndBase64MatchTheStandards) {
    EXPECT_EQ(app::digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(app::digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The inputs go through each padding case: one byte ends in two signs, two bytes in one, three
    // in none. The last row has bytes above 0x7F and needs the slash of the standard alphabet.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(app::digest::base64(in), out) << in;
}
