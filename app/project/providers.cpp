#include "app/project/providers.h"

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"

namespace app::providers {

namespace {

bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace

bool _runninghub_rule(const std::string& label) { return has(label, "RunningHub") && !has(label, "LLM"); }

const Table& SCRIPT_PROVIDERS() {
    static const Table table = {
        {"GPT · OpenAI Responses", {{"base_url", "https://api.openai.com/v1"}, {"model", "gpt-6-sol"}}},
        // The official label points at the official endpoint; a relay is typed by the user.
        {"Kimi · Moonshot AI", {{"base_url", "https://api.moonshot.cn/v1"}, {"model", "kimi-k2.5"}}},
        {"DeepSeek · 官方 API", {{"base_url", "https://api.deepseek.com"}, {"model", "deepseek-flash"}}},
        {"豆包 · 火山方舟", {{"base_url", "https://ark.cn-beijing.volces.com/api/v3"}, {"model", "doubao-seed-2-1-lite-260915"}}},
    };
    return table;
}

const Table& VIDEO_PROVIDERS() {
    static const std::string ark = "https://ark.cn-beijing.volces.com/api/v3";
    static const Table table = {
        {"字字动画 · MiniMax H3（在线）",
         {{"base_url", ZZDH_PUBLIC_ENDPOINT}, {"model", "zzdh-minimax-h3-限时优惠-480p"}, {"duration", "3–15秒"},
          {"mode", "先生成2集完整样片，确认后续跑"}}},
        {"火山方舟 · Seedance 2.0",
         {{"base_url", ark}, {"model", "doubao-seedance-2-0-260128"}, {"duration", "4–15秒"}, {"mode", "多模态参考"}}},
        {"火山方舟 · Seedance 2.0 Fast",
         {{"base_url", ark}, {"model", "请从方舟控制台选择可用Fast模型ID"}, {"duration", "4–15秒"}, {"mode", "速度/成本优先"}}},
        {"火山方舟 · Seedance 1.0 Pro Fast",
         {{"base_url", ark}, {"model", "doubao-seedance-1-0-pro-fast-250528"}, {"duration", "2–12秒"}, {"mode", "文生/首帧图生"}}},
        {"AutoDL · 纯 API 工作流（U24）",
         {{"base_url", AUTODL_API_BASE},
          {"model", "H3多图多音频生视频(升级画质)"},
          {"workflow_id", "minimax_h3_zm_u24"},
          {"duration", "1–15秒"},
          {"mode", "AutoDL 托管 ComfyUI 纯 API；ref_image_0..8 + ref_audio_0..2，无需实例"}}},
        // The panel lives on the user's own rented instance: no address ships.
        {"AutoDL · Zealman 面板工作流（推荐）",
         {{"base_url", ""},
          {"model", "MINIMAX-H3 U08 参考生视频（多参考图+音频）"},
          {"workflow_id", "API-U08"},
          {"duration", "取决于工作流"},
          {"mode", "Zealman 面板 /api/workflow/generate；U08 多参考图，自动清显存"}}},
        {"AutoDL · 实例 ComfyUI 工作流",
         {{"base_url", ""}, {"model", "MiniMax H3"}, {"duration", "取决于工作流"},
          {"mode", "连接现有实例的 WebUI-6006；按 ComfyUI API 工作流提交并恢复任务"}}},
        {"AutoDL · 自建视频服务",
         {{"base_url", ""}, {"model", "MiniMax H3"}, {"duration", "取决于工作流"}, {"mode", "兼容旧配置；连接实例中的 ComfyUI 工作流"}}},
    };
    return table;
}

const std::vector<std::pair<std::string, std::string>>& IMAGE_PROVIDERS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"apiz", "apiz"}, {"本地 · 通用出图", "comfyui_local"}, {"本地 · 角色设定与四视图", "krea2_local"}};
    return table;
}

const std::vector<Row>& RUNNINGHUB_RECOMMENDED() {
    static const std::vector<Row> table = {
        {{"name", "Seedance 2.0 全能参考视频（真人可用）"},
         {"workflow_id", "2066951039068229633"},
         {"url", "https://www.runninghub.cn/post/2066951039068229633"},
         {"note", "角色/图片/视频/音频多模态参考，适合人物连续性"}},
        {{"name", "Seedance 2.5 文生·首尾帧·多模态"},
         {"workflow_id", "2099777822704365569"},
         {"url", "https://www.runninghub.cn/post/2099777822704365569"},
         {"note", "三模式统一入口；需确认账户与节点可用性"}},
    };
    return table;
}

