/*
 * Sends one POST to the test server and checks both the echoed answer and the request it recorded.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_server.h"

TEST(FakeServer, RecordsMethodPathHeadersAndBody) {
    test_support::FakeServer fake;
    fake.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "text/plain");
    });
    fake.start();
    httplib::Client client("127.0.0.1", fake.port());
    auto res = client.Post("/echo", httplib::Headers{{"X-Probe", "1"}}, "{\"a\":1}", "application/json");
    // A failed exchange leaves res empty, so the test has to stop before res is dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"a\":1}");
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/echo");
    EXPECT_EQ(reqs[0].body, "{\"a\":1}");
    EXPECT_EQ(reqs[0].header("X-Probe"), "1");
}
