#pragma once
// What the studio knows about the outside services it drives: the script,
// video and image provider tables with their defaults, one provider setting
// (`ProviderConfig`) and the display texts of the video providers. The check
// of what a setting still lacks reads workflow files and panel addresses the
// way the service clients do, and the connection tests call those clients, so
// both live above them (app/media/provider_checks).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::providers {

// Public service roots the catalogue offers; the service clients fall back to the same ones.
inline constexpr const char* AUTODL_API_BASE = "https://www.autodl.art";
inline constexpr const char* ZZDH_PUBLIC_ENDPOINT = "https://api.zzdh.ai";

using Row = std::vector<std::pair<std::string, std::string>>;
using Table = std::vector<std::pair<std::string, Row>>;

const Table& SCRIPT_PROVIDERS();
const Table& VIDEO_PROVIDERS();
const std::vector<std::pair<std::string, std::string>>& IMAGE_PROVIDERS();
const std::vector<Row>& RUNNINGHUB_RECOMMENDED();
const std::vector<Row>& ZEALMAN_RECOMMENDED();
const std::vector<std::string>& ZEALMAN_ASPECT_RATIOS();
const std::vector<std::string>& AUTODL_API_RESOLUTIONS();

// The value of `key` in a table row ("" when the row has none).
std::string field(const Row& row, const std::string& key);
const Row* find(const Table& table, const std::string& label);

struct ProviderConfig {
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string workflow_id;
    std::string workflow_json;
    Json extra = Json::object();

    // The form that may be shown or logged: the key masked.
    Json safe_dict() const;
};

// RunningHub's node-info list from an API-format workflow file.
Json runninghub_node_info(const std::string& workflow_json_path);

// A RunningHub workflow setting (not its LLM relay), which needs a workflowId.
bool _runninghub_rule(const std::string& label);

std::string _video_provider_label(const std::string& label);

// The platform a video service label names, where the user can look up the
// tasks it holds: the part before " · " ("火山方舟" for "火山方舟 · Seedance 2.0"),
// a label without one whole, "AutoDL" when there is no label.
std::string video_platform(const std::string& label);

// Whether a typed key or address holds a control character (a line break, a
// tab, any other C0 or C1 control, or a Unicode line or paragraph separator):
// pasted across lines, it would reach the service as a broken request.
bool has_control_character(std::string_view text);
// Whether an address carries a user name (and password) before its host, as in
// "http://alice:secret@host/v1": the secret would then be written in the clear
// wherever the address is kept.
bool address_has_credentials(std::string_view base_url);
std::string _video_provider_purpose(const std::string& label);

}  // namespace app::providers
