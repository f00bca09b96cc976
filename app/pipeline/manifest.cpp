// Run metrics and the project file list that go into manifest.json.
#include "app/base/errors.h"
#include "app/base/system_errors.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"

namespace app::pipeline {

namespace {

// A member that may be absent (or null) and otherwise must be a list.
const Json& list_member(const Json& record, const char* key, const char* what) {
    static const Json empty = Json::array();
    if (!record.is_object()) throw TypeError(std::string(what) + "不是 JSON 对象");
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return empty;
    if (!it->is_array()) throw TypeError(std::string(what) + "的 " + key + " 不是列表");
    return *it;
}

// The engine's own bookkeeping beside the project files: the temporaries of
// writes (a killed writer leaves them) and the hidden lock files of the job
// and of the cost ledger.
bool is_bookkeeping(const std::string& name) {
    if (storage::is_write_temporary(name)) return true;
    return name.size() > 5 && name.front() == '.' && name.compare(name.size() - 5, 5, ".lock") == 0;
}

}  // namespace

Json Pipeline::_metrics(const Json& boards) const {
    std::int64_t episodes = 0, clips = 0, shots = 0;
    if (boards.is_array()) {
        for (const auto& board : boards) {
            ++episodes;
            for (const auto& clip : list_member(board, "clips", "分镜")) {
                ++clips;
                shots += static_cast<std::int64_t>(list_member(clip, "shots", "分镜片段").size());
            }
        }
    }
    return Json{{"episodes", episodes},
                {"clips", clips},
                {"shots", shots},
                {"target_seconds", episodes * cfg.episode_seconds}};
}

std::vector<std::string> Pipeline::_file_manifest() const {
    std::vector<std::string> files;
    auto fail = [&](const std::error_code& ec) {
        throw FileError(dir.string(), "无法读取工程目录（" + app::system_error_text(ec) + "）", ec.value());
    };
    std::error_code ec;
    stdfs::recursive_directory_iterator it(dir, ec), end;
    if (ec) fail(ec);
    while (it != end) {
        std::error_code kind;
        if (stdfs::is_regular_file(it->path(), kind) && !is_bookkeeping(it->path().filename().string())) {
            // folders, and files gone meanwhile, are skipped
            std::string rel = it->path().lexically_relative(dir).generic_string();
            for (auto& c : rel)
                if (c == '\\') c = '/';
            files.push_back(std::move(rel));
        }
        it.increment(ec);
        if (ec && ec != std::errc::no_such_file_or_directory) fail(ec);
        ec.clear();
    }
    return files;
}

}  // namespace app::pipeline
