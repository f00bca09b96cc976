/*
 * Turns episode scripts, held as JSON, into their on-disk names, a readable text form and a
 * content hash, and rebuilds the project's script list from disk. Loading merges two sources, the
 * index file and the per-episode files, into one map keyed by episode number, then returns the
 * unbroken run starting at episode 1. The delivery check stands apart from loading: it throws on a
 * script that falls short and changes nothing. The path helpers return relative paths, so a caller
 * has to join them to a project directory.
 */
#include "app/pipeline/script_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "app/base/errors.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/pipeline/episode_number.h"
#include "app/project/storage.h"
#include "app/story/quality_gates.h"

namespace app::pipeline {

namespace stdfs = std::filesystem;

namespace {

// Three digits is a minimum width, so 7 gives "007" while 1234 stays "1234".
std::string padded(long long episode) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03lld", episode);
    return buf;
}

// Returns a reference either into the record or to one shared empty value, so lookups can be
// chained without checks. The record must outlive the result, so don't pass a temporary.
const Json& member(const Json& record, const char* key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

}  // namespace

stdfs::path script_checkpoint_path(long long episode) {
    return stdfs::path(SCRIPTS_DIR) / ("episode_" + padded(episode) + ".json");
}

stdfs::path script_text_path(long long episode) {
    return stdfs::path(SCRIPTS_TXT_DIR) / stdfs::path("第" + padded(episode) + "集.txt");
}

// Missing or empty fields drop their line instead of printing a bare label, and a script that
// isn't an object yields an empty string without even a newline.
std::string _script_to_text(const Json& script, long long episode) {
    if (!script.is_object()) return "";
    const auto plain = [](const Json& v) { return value::text_or_empty(v); };
    const auto trimmed = [](const Json& v) { return text::strip(value::text_or_empty(v)); };
    std::vector<std::string> lines;
    // The right strip removes the two separator spaces when there is no title.
    lines.push_back(text::rstrip("第 " + padded(episode) + " 集  " + trimmed(member(script, "title"))));
    const Json& seconds = member(script, "estimated_seconds");
    if (value::truthy(seconds)) lines.push_back("预计时长：" + value::text_form(seconds) + " 秒");
    lines.emplace_back();
    const Json& scenes = member(script, "scenes");
    if (scenes.is_array())
        for (const auto& scene : scenes) {
            if (!scene.is_object()) continue;
            const std::string mark = value::truthy(member(scene, "interior")) ? "内" : "外";
            const Json& id = member(scene, "scene_id");
            std::string heading = value::truthy(id) ? "【场 " + value::text_form(id) + "】" : std::string("【场】");
            heading += mark + " · " + plain(member(scene, "place"));
            const std::string time = plain(member(scene, "time"));
            if (!time.empty()) heading += " · " + time;
            lines.push_back(heading);
            const Json& cast = member(scene, "characters");
            if (value::truthy(cast)) {
                std::vector<std::string> names;
                // A cast given as a single value instead of a list is printed as one name.
                if (cast.is_array())
                    for (const auto& c : cast) names.push_back(value::text_form(c));
                else
                    names.push_back(value::text_form(cast));
                lines.push_back("出场人物：" + text::join(names, "、"));
            }
            const std::string action = trimmed(member(scene, "action"));
            if (!action.empty()) lines.push_back("动作：" + action);
            const Json& dialogue = member(scene, "dialogue");
            if (value::truthy(dialogue)) {
                lines.emplace_back(20, '-');
                if (dialogue.is_array())
                    for (const auto& line : dialogue) {
                        if (!line.is_object()) continue;
                        const std::string speaker = plain(member(line, "speaker"));
                        const std::string words = plain(member(line, "line"));
                        const std::string delivery = trimmed(member(line, "delivery"));
                        // Without a speaker the words stand alone, with no leading colon.
                        std::string out = speaker.empty() ? words : speaker + "：" + words;
                        if (!delivery.empty()) out += "（" + delivery + "）";
                        lines.push_back(out);
                    }
            }
            const std::string sfx = trimmed(member(scene, "sfx"));
            if (!sfx.empty()) lines.push_back("音效：" + sfx);
            const std::string transition = trimmed(member(scene, "transition"));
            if (!transition.empty()) lines.push_back("转场：" + transition);
            lines.emplace_back();
        }
    const std::string summary = trimmed(member(script, "summary"));
    if (!summary.empty()) lines.push_back("本集摘要：" + summary);
    // Each scene ends with a blank line; stripping first leaves exactly one newline at the end of
    // the text.
    return text::rstrip(text::join(lines, "\n")) + "\n";
}

// Keys are sorted before hashing with SHA-256, so two scripts that differ only in key order share
// a fingerprint of 64 lowercase hex digits.
std::string _script_fingerprint(const Json& script) {
    const std::string bytes = json::dump_compact(script, /*sort_keys=*/true);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Adds an episode number check to the quality gate's issues and throws ValueError if any remain.
void _check_script_delivery(const Json& script, const Json& card, long long episode, bool final) {
    auto issues = quality_gates::script_delivery_issues(script, card, final);
    if (script.is_object()) {
        // The number may be numeric or a string, but a string must match the plain decimal form:
        // for episode 3, "3" passes and "003" does not.
        const Json& claimed = member(script, "episode");
        const bool same_number = (claimed.is_number() && claimed.get<double>() == static_cast<double>(episode)) ||
                                 (claimed.is_string() && claimed.get<std::string>() == std::to_string(episode));
        if (!same_number) issues.push_back("剧本集号与集卡不对应");
    }
    if (issues.empty()) return;
    // Shortens only the message; the throw is already decided.
    issues.resize(std::min<std::size_t>(issues.size(), 3));
    throw ValueError("第" + std::to_string(episode) + "集剧本未达到剧情交付要求：" + text::join(issues, "；"));
}

Json _load_scripts(const stdfs::path& project_dir, const std::optional<Json>& outline) {
    const stdfs::path index_path = project_dir / SCRIPTS_INDEX_FILE;
    Json index = storage::read_json(index_path, Json::array());
    if (value::is_empty(index)) index = Json::array();
    std::map<long long, Json> indexed;
    if (index.is_array())
        for (const auto& entry : index) {
            if (!entry.is_object()) continue;
            const long long n = _episode_number(member(entry, "episode"));
            // Entries without a positive number are skipped, and a later duplicate replaces an
            // earlier one.
            if (n > 0) indexed[n] = entry;
        }
    std::map<long long, Json> by_episode = indexed;
    const stdfs::path folder = project_dir / SCRIPTS_DIR;
    std::error_code ec;
    if (stdfs::is_directory(folder, ec)) {
        static const Regex name_re("episode_(\\d+)\\.json");
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so sorting makes the winner predictable when two names
        // give the same number: "episode_1.json" sorts after "episode_001.json" and replaces it.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const auto m = name_re.fullmatch(name);
            if (!m) continue;
            const long long n = _episode_number(Json(m->str(1)));
            const Json data = storage::read_json(folder / stdfs::path(name));
            if (!data.is_object()) continue;
            // Episode files normally override the index, but one without a scenes array can't
            // displace an indexed entry. It is still used when the index has none.
            if (!member(data, "scenes").is_array() && indexed.count(n)) continue;
            by_episode[n] = data;
        }
    }
    Json scripts = Json::array();
    // Stops at the first gap: with episodes 1, 2 and 4 on hand, only 1 and 2 are returned.
    for (long long n = 1; by_episode.count(n); ++n) scripts.push_back(by_episode[n]);
    // The equal sizes show that no episode was left out by a gap. Without that test, the example
    // above would rewrite the index without episode 4.
    if (!scripts.empty() && scripts != index && scripts.size() == by_episode.size())
        storage::write_json(index_path, scripts);
    // Trimming to the outline's length comes after the write, so a shorter outline limits the
    // result but not the saved index.
    if (outline && outline->is_array() && scripts.size() > outline->size())
        scripts.erase(scripts.begin() + static_cast<std::ptrdiff_t>(outline->size()), scripts.end());
    return scripts;
}

}  // namespace app::pipeline