const std::vector<Row>& ZEALMAN_RECOMMENDED() {
    static const std::vector<Row> table = {
        {{"name", "API-U08（MINIMAX-H3 参考生视频 · 默认）"}, {"workflow_id", "API-U08"}},
        {{"name", "API-U30（MINIMAX-H3 Singularity 参考生视频）"}, {"workflow_id", "API-U30"}},
    };
    return table;
}

const std::vector<std::string>& ZEALMAN_ASPECT_RATIOS() {
    static const std::vector<std::string> list = {
        "9:16 (Portrait Widescreen)", "16:9 (Widescreen)", "1:1 (Square)", "3:4 (Portrait Standard)",
        "2:3 (Portrait Photo)",       "4:3 (Standard)",    "3:2 (Photo)",  "21:9 (Ultrawide)"};
    return list;
}

const std::vector<std::string>& AUTODL_API_RESOLUTIONS() {
    static const std::vector<std::string> list = {"768p竖", "480p竖", "768p横", "480p横", "768p(1:1)", "480p(1:1)"};
    return list;
}

std::string field(const Row& row, const std::string& key) {
    for (const auto& [k, v] : row)
        if (k == key) return v;
    return "";
}

const Row* find(const Table& table, const std::string& label) {
    for (const auto& [l, row] : table)
        if (l == label) return &row;
    return nullptr;
}

Json ProviderConfig::safe_dict() const {
    Json out = Json::object();
    out["provider"] = provider;
    out["api_key"] = api_key.empty() ? "" : "***";
    out["base_url"] = base_url;
    out["model"] = model;
    out["workflow_id"] = workflow_id;
    out["workflow_json"] = workflow_json;
    out["extra"] = extra;
    return out;
}

Json runninghub_node_info(const std::string& workflow_json_path) {
    const Json workflow = json::parse(fs::read_utf8(workflow_json_path));
    if (!workflow.is_object()) throw ValueError("工作流 JSON 顶层须为对象");
    Json out = Json::array();
    for (const auto& [id, node] : workflow.items()) {
        if (!node.is_object()) throw ValueError("工作流节点 " + id + " 不是对象");
        if (!node.contains("inputs")) continue;
        const Json& inputs = node["inputs"];
        if (!inputs.is_object()) throw ValueError("工作流节点 " + id + " 的 inputs 不是对象");
        for (const auto& [name, v] : inputs.items())
            if (v.is_string() || v.is_number() || v.is_boolean())
                out.push_back({{"nodeId", id}, {"fieldName", name}, {"fieldValue", v}});
    }
    return out;
}

std::string _video_provider_label(const std::string& label) {
    if (has(label, "纯 API")) return "AutoDL · H3（U24）";
    if (has(label, "Zealman")) return "云端 · 自选生成方案";
    if (has(label, "AutoDL")) return "云端 · 自有服务";
    return label;
}

std::string video_platform(const std::string& label) {
    const std::string trimmed = text::strip(label);
    const std::string platform = text::strip(trimmed.substr(0, trimmed.find(" · ")));
    return platform.empty() ? std::string("AutoDL") : platform;
}

std::string _video_provider_purpose(const std::string& label) {
    if (has(label, "本地配音动态剧")) return "制作本地配音预览。";
    if (has(label, "纯 API")) return "使用 AutoDL 的 ComfyUI 分组 Token。用于多图、多音频参考生视频。";
    if (has(label, "字字动画")) return "使用字字动画平台的 API Token。根据分镜生成视频片段，并按集整理成片。";
    if (has(label, "Zealman")) return "根据分镜、参考图和声音生成视频片段，保持人物与场景连续。";
    return "根据分镜生成视频片段，并按集整理成片。";
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = text::next_cp(text, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    }
    return false;
}

bool address_has_credentials(std::string_view base_url) {
    std::size_t start = 0;
    if (const auto scheme = base_url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
    else if (base_url.substr(0, 2) == "//") start = 2;
    const std::string_view rest = base_url.substr(start);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

}  // namespace app::providers
