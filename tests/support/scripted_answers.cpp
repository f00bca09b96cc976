/*
 * Answers requests from a queue of steps in order; the last step stays and repeats, so steps A and
 * B answer A, B, B. An empty queue gives status 500. A mutex guards the queue, while the chosen
 * step runs outside it.
 */
#include "tests/support/scripted_answers.h"

namespace test_support {

Script& Script::operator=(std::vector<Step> steps) {
    std::lock_guard g(mutex_);
    steps_.assign(steps.begin(), steps.end());
    return *this;
}

void Script::operator()(const httplib::Request& request, httplib::Response& response) {
    Step step;
    {
        std::lock_guard g(mutex_);
        if (steps_.empty()) {
            response.status = 500;
            return;
        }
        step = steps_.front();
        if (steps_.size() > 1) steps_.pop_front();
    }
    step(request, response);
}

Script::Step json_answer(std::string body, int status) {
    return [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

std::size_t count_requests(const FakeServer& server, const std::string& prefix) {
    std::size_t n = 0;
    // rfind from position 0 tests only the start of the path, and each match adds 1.
    for (const auto& r : server.requests()) n += r.path.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace test_support
