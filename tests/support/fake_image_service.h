#pragma once
// An OpenAI-style images endpoint on loopback: answers by URL (served from
// here) or by inline Base64 in turn; beside it the apiz task gateway's
// create and query, finishing every task at once with a real PNG; fails on purpose for marked prompts
// ("FAIL": HTTP 500 whose body echoes `echoed`, "GARBAGE": an HTML page),
// and counts what it was asked and how many requests it held at once.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_server.h"

namespace test_support {

class FakeImageService {
public:
    // `delay_ms`: silence before each answer; `echoed`: text a failure body
    // repeats (a key, to show it never reaches a message).
    explicit FakeImageService(int delay_ms = 0, std::string echoed = "");

    std::size_t generations() const;
    std::vector<std::string> prompts() const;
    int peak() const { return peak_.load(); }
    std::string base_url() const { return server_.base_url(); }
    const FakeServer& server() const { return server_; }
    // Called on the server's thread with each prompt before it is answered.
    std::function<void(const std::string&)> on_request;
    // When set, the bytes served for the picture of a prompt, by URL or inline
    // (pictures a person can tell apart, or spoiled ones); otherwise one fixed small PNG.
    std::function<std::string(const std::string& prompt)> still_for;
    std::atomic<int> delay_ms{0};
    // While set, every create of either form is refused with HTTP 500.
    std::atomic<bool> refuse_creates{false};

private:
    std::string prompt_for_task(const std::string& task);
    std::string picture_for(const std::string& prompt) const;
    FakeServer server_;
    std::string echoed_;
    std::atomic<int> in_flight_{0}, peak_{0}, served_{0};
    std::mutex task_mutex_;
    std::map<std::string, std::string> task_prompts_;
};

}  // namespace test_support
