#pragma once
// A loopback listener that reads each HTTP request whole (headers and a
// Content-Length body), records it, and closes the connection without a
// byte of answer: a service that took a request and whose answer was lost.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class DropServer {
public:
    DropServer();
    ~DropServer();
    DropServer(const DropServer&) = delete;
    DropServer& operator=(const DropServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The raw requests received so far (request line, headers and body).
    std::vector<std::string> requests() const;

private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace test_support
