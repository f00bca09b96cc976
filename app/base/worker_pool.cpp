/*
 * Worker threads draw task indexes from a shared counter and push each outcome, a record or a
 * caught error, onto a queue. The calling thread pops exactly `count` outcomes and hands the
 * records to `take`. One mutex guards both counter and queue, while tasks and `take` run outside
 * it.
 */
#include "app/base/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace app::worker_pool {

void run_in_completion_order(const std::string& prefix, std::size_t workers, std::size_t count,
              const std::function<Json(std::size_t)>& task, const std::function<void(Json&)>& take) {
    struct Done {
        Json record;
        std::exception_ptr error;
    };
    std::mutex lock;
    std::condition_variable finished;
    std::deque<Done> done;
    std::size_t next = 0;
    std::vector<std::thread> threads;
    // Declared after the mutex, condition and queue, so it is destroyed before them: workers are
    // joined while the state they use still exists, also when an exception leaves the loop below.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{threads};
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            const std::string name = prefix + "_" + std::to_string(w);
            pthread_setname_np(pthread_self(), (name.size() <= 15 ? name : prefix.substr(0, 15)).c_str());
            for (;;) {
                std::size_t index;
                {
                    std::lock_guard guard(lock);
                    if (next >= count) return;
                    index = next++;
                }
                Done result;
                try {
                    result.record = task(index);
                } catch (...) {
                    // An exception leaving a thread function would end the process, so it travels
                    // through the queue instead.
                    result.error = std::current_exception();
                }
                std::lock_guard guard(lock);
                done.push_back(std::move(result));
                finished.notify_one();
            }
        });
    for (std::size_t taken = 0; taken < count; ++taken) {
        Done result;
        {
            std::unique_lock guard(lock);
            finished.wait(guard, [&] { return !done.empty(); });
            result = std::move(done.front());
            done.pop_front();
        }
        if (result.error) std::rethrow_exception(result.error);
        take(result.record);
    }
}


}  // namespace app::worker_pool
