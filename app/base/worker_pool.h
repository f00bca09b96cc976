#pragma once
// A small bounded worker pool whose results are taken in completion order on
// the calling thread.
#include <cstddef>
#include <functional>
#include <string>

#include "app/base/json.h"

namespace app::worker_pool {

// Runs `count` tasks on `workers` threads named after `prefix` and hands each
// result to `take` on the calling thread in the order the tasks end. A task's
// error is raised when its turn comes; however the loop is left (a task's
// error, an error of `take`), every submitted task still runs to its end
// before this returns or raises.
void run_in_completion_order(const std::string& prefix, std::size_t workers, std::size_t count,
                             const std::function<Json(std::size_t)>& task, const std::function<void(Json&)>& take);

}  // namespace app::worker_pool
