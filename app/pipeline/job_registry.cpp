/*
 * Holds the job records in one map guarded by one lock. Writers change a record by field name
 * through update, while get and all hand out copies that can be read without the lock. Only create
 * gives out the live record itself. Cancellation is kept in a separate set of ids, which workers
 * query through is_cancelled, so a later change of state does not erase the request.
 */
#include "app/pipeline/job_registry.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include "app/base/fs.h"

namespace app::pipeline {

// The "stopping" state set by cancel is not in the list, so a cancelled job still counts as live
// until an end state is written.
bool is_terminal_state(const std::string& state) {
    return std::find(TERMINAL_JOB_STATES.begin(), TERMINAL_JOB_STATES.end(), state) != TERMINAL_JOB_STATES.end();
}

std::string now() { return fs::local_iso_now(); }

namespace {

// 32 lowercase hexadecimal digits of a random version-4 UUID.
std::string new_job_id() {
    // Drawn from the system source each time: a generator's state would be
    // copied into a forked process, and the two would hand out the same ids
    // and so the same project folders.
    std::random_device source;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t word = source();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    // Sets the version and variant bits: the high half of byte 6 becomes 4 (0xab turns into 0x4b)
    // and the top two bits of byte 8 become 10 (0xff turns into 0xbf).
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (unsigned char x : b) {
        id.push_back(hex[x >> 4]);
        id.push_back(hex[x & 0x0f]);
    }
    return id;
}

}  // namespace

// A value of the wrong JSON type makes get throw; progress, step_progress and metrics take the
// JSON as it is.
void assign_field(JobStatus& r, const std::string& name, const Json& value) {
    if (name == "id") r.id = value.get<std::string>();
    else if (name == "state") r.state = value.get<std::string>();
    else if (name == "stage") r.stage = value.get<std::string>();
    else if (name == "progress") r.progress = value;
    else if (name == "step_progress") r.step_progress = value;
    else if (name == "step") r.step = value.get<std::int64_t>();
    else if (name == "message") r.message = value.get<std::string>();
    else if (name == "project_dir") r.project_dir = value.get<std::string>();
    else if (name == "errors") r.errors = value.get<std::vector<std::string>>();
    else if (name == "metrics") r.metrics = value;
    else if (name == "created_at") r.created_at = value.get<std::string>();
    else if (name == "updated_at") r.updated_at = value.get<std::string>();
    else throw ValueError("JobStatus 没有字段 " + name);
}

std::shared_ptr<JobStatus> JobRegistry::create() {
    auto record = std::make_shared<JobStatus>();
    record->id = new_job_id();
    record->created_at = now();
    record->updated_at = now();
    std::lock_guard guard(_lock);
    _jobs[record->id] = record;
    return record;
}

// The caller must hold _lock for as long as it uses the returned reference.
JobStatus& JobRegistry::_record(const std::string& job_id) const {
    auto it = _jobs.find(job_id);
    if (it == _jobs.end()) throw KeyError("任务不存在：" + job_id);
    return *it->second;
}

JobStatus JobRegistry::get(const std::string& job_id) const {
    std::lock_guard guard(_lock);
    return _record(job_id);
}

// Fields are applied in order under one lock, so readers of copies never see half an update. An
// empty list just refreshes updated_at.
void JobRegistry::update(const std::string& job_id, const std::vector<Field>& fields) {
    std::lock_guard guard(_lock);
    JobStatus& r = _record(job_id);
    for (const auto& [name, value] : fields) assign_field(r, name, value);
    r.updated_at = now();
}

void JobRegistry::add_error(const std::string& job_id, const std::string& value) {
    std::lock_guard guard(_lock);
    _record(job_id).errors.push_back(value);
}

void JobRegistry::cancel(const std::string& job_id) {
    std::lock_guard guard(_lock);
    // Stored before the lookup, so an id without a record is remembered too and causes no error.
    _cancelled.insert(job_id);
    auto it = _jobs.find(job_id);
    if (it == _jobs.end()) return;
    it->second->state = "stopping";
    it->second->message = "正在安全停止并保存检查点";
    it->second->updated_at = now();
}

bool JobRegistry::is_cancelled(const std::string& job_id) const {
    std::lock_guard guard(_lock);
    return _cancelled.count(job_id) > 0;
}

JobRegistry& REGISTRY() {
    static JobRegistry registry;
    return registry;
}

std::vector<JobStatus> JobRegistry::all() const {
    std::lock_guard guard(_lock);
    std::vector<JobStatus> out;
    out.reserve(_jobs.size());
    // Copied under a single lock hold; the order is that of the hash map, not of creation.
    for (const auto& [id, record] : _jobs) out.push_back(*record);
    return out;
}

}  // namespace app::pipeline
