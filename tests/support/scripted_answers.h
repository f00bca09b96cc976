#pragma once
// Scripted answers for one route of a fake service: each request takes the
// next step, the last step repeats, an empty script answers 500.
#include <httplib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_server.h"

namespace test_support {

class Script {
public:
    using Step = std::function<void(const httplib::Request&, httplib::Response&)>;
    Script() = default;
    Script(const Script&) = delete;
    Script& operator=(std::vector<Step> steps);
    void operator()(const httplib::Request& request, httplib::Response& response);

private:
    std::mutex mutex_;
    std::deque<Step> steps_;
};

// A JSON body with the given status.
Script::Step json_answer(std::string body, int status = 200);

// Requests received whose path begins with `prefix`.
std::size_t count_requests(const FakeServer& server, const std::string& prefix);

}  // namespace test_support
