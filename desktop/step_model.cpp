/*
 * Two kinds of evidence decide about steps here: words in a job's stage text, and files in the
 * project folder. `_stage_step` maps the text to a number, which the reporting and polling
 * functions weigh against stored step numbers. `step_complete` and `step_available` look for a
 * step's checkpoint file, the latter also accepting partial output.
 */
#include "desktop/step_model.h"

#include <fnmatch.h>

#include <algorithm>
#include <initializer_list>

#include "app/base/text.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "desktop/constants.h"

namespace desktop {

using app::fields::_get;

namespace {

bool has_any(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s.find(w) != std::string::npos) return true;
    return false;
}

std::string member_text(const app::Json& state, const char* key) {
    return state.is_object() && state.contains(key) ? app::value::text_or_empty(state[key]) : std::string();
}

int int_or(const app::Json& v, int fallback) {
    if (app::value::is_empty(v)) return fallback;
    const auto i = app::value::to_int(v);
    return i ? static_cast<int>(*i) : fallback;
}

}  // namespace

bool is_active_job_state(const app::Json& state) {
    const std::string s = app::value::text_or_empty(state);
    return s == "queued" || s == "running" || s == "stopping";
}

// The order of the tests is the rule: the first match wins and later steps are mostly tried first,
// so a text naming both 分镜 and 视频 gives 7. The result 1 also means that nothing matched, and
// callers treat it as weak evidence.
int _stage_step(const app::Json& stage) {
    const std::string s = app::value::text_or_empty(stage);
    if (has_any(s, {"样片", "视频", "成片", "待确认"})) return 7;
    if (has_any(s, {"分镜", "引用校验"})) return 6;
    if (has_any(s, {"定妆", "道具设定", "资产库", "设定图", "资产同步"})) return 5;
    if (has_any(s, {"剧本", "文本层"})) return 4;
    if (has_any(s, {"大纲", "主线建议"})) return 3;
    // 主线 alone means step 2, but together with 建议 it is not taken as such; the exact phrase 主线建议
    // has already returned 3.
    if ((s.find("主线") != std::string::npos && s.find("建议") == std::string::npos) ||
        has_any(s, {"人物统一改名", "设定重构", "小说自动重写", "剧情", "命名统一", "改名"}))
        return 2;
    // Tested last because 完成 may end any stage's text: 剧本完成 must give 4, not 7.
    if (s.find("完成") != std::string::npos) return 7;
    return 1;
}

app::Json _reported_step(const app::Json& step, const app::Json& stage, const app::Json& fallback) {
    const bool is_int = step.is_number_integer() || step.is_number_unsigned();
    if (is_int) {
        const auto v = step.get<std::int64_t>();
        // A reported 1 is held back until the stage has been read. Step 1 with stage 分镜 gives 6,
        // step 1 with an unknown stage gives 1, and step 9 with an unknown stage gives the
        // fallback.
        if (STEP_NAMES().count(static_cast<int>(v)) && v >= 1 && v <= 7 && v != 1) return v;
    }
    const int from_stage = _stage_step(stage);
    if (from_stage != 1) return from_stage;
    if (is_int && step.get<std::int64_t>() == 1) return 1;
    return fallback;
}

int _poll_step_for(const app::Json& state_step, const app::Json& job_state, const app::Json& stage,
                   const app::Json& progress, bool adapted_exists, bool resuming) {
    (void)resuming;
    const int stage_step = _stage_step(stage);
    // While a job is active its stage alone decides, so rerunning an earlier step can move the
    // highlight back.
    if (is_active_job_state(job_state)) return stage_step;
    const double p = app::value::is_empty(progress) ? 0.0 : app::value::to_float(progress).value_or(0.0);
    const int floor = p >= 24 ? 4 : adapted_exists ? 2 : 1;
    // When idle, the furthest evidence wins: stored step 3, progress 30 and an unknown stage give
    // max(3, 4, 1) = 4.
    return std::max({int_or(state_step, 1), floor, stage_step});
}

bool step_complete(const app::Json& state, int index, const app::Json& active_step, const app::Json& runtime_step) {
    (void)active_step;
    if (is_active_job_state(_get(state, "status_state"))) {
        int boundary = 1;
        // The first truthy candidate sets the boundary, even if it is no integer and so counts as
        // 1. With step 4 running, step 6 is not done even if its checkpoint is left from an
        // earlier run; steps up to 4 still depend on their files.
        for (const app::Json& candidate : {runtime_step, _get(state, "runtime_step"), _get(state, "step")}) {
            if (app::value::truthy(candidate)) {
                boundary = int_or(candidate, 1);
                break;
            }
        }
        if (index > boundary) return false;
    }
    const std::string folder = member_text(state, "folder");
    // Before a project folder exists, only step 1 can be done, and only once a source is set.
    if (folder.empty()) return index == 1 && !member_text(state, "source").empty();
    auto it = STEP_CHECKPOINTS().find(index);
    if (it == STEP_CHECKPOINTS().end()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(folder) / it->second, ec);
}

bool glob_any(const std::filesystem::path& folder, const std::string& pattern) {
    // Splits at the last slash: the part before it is a literal folder and only the last part may
    // hold wildcards. Subfolders are not searched, and a folder that cannot be opened gives false.
    const std::size_t slash = pattern.rfind('/');
    const std::filesystem::path dir = slash == std::string::npos ? folder : folder / pattern.substr(0, slash);
    const std::string name_pattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') continue;  // a wildcard never matches a hidden name
        if (::fnmatch(name_pattern.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
}

bool step_available(const app::Json& state, int step) {
    const std::string folder = member_text(state, "folder");
    if (folder.empty()) return step == 1 && !member_text(state, "source").empty();
    std::error_code ec;
    // A finished step opens by its checkpoint; failing that, partial output matching the step's
    // marker is enough, so a step can be open yet not complete.
    if (auto it = STEP_CHECKPOINTS().find(step); it != STEP_CHECKPOINTS().end() &&
                                                  std::filesystem::exists(std::filesystem::path(folder) / it->second, ec))
        return true;
    if (auto it = STEP_PARTIAL_MARKERS().find(step); it != STEP_PARTIAL_MARKERS().end())
        return glob_any(folder, it->second);
    return false;
}

}  // namespace desktop
