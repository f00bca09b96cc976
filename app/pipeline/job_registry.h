#pragma once
// The process-wide table of production jobs: each job's live record, written by
// its thread and workers, read and cancelled by the desktop.
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/project/models.h"

namespace app::pipeline {

using models::JobStatus;

// A job id the registry does not hold.
class KeyError : public Error {
public:
    using Error::Error;
};

inline const std::array<std::string, 5> TERMINAL_JOB_STATES = {"completed", "awaiting_video", "awaiting_approval",
                                                                "failed", "cancelled"};
bool is_terminal_state(const std::string& state);

// Local wall-clock time with the UTC offset, whole seconds: 2026-03-01T14:05:09+08:00.
std::string now();

// One (field name, value) assignment of JobRegistry::update.
using Field = std::pair<std::string, Json>;

// Assigns a JobStatus field by name; ValueError for a name that is not a field.
void assign_field(JobStatus& record, const std::string& name, const Json& value);

class JobRegistry {
public:
    // The registry's own record, shared with the caller (read only id and project_dir from it).
    std::shared_ptr<JobStatus> create();
    // Independent copy; KeyError for an unknown id.
    JobStatus get(const std::string& job_id) const;
    void update(const std::string& job_id, const std::vector<Field>& fields = {});
    void add_error(const std::string& job_id, const std::string& value);
    void cancel(const std::string& job_id);
    bool is_cancelled(const std::string& job_id) const;
    // Copies of every record, for callers that look for a job by its folder.
    std::vector<JobStatus> all() const;

private:
    JobStatus& _record(const std::string& job_id) const;

    std::unordered_map<std::string, std::shared_ptr<JobStatus>> _jobs;
    std::set<std::string> _cancelled;
    mutable std::recursive_mutex _lock;
};

// The one registry of the process.
JobRegistry& REGISTRY();

}  // namespace app::pipeline
