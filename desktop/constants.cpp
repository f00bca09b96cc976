/*
 * Holds the fixed tables for the production steps and settings, and passes on two paths from the
 * runtime paths. Each table is a static inside its function, built at the first call, so other
 * static objects can use it during start-up whatever the order of files. Callers get a const
 * reference to that one shared table and must look up maps with find or at, since operator[] needs
 * a map it can change.
 */
#include "desktop/constants.h"

#include "app/project/models.h"
#include "app/project/runtime_paths.h"

namespace desktop {

const std::filesystem::path& ROOT() { return app::runtime_paths::ROOT(); }
const std::filesystem::path& CONFIG() { return app::runtime_paths::CONFIG_PATH(); }

const std::map<int, std::string>& STEP_NAMES() {
    static const std::map<int, std::string> names = {
        {1, "小说导入"}, {2, "剧情发展"}, {3, "全剧大纲"}, {4, "逐集剧本"},
        {5, "角色资产"}, {6, "导演分镜"}, {7, "视频生成"},
    };
    return names;
}

// Steps without actions have an empty list rather than no entry, so at() works for steps 1 to 7.
const std::map<int, std::vector<std::string>>& STEP_ACTIONS() {
    static const std::map<int, std::vector<std::string>> actions = {
        {1, {}}, {2, {"bible"}}, {3, {"outline"}}, {4, {"script"}}, {5, {}}, {6, {}}, {7, {}},
    };
    return actions;
}

const std::map<int, std::string>& STEP_CHECKPOINTS() {
    static const std::map<int, std::string> files = {
        {1, "source.txt"}, {2, "01_story_bible.json"}, {3, "02_series_outline.json"},
        {4, "03_scripts_index.json"}, {5, "04_assets.json"}, {6, "05_storyboards_index.json"},
        {7, "06_video_jobs.json"},
    };
    return files;
}

// Only steps 3, 4 and 6 have an entry, so a lookup must allow for a missing key. The star stands
// for the part that varies, and two patterns include a subfolder.
const std::map<int, std::string>& STEP_PARTIAL_MARKERS() {
    static const std::map<int, std::string> markers = {
        {3, "02_outline_batch_*.json"},
        {4, "03_scripts_txt/第*集.txt"},
        {6, "05_storyboards/episode_*.json"},
    };
    return markers;
}

// The short forms keep within the four characters of BUTTON_TEXT_LIMIT. Two long texts share 重新生成,
// so a short form does not lead back to a single long one.
const std::vector<std::pair<std::string, std::string>>& _BUTTON_TEXT_SHORTCUTS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"重新选择小说", "重选小说"},
        {"重新生成所选资产", "重新生成"},
        {"重新生成所选人物", "重新生成"},
        {"在文件夹查看", "查看目录"},
        {"在新窗口打开", "新窗打开"},
        {"在当前窗口打开", "本窗打开"},
        {"选择导出的工作流JSON", "导入流程"},
        {"拉取工作流列表", "拉取流程"},
        {"用Token自动发现地址", "自动发现"},
        {"选择配置目录", "选择目录"},
        {"查看视频卡片", "查看视频"},
        {"返回实时进度", "返回进度"},
        {"正在生成", "生成中"},
        {"已确认前2集，继续生成剩余集数", "确认续跑"},
    };
    return table;
}

const std::vector<std::pair<int, std::string>>& STRENGTH_TIERS() {
    static const std::vector<std::pair<int, std::string>> tiers = {{0, "理顺"}, {50, "改编"}, {100, "重写"}};
    return tiers;
}

// Pairs of shortest and longest seconds: the defaults first, then the whole allowed range. Both
// come from the project models, so a change there carries over.
const std::vector<std::pair<int, int>>& DURATION_PRESETS() {
    using namespace app::models;
    static const std::vector<std::pair<int, int>> presets = {
        {DEFAULT_EPISODE_SECONDS_MIN, DEFAULT_EPISODE_SECONDS_MAX},
        {EPISODE_SECONDS_FLOOR, EPISODE_SECONDS_CEIL},
    };
    return presets;
}

// These strings are also the keys of the label and tooltip tables below; a new mode needs an entry
// in all three.
const std::vector<std::string>& GENERATION_MODES() {
    static const std::vector<std::string> modes = {"sample", "full"};
    return modes;
}

const std::map<std::string, std::string>& MODE_LABELS() {
    static const std::map<std::string, std::string> labels = {{"sample", "样片模式"}, {"full", "全剧模式"}};
    return labels;
}

const std::map<std::string, std::string>& MODE_TOOLTIPS() {
    static const std::map<std::string, std::string> tips = {
        {"sample", "样片模式：第4-7步只生成前2集，确认后再补剩余集数（默认）"},
        {"full", "全剧模式：第4-7步一次性生成全部集数，跳过试产确认"},
    };
    return tips;
}

}  // namespace desktop
