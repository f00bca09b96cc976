#pragma once
// A loopback HTTP server for tests: cpp-httplib bound to 127.0.0.1 on a free
// port, running on its own thread, recording every request it receives.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const;
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    httplib::Server& server() { return server_; }
    // Starts listening; call after registering handlers.
    void start();
    void stop();
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

// A loopback port that nothing listens on: bound and released at once, so a
// connection to it is refused.
int unused_port();
// The given loopback port, bound and released as above; none when something
// holds it already. For texts that must not read meaning into a port's digits.
std::optional<int> refused_port(int port);

}  // namespace test_support
