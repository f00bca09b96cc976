// Step 7, building the clip records: the stage inputs gathered from the
// project files, the Chinese clip prompt with its pictures, the H3 slots and
// the fingerprint, then the hand-over to the dispatch.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "app/assets/asset_images.h"
#include "app/assets/asset_library.h"
#include "app/assets/asset_validation.h"
#include "app/assets/character_images.h"
#include "app/assets/pilot_scope.h"
#include "app/base/digest.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/episode_record.h"
#include "app/media/file_hash.h"
#include "app/media/video.h"
#include "app/media/voice_refs.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/project_paths.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "app/prompting/h3_reference.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_gates.h"
#include "app/storyboard/storyboard_text.h"

namespace app::pipeline {

namespace {

const char* const GUIDANCE =
    "同一剧集必须使用参考图中的同一演员面孔、年龄、发型、服装；道具形状、位置和场景方向严格连续。"
    "不得凭空换人、换装、添加角色或改变事件因果。 为剧本对白烧录简体中文字幕：只在对应台词时间窗内显示，"
    "逐字匹配实际说话内容，底部安全区单行呈现；不要添加标题、标签、水印或说明文字。"
    "按指定秒数说话，其他时间保留动作、反应和环境声，禁止赶台词或乱配音。";

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : value::text_or_empty(v); }

// Empty, false, zero and missing all mean "use the default".
Json or_default(const Json& v, const Json& fallback) { return value::truthy(v) ? v : fallback; }
// or_default(v, []) read in place: the lists a clip loop walks are not copied per clip.
const Json& list_or_empty(const Json& v) {
    static const Json empty = Json::array();
    return value::truthy(v) ? v : empty;
}

const Json& field(const Json& record, const char* key) { return fields::_get(record, key); }

std::string joined(const std::vector<std::string>& parts, const std::string& sep) { return text::join(parts, sep); }

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && stdfs::is_regular_file(stdfs::path(path), ec);
}

long long episode_number(const Json& v) {
    auto n = value::to_int(v);
    if (!n) throw ValueError("分镜的集数无效：" + value::repr(v));
    return *n;
}

std::string padded(long long episode) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03lld", episode);
    return buf;
}

using StillKey = std::pair<std::string, std::string>;

const std::string STILL_MARK = "（设定图：";
const std::string STILL_MARK_END = "）";

// A still is named by its place inside the project: the prompt, and so the
// clip's fingerprint, stays the same wherever the project folder is, and the
// user's folder layout never travels to the video service.
std::string still_marker(const stdfs::path& dir, const std::string& path) {
    std::string place = project_paths::relative_path(dir, path);
    if (place.empty()) place = stdfs::path(path).filename().string();
    return STILL_MARK + place + STILL_MARK_END;
}

// The prompt with every still marker written as still_marker writes it now:
// how a prompt stored while markers held the folder's absolute path reads.
std::string with_current_markers(const stdfs::path& dir, const std::string& prompt) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = prompt.find(STILL_MARK, from);
        const std::size_t end = at == std::string::npos ? at : prompt.find(STILL_MARK_END, at + STILL_MARK.size());
        if (end == std::string::npos) break;
        out += prompt.substr(from, at - from);
        out += still_marker(dir, prompt.substr(at + STILL_MARK.size(), end - at - STILL_MARK.size()));
        from = end + STILL_MARK_END.size();
    }
    return out + prompt.substr(from);
}

// The sections of a clip's prompt after the guidance, in their order.
const std::array<const char*, 8> SECTIONS = {"\n本段起点：",   "\n本段结束状态：",         "\n固定角色：",
                                             "\n固定场景：",   "\n固定道具：",             "\n必须按顺序拍摄的逐镜表：",
                                             "\n原声对白时间轴：", "\n画面与动作："};
const std::string VISUAL_REFERENCES = "\n固定视觉参考：";

// The guidance and each section with what it says: one with nothing to say
// is left out, so the service is never sent a heading with nothing after it.
std::string with_sections(const std::array<std::string, 8>& bodies) {
    std::string out = GUIDANCE;
    for (std::size_t i = 0; i < SECTIONS.size(); ++i)
        if (!bodies[i].empty()) out += SECTIONS[i] + bodies[i];
    return out;
}

// A prompt as with_sections writes it now: one stored while every heading
// was written, said or not, read section by section (an earlier clip record's).
std::string with_current_sections(const std::string& prompt) {
    if (!text::starts_with(prompt, GUIDANCE)) return prompt;
    std::array<std::string, 8> bodies;
    std::size_t at = std::string(GUIDANCE).size();
    std::optional<std::size_t> open;  // the section whose body runs to the next heading found
    std::size_t body_from = at;
    const auto close = [&](std::size_t end) {
        if (open) bodies[*open] = prompt.substr(body_from, end - body_from);
    };
    for (std::size_t i = 0; i < SECTIONS.size(); ++i) {
        const std::size_t found = prompt.find(SECTIONS[i], at);
        if (found == std::string::npos) continue;
        close(found);
        open = i;
        body_from = at = found + std::string(SECTIONS[i]).size();
    }
    const std::size_t references = prompt.find(VISUAL_REFERENCES, at);
    close(references == std::string::npos ? prompt.size() : references);
    return with_sections(bodies) + (references == std::string::npos ? std::string() : prompt.substr(references));
}

// Everything the clip loop reads, gathered once per stage run.
struct StageInputs {
    Json resolved_boards = Json::array();
    std::map<std::string, Json> character_by_id;
    std::map<std::string, std::string> id_by_name;
    std::vector<asset_images::ReferenceImage> asset_stills;
    std::map<StillKey, std::string> still_by_key;  // of asset_stills, the last of a key
    std::map<StillKey, std::string> asset_names;
    Json image_by_id = Json::object();
    Json character_prompts = Json::object();
    Json voice_by_id = Json::object();
    Json voice_cards = Json::object();
    Json previous = Json::array();
    // Pictures the run's asset step is still to make: their bytes are not known yet.
    std::set<std::string> pictures_anew;
};

// The picture indexes as the asset step of the coming run will leave them,
// for a plan made before it: records of the pictures it makes anew name
// their targets, which `anew` holds.
struct PictureOutlook {
    Json character_records = Json::array();
    Json still_records = Json::array();
    std::set<std::string> anew;
};

// The Chinese prompt and pictures of one clip.
struct Composition {
    std::string prompt;
    std::vector<std::string> unique_refs;
    std::vector<asset_images::ReferenceImage> relevant_stills;
    std::vector<std::string> asset_image_refs;
};

Composition compose_clip(const Json& clip, const Json& assets, const StageInputs& in, const std::string& mode,
                         const stdfs::path& dir) {
    Composition out;
    Json lines = Json::array();
    for (const auto& d : list_or_empty(field(clip, "dialogue")))
        if (d.is_object() && value::truthy(field(d, "line"))) lines.push_back(d);

    std::vector<std::string> refs, cast;
    for (const auto& actor : list_or_empty(field(clip, "characters"))) {
        std::string name = text_of(actor);
        std::string id;
        if (in.image_by_id.contains(name)) id = name;
        else if (auto it = in.id_by_name.find(name); it != in.id_by_name.end()) id = it->second;
        if (in.image_by_id.contains(id)) refs.push_back(in.image_by_id[id].get<std::string>());
        auto rec = in.character_by_id.find(id);
        if (rec != in.character_by_id.end() && value::truthy(rec->second)) {
            std::string shown = rec->second.contains("name") ? text_of(rec->second["name"]) : id;
            cast.push_back(shown + "：" + text::left(text_of(field(rec->second, "prompt")), 150));
        }
    }

    std::set<StillKey> relevant;
    const Json& locations = list_or_empty(field(assets, "locations"));
    const Json* location = asset_library::match_asset(field(clip, "scene"), locations);
    std::string scene_note, location_id;
    if (location) {
        location_id = text_of(field(*location, "id"));
        relevant.insert({"locations", location_id});
        Json nm = field(*location, "name");
        scene_note = (value::truthy(nm) ? text_of(nm) : location_id) + "：" +
                     text::left(text_of(field(*location, "prompt")), 180);
    }
    const Json& props = list_or_empty(field(assets, "props"));
    std::vector<const Json*> matched_props;
    for (const auto& p : list_or_empty(field(clip, "props"))) {
        if (const Json* prop = asset_library::match_asset(p, props)) {
            relevant.insert({"props", text_of(field(*prop, "id"))});
            matched_props.push_back(prop);
        }
    }
    const std::map<StillKey, std::string>& still_of = in.still_by_key;
    for (const auto& [key, path] : in.asset_stills) {
        if (relevant.count(key)) {
            out.relevant_stills.push_back({key, path});
            out.asset_image_refs.push_back(path);
        }
    }
    if (location) {
        if (auto it = still_of.find({"locations", location_id}); it != still_of.end())
            scene_note += still_marker(dir, it->second);
    }
    std::vector<std::string> prop_notes;
    for (const Json* prop : matched_props) {
        std::string id = text_of(field(*prop, "id"));
        Json nm = field(*prop, "name");
        Json body = value::truthy(field(*prop, "prompt")) ? field(*prop, "prompt") : field(*prop, "description");
        std::string note = (value::truthy(nm) ? text_of(nm) : id) + "：" + text::left(text_of(body), 90);
        if (auto it = still_of.find({"props", id}); it != still_of.end()) note += still_marker(dir, it->second);
        prop_notes.push_back(note);
    }
    std::vector<std::string> char_refs;
    for (const auto& r : refs)
        if (std::find(char_refs.begin(), char_refs.end(), r) == char_refs.end()) char_refs.push_back(r);

    const std::size_t asset_cap = mode == "ark" ? 1 : 0;
    if (asset_cap > 0 && !out.relevant_stills.empty())
        out.unique_refs.assign(char_refs.begin(), char_refs.begin() + std::min<std::size_t>(2, char_refs.size()));
    else
        out.unique_refs = char_refs;
    std::vector<std::string> asset_notes;
    const auto& labels = asset_images::KIND_LABELS();
    for (const auto& [key, path] : out.relevant_stills) {
        if (asset_cap == 0 || asset_notes.size() >= asset_cap) break;
        if (std::find(out.unique_refs.begin(), out.unique_refs.end(), path) != out.unique_refs.end()) continue;
        out.unique_refs.push_back(path);
        auto label = labels.find(key.first);
        auto name = in.asset_names.find(key);
        asset_notes.push_back("附图" + std::to_string(out.unique_refs.size()) + "是" +
                              (label != labels.end() ? label->second : key.first) + "「" +
                              (name != in.asset_names.end() ? name->second : key.second) +
                              "」的固定外观参考，必须保持场景布局或道具形制一致");
    }

    std::vector<std::string> shot_notes;
    int number = 0;
    for (const auto& shot : list_or_empty(field(clip, "shots"))) {
        ++number;
        std::vector<std::string> parts;
        for (const char* key : {"framing", "composition", "action", "movement", "transition"})
            parts.push_back(h3_reference::visual_action(field(shot, key), lines));
        std::string visual = joined(parts, "；");
        auto directions = storyboard_checks::prop_directions(shot);
        if (!directions.empty()) {
            std::vector<std::string> said;
            for (const auto& s : directions) said.push_back(h3_reference::visual_action(Json(s), lines));
            visual += "；" + joined(said, "；");
        }
        shot_notes.push_back("镜头" + std::to_string(number) + "（" + value::text_form(field(shot, "duration_seconds")) +
                             "秒）：" + visual);
    }
    std::vector<std::string> speech_notes;
    for (const auto& d : lines)
        speech_notes.push_back(value::text_form(field(d, "start_second")) + "—" +
                               value::text_form(field(d, "end_second")) + "秒 " + text_of(field(d, "speaker")) +
                               "自然说：" + text_of(field(d, "line")));

    std::string& p = out.prompt;
    p = with_sections({text::left(h3_reference::visual_action(field(clip, "continuity_in"), lines), 240),
                       text::left(h3_reference::visual_action(field(clip, "continuity_out"), lines), 240),
                       joined(cast, "；"), scene_note, joined(prop_notes, "；"), joined(shot_notes, "；"),
                       joined(speech_notes, "；"), h3_reference::visual_action(field(clip, "video_prompt"), lines)});
    if (!video_jobs::is_h3_mode(mode) && !asset_notes.empty()) p += VISUAL_REFERENCES + joined(asset_notes, "；");
    return out;
}

const char* const H3_MARKER = "\n\ndetailed_description:";
// The digest a plan gives a picture still to be made.
const char* const ANEW_PICTURE = "anew";

// Clips finished while still markers held the project folder's absolute path,
// or while every section was written with nothing to say, were fingerprinted
// so. Such an earlier record of the clip is read as fingerprinted with the
// current form when its stored prompt, its markers rewritten as still_marker
// writes them and its sections as with_sections does, is this clip's prompt, and
// its stored hash is the hash of this clip's inputs with its own prompt in
// the prompt's place: then only the marker's form differs, and the finished
// clip is not paid for again.
// `places` holds the positions in `previous` of each clip's records (records_by_clip).
void adopt_absolute_marker_hash(Json& previous, const std::vector<std::size_t>& places, const stdfs::path& dir,
                                std::vector<std::string> parts, const std::string& prompt_hash) {
    if (!previous.is_array()) return;
    const std::string prompt = parts[3];
    const auto adopt = [&](Json& render) {
        const Json& stored = field(render, "prompt");
        const Json& hash = field(render, "prompt_hash");
        if (!stored.is_string() || !hash.is_string() || hash == Json(prompt_hash)) return;
        const std::string old_prompt = stored.get<std::string>();
        if (old_prompt == prompt || with_current_sections(with_current_markers(dir, old_prompt)) != prompt) return;
        parts[3] = old_prompt;
        if (digest::sha256_hex(joined(parts, "\n")) == hash.get<std::string>()) render["prompt_hash"] = prompt_hash;
    };
    for (const std::size_t place : places) {
        Json& old = previous[place];
        adopt(old);
        // A render a later run kept aside while it made the clip under other settings.
        if (auto kept = old.find(video_jobs::FINISHED_RENDER); kept != old.end() && kept->is_object()) adopt(*kept);
    }
}

// The positions of the object records of `previous` by clip_key, in order.
std::unordered_map<std::string, std::vector<std::size_t>> records_by_clip(const Json& previous) {
    std::unordered_map<std::string, std::vector<std::size_t>> out;
    if (previous.is_array())
        for (std::size_t i = 0; i < previous.size(); ++i)
            if (previous[i].is_object()) out[video_jobs::clip_key(previous[i])].push_back(i);
    return out;
}

using EnglishPrompt = std::function<std::string(const std::string& prompt, const std::string& prompt_hash,
                                                const Json& episode, const std::string& clip_id)>;

// The lookup tables of one stage run, read from the project's files.
StageInputs gather_inputs(const stdfs::path& dir, const Json& storyboards, const Json& assets,
                          const PictureOutlook* outlook = nullptr) {
    StageInputs in;
    if (outlook) in.pictures_anew = outlook->anew;
    for (const auto& board : storyboards) {
        if (!board.is_object() || !board.contains("clips") || !board["clips"].is_array())
            throw ValueError("分镜缺少集数或镜头列表");
        const long long episode = episode_number(field(board, "episode"));
        Json script = storage::read_json(dir / "03_scripts" / ("episode_" + padded(episode) + ".json"), Json::object());
        script = or_default(script, Json::object());
        if (!script.is_object()) throw ValueError("第" + std::to_string(episode) + "集剧本格式无效");
        std::map<Json, Json> places;
        for (const auto& scene : or_default(field(script, "scenes"), Json::array()))
            if (scene.is_object() && value::truthy(field(scene, "scene_id")) && value::truthy(field(scene, "place")))
                places[scene["scene_id"]] = scene["place"];
        Json clips = Json::array();
        for (const auto& clip : board["clips"]) {
            if (!clip.is_object()) throw ValueError("第" + std::to_string(episode) + "集分镜含有无效的片段");
            auto it = places.find(field(clip, "scene"));
            if (it == places.end()) {
                clips.push_back(clip);
            } else {
                Json copy = clip;
                copy["scene"] = it->second;
                clips.push_back(copy);
            }
        }
        Json resolved = board;
        resolved["clips"] = clips;
        in.resolved_boards.push_back(resolved);
    }

    const Json character_images =
        outlook ? outlook->character_records
                : or_default(storage::read_json(dir / "04_character_images.json", Json::array()), Json::array());
    const Json characters = or_default(field(assets, "characters"), Json::array());
    for (const auto& c : characters) {
        if (!c.is_object()) continue;
        in.character_by_id[text_of(field(c, "id"))] = c;
        std::string id = text_of(field(c, "id"));
        std::vector<Json> names{field(c, "name")};
        for (const auto& a : or_default(field(c, "aliases"), Json::array())) names.push_back(a);
        for (const auto& n : names)
            if (value::truthy(n)) in.id_by_name[text_of(n)] = id;
    }
    const Json still_records = outlook ? outlook->still_records : asset_images::load_records(dir);
    in.asset_stills = asset_images::reference_images(dir, assets, in.resolved_boards, 200, still_records);
    for (const auto& [key, path] : in.asset_stills) in.still_by_key[key] = path;
    for (const auto& r : still_records) {
        if (!r.is_object()) continue;
        Json nm = field(r, "name");
        in.asset_names[{text_of(field(r, "kind")), text_of(field(r, "id"))}] =
            value::truthy(nm) ? text_of(nm) : text_of(field(r, "id"));
    }
    for (const auto& r : character_images) {
        if (!r.is_object()) continue;
        std::string id = text_of(field(r, "id"));
        const std::string path = project_paths::current_path(dir, text_of(field(r, "path")));
        if (in.image_by_id.contains(id) ||
            (!in.pictures_anew.count(path) && !fs::file_inside(character_images::image_folder(dir), path)))
            continue;
        in.image_by_id[id] = path;
        in.character_prompts[id] = text_of(field(r, "prompt"));
    }
    for (const auto& c : characters) {
        if (!c.is_object()) continue;
        std::string id = text_of(field(c, "id"));
        if (!id.empty() && !in.image_by_id.contains(id))
            if (auto path = character_images::character_image_path(dir, Json(id))) in.image_by_id[id] = path->string();
        if (!in.character_prompts.contains(id)) in.character_prompts[id] = text_of(field(c, "prompt"));
    }
    std::error_code ec;
    const stdfs::path voices = voice_refs::voice_dir(dir);
    if (stdfs::is_directory(voices, ec)) {
        std::vector<stdfs::path> wavs;
        for (const auto& e : stdfs::directory_iterator(voices, ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0 && fs::file_inside(voices, e.path()))
                wavs.push_back(e.path());
        }
        std::sort(wavs.begin(), wavs.end());
        for (const auto& w : wavs) {
            const std::string name = w.filename().string();
            in.voice_by_id[name.substr(0, name.size() - 4)] = w.string();
        }
    }
    const Json bible = or_default(storage::read_json(dir / "01_story_bible.json", Json::object()), Json::object());
    for (const auto& c : bible.is_object() ? or_default(field(bible, "characters"), Json::array()) : Json::array()) {
        if (!c.is_object()) continue;
        std::vector<std::string> parts;
        for (const char* key : {"voice", "speech_style"})
            if (value::truthy(field(c, key))) parts.push_back(text_of(field(c, key)));
        const std::string card = joined(parts, "；");
        std::vector<Json> keys{field(c, "id"), field(c, "name")};
        if (field(c, "aliases").is_array())
            for (const auto& a : c["aliases"]) keys.push_back(a);
        for (const auto& k : keys)
            if (value::truthy(k) && !card.empty()) in.voice_cards[text_of(k)] = card;
    }
    return in;
}

// The clip records of a run from the gathered inputs, in board and clip
// order, before the carry-over. `english` (may be empty) brings the H3
// prompts of the run's scope into English; the fingerprint never depends on it.
// Earlier records fingerprinted with an absolute still marker take this run's
// hash in `previous` where only the marker's form differs.
Json build_clip_jobs(const models::ProjectConfig& cfg, const stdfs::path& dir, const StageInputs& in,
                     const Json& assets, Json& previous, const EnglishPrompt& english) {
    const std::string mode = cfg.video.mode;
    // Looked up once per clip: keyed here, not searched record by record.
    const auto places = records_by_clip(previous);
    static const std::vector<std::size_t> no_places;
    static const Json no_record;
    // The clips share their pictures: each one's digest is read once (none: no file there).
    std::unordered_map<std::string, std::optional<std::string>> digests;
    const auto digest_of = [&digests](const std::string& path) -> const std::optional<std::string>& {
        auto it = digests.find(path);
        if (it == digests.end())
            it = digests.emplace(path, is_regular_file(path) ? std::optional(hashing::file_sha256(path)) : std::nullopt)
                     .first;
        return it->second;
    };
    Json jobs = Json::array();
    for (const auto& board : in.resolved_boards) {
        const long long episode = episode_number(board["episode"]);
        long long clip_index = 0;
        for (const auto& clip : board["clips"]) {
            Composition c = compose_clip(clip, assets, in, mode, dir);
            std::string prompt = c.prompt;
            Json ref_slots = Json::array(), audio_slots = Json::array();
            std::vector<std::string> unique_refs = c.unique_refs;
            const bool is_h3 = video_jobs::is_h3_mode(mode);
            if (is_h3) {
                auto compiled = h3_reference::compile_h3_reference(
                    clip, in.image_by_id, in.voice_by_id, in.character_prompts, Json(), Json(), assets, Json(),
                    cfg.video.aspect_ratio, cfg.visual_style, cfg.video.resolution);
                prompt = compiled.prompt;
                for (const auto& [slot, path] : compiled.audios) audio_slots.push_back(Json::array({slot, path}));
                unique_refs.clear();
                std::set<int> used;
                for (const auto& [slot, path] : compiled.images) {
                    unique_refs.push_back(path);
                    ref_slots.push_back(slot);
                    used.insert(slot);
                }
                std::vector<asset_images::ReferenceImage> ordered;
                for (const auto& s : c.relevant_stills)
                    if (s.first.first == "locations") ordered.push_back(s);
                for (const auto& s : c.relevant_stills)
                    if (s.first.first != "locations") ordered.push_back(s);
                std::vector<std::string> notes;
                int still_slot = 5;
                for (const auto& [key, path] : ordered) {
                    while (still_slot < 8 && used.count(still_slot)) ++still_slot;
                    if (still_slot >= 8) break;
                    unique_refs.push_back(path);
                    ref_slots.push_back(still_slot);
                    used.insert(still_slot);
                    auto nm = in.asset_names.find(key);
                    const std::string name = nm != in.asset_names.end() ? nm->second : key.second;
                    const std::string label = "<Picture " + std::to_string(still_slot + 1) + ">";
                    if (key.first == "locations")
                        notes.push_back(label + " is the authoritative location-layout reference for " + name +
                                        ". If it contains multiple panels, they show the same space from different "
                                        "fixed cameras. Preserve its entry or main path, boundaries and landmarks, "
                                        "depth, material palette, light direction and actor blocking in every shot "
                                        "and angle. Reproduce whatever doors, windows or furniture actually appear in "
                                        "the reference, and never add them when the reference is an outdoor space "
                                        "without them; changing the camera angle never changes, replaces or morphs "
                                        "the background.");
                    else
                        notes.push_back(label + " is the authoritative appearance reference for the prop " + name +
                                        "; preserve its shape, material, color and scale whenever visible.");
                    ++still_slot;
                }
                if (!notes.empty()) {
                    auto at = prompt.find(H3_MARKER);
                    if (at != std::string::npos) prompt.insert(at, "\n" + joined(notes, "\n"));
                }
            }
            std::vector<std::string> parts{mode, cfg.video.model, value::text_form(field(clip, "duration_seconds")),
                                           prompt, cfg.video.aspect_ratio, cfg.video.resolution};
            Json picture_digests = Json::array();
            for (const auto& r : unique_refs) {
                if (in.pictures_anew.count(r)) {
                    // Made anew before the clip is: no render so far was made with it.
                    picture_digests.push_back(std::string(ANEW_PICTURE));
                    parts.push_back(ANEW_PICTURE);
                    continue;
                }
                const std::optional<std::string>& digest = digest_of(r);
                picture_digests.push_back(digest ? *digest : std::string());
                if (digest) parts.push_back(*digest);
            }
            std::string sent_text = prompt;
            const Json transition = field(clip, "transition_in");
            const Json version = field(board, "shot_contract_version");
            const bool current = version.is_number() && version == Json(storyboard_checks::VERSION);
            const bool use_previous_tail =
                !current || (transition.is_object() && field(transition, "type") == Json("match"));
            if (is_h3) {
                prompt = h3_reference::direct_h3_render(prompt, clip, in.voice_cards);
                parts.push_back("english-h3-v1");
                parts.push_back(prompt);
                sent_text += "\n" + prompt;
            }
            const std::string prompt_hash = digest::sha256_hex(joined(parts, "\n"));
            const std::string key =
                video_jobs::clip_key(Json{{"episode", board["episode"]}, {"clip_id", field(clip, "clip_id")}});
            const auto at = places.find(key);
            if (!is_h3)
                adopt_absolute_marker_hash(previous, at == places.end() ? no_places : at->second, dir, parts,
                                           prompt_hash);
            if (is_h3 && (cfg.pilot_approved || episode <= cfg.pilot_count())) {
                // The clip's later record, as previous_by_clip keeps it (an H3 run adopts no hash above).
                const Json& old = at == places.end() ? no_record : previous[at->second.back()];
                if (text_of(field(old, "prompt_hash")) == prompt_hash && value::truthy(field(old, "prompt")))
                    prompt = text_of(old["prompt"]);
                if (english) prompt = english(prompt, prompt_hash, Json(episode), text_of(field(clip, "clip_id")));
            }
            Json record = Json::object();
            record["episode"] = board["episode"];
            record["clip_id"] = field(clip, "clip_id");
            record["clip_index"] = clip_index++;
            record["scene"] = value::truthy(field(clip, "scene")) ? clip["scene"] : Json("");
            record["duration_seconds"] = field(clip, "duration_seconds");
            record["prompt"] = prompt;
            record["prompt_hash"] = prompt_hash;
            record["dialogue"] = or_default(field(clip, "dialogue"), Json::array());
            record["reference_images"] = unique_refs;
            record["reference_slots"] = ref_slots;
            record["asset_image_refs"] = c.asset_image_refs;
            record["audio_slots"] = audio_slots;
            record["use_previous_tail"] = use_previous_tail;
            record["status"] = "pending";
            // The fingerprint's inputs one by one, so a later run can tell what changed.
            record["input_digests"] = Json{{"mode", mode},
                                           {"model", cfg.video.model},
                                           {"duration", parts[2]},
                                           {"aspect_ratio", cfg.video.aspect_ratio},
                                           {"resolution", cfg.video.resolution},
                                           {"text", digest::sha256_hex(sent_text)},
                                           {"pictures", picture_digests}};
            jobs.push_back(std::move(record));
        }
    }
    return jobs;
}

bool clip_file_there(const Json& job, const stdfs::path& video_folder, const std::string& suffix) {
    std::error_code ec;
    return stdfs::is_regular_file(video_folder / (video_jobs::clip_stem(job["episode"], job["clip_id"], suffix) + ".mp4"), ec);
}

// The episodes whose finished work a clip made for the first time adds to:
// those the episode manifest records as joined (`joined`), and those with
// a clip made before (`made`: a finished earlier record, or a clip file of
// one of `jobs` there), whatever became of their join record (cut, set
// aside, deleted, without the episode's entry).
struct FinishedWork {
    std::set<long long> joined, made;
};
FinishedWork finished_work(const stdfs::path& dir, const std::string& mode, const Json& jobs, const Json& previous,
                           const stdfs::path& video_folder, const std::string& suffix) {
    FinishedWork out{joined_episodes(dir, mode), {}};
    for (const Json& record : previous.is_array() ? previous : Json::array())
        if (record.is_object() && field(record, "status") == Json("completed"))
            out.made.insert(fields::_episode_int(field(record, "episode")));
    for (const Json& job : jobs)
        if (job.is_object() && clip_file_there(job, video_folder, suffix))
            out.made.insert(fields::_episode_int(field(job, "episode")));
    return out;
}

// Whether the run would make the clip of `job` for the first time in an
// episode with finished work: in one already joined, when its earlier record
// (`old`) is none or not a finished one; in one with clips made before, when
// it was never made nor planned (no earlier record, or one a run held for a
// question, video_jobs::NOT_NAMED); and never a clip whose file is there
// without a record.
bool first_make_in_joined(const Json& job, const Json& old, const FinishedWork& work, const stdfs::path& video_folder,
                          const std::string& suffix) {
    const long long episode = fields::_episode_int(field(job, "episode"));
    if (work.joined.count(episode)) {
        if (old.is_object()) return field(old, "status") != Json("completed");
        return !clip_file_there(job, video_folder, suffix);
    }
    if (!work.made.count(episode)) return false;
    if (old.is_object() && field(old, video_jobs::NOT_NAMED) != Json(true)) return false;
    return !clip_file_there(job, video_folder, suffix);
}

// Whether the clip of `job` is one an earlier run planned and did not make
// (its record neither finished nor held for a question) in an episode with
// clips made before that no record shows as joined: the run makes it, paid.
bool unfinished_in_finished_work(const Json& job, const Json& old, const FinishedWork& work) {
    const long long episode = fields::_episode_int(field(job, "episode"));
    if (work.joined.count(episode) || !work.made.count(episode) || !old.is_object()) return false;
    return field(old, "status") != Json("completed") && field(old, video_jobs::NOT_NAMED) != Json(true);
}

// Whether the clip of `planned[index]` has a task its service already created
// for exactly this request, which the run takes up instead of paying again.
bool task_created(const models::ProjectConfig& cfg, const stdfs::path& dir, const Json& planned, std::size_t index,
                  const stdfs::path& video_folder, const std::string& suffix, const std::vector<std::string>& earlier) {
    if (index >= planned.size()) return false;
    const Json& job = planned[index];
    // The clip before, when this one opens on its last frame and it is made.
    std::optional<std::string> previous_clip;
    if (index > 0 && value::truthy(field(job, "use_previous_tail"))) {
        const Json& before = planned[index - 1];
        const std::string path = text_of(field(before, "path"));
        if (field(before, "status") == Json("completed") && fs::file_inside(dir, path)) previous_clip = path;
    }
    const models::VideoConfig video = video_jobs::clip_video_config(cfg.video, job);
    const media::VideoCall call{
        video,
        text_of(field(job, "prompt")),
        static_cast<std::int64_t>(value::saturating_int(value::to_float(field(job, "duration_seconds")).value_or(0.0))),
        fs::child_of(video_folder, video_jobs::clip_stem(field(job, "episode"), field(job, "clip_id"), suffix) + ".mp4"),
        video_jobs::clip_references(video.mode, job),
        {},
        or_default(field(job, "dialogue"), Json::array()),
        previous_clip,
        {},
        earlier};
    return !media::created_task(call).empty();
}

}  // namespace

void Pipeline::_video_jobs(const Json& storyboards_in, const Json& assets_in) {
    status("视频生成准备", 90, "校验已保存的分镜与参考图，准备视频任务");
    clear_all_clip_stops(dir);
    Json storyboards = storyboards_in;
    _check_storyboard_coverage(storyboards);
    const Json assets = assets_in.is_object() ? assets_in : Json::object();
    const std::string mode = cfg.video.mode;

    const StageInputs in = gather_inputs(dir, storyboards, assets);
    asset_validation::StillMap stills_by_key;
    for (const auto& [key, path] : in.asset_stills) stills_by_key[key] = path;
    for (const auto& [id, path] : in.image_by_id.items()) stills_by_key[{"characters", id}] = path.get<std::string>();
    _write_reference_audit(in.resolved_boards, assets, &stills_by_key, true);

    Json previous = or_default(storage::read_json(dir / VIDEO_JOBS_FILE, Json::array()), Json::array());

    Json jobs = build_clip_jobs(cfg, dir, in, assets, previous,
                                [this](const std::string& prompt, const std::string& hash, const Json& episode,
                                       const std::string& clip_id) {
                                    return _prepare_h3_english(prompt, hash, episode, clip_id);
                                });
    jobs = video_jobs::carry_over(previous, jobs, mode, dir);
    if (cfg.named_again) {
        // A finished clip whose inputs changed after the launch (a board saved
        // meanwhile) is made again only when the confirmation named it, when
        // its board is this run's own, or when its task for these inputs is
        // already created (a stopped run sent it): that one is taken up unpaid.
        Json planned = jobs;  // the prompts the dispatch will send
        const Json planned_by_clip = video_jobs::previous_by_clip(previous);
        const stdfs::path video_folder = dir / "06_video_clips";
        const std::string suffix = video_jobs::frame_suffix(cfg.video.aspect_ratio);
        video_jobs::keep_paid_prompts(planned, planned_by_clip, mode, video_folder, suffix);
        const std::vector<std::string> earlier = earlier_project_dirs(dir, planned_by_clip);
        const auto may_make = [&](const Json& job, std::size_t index) {
            const auto episode = value::to_int(field(job, "episode"));
            if (!episode || _boards_made.count(*episode)) return true;
            if (cfg.named_again->count({*episode, text_of(field(job, "clip_id"))})) return true;
            return task_created(cfg, dir, planned, index, video_folder, suffix, earlier);
        };
        video_jobs::keep_earlier_renders(jobs, previous, mode, dir, may_make);
        // A clip new to an episode already joined is paid for only once a
        // question named it; till then it waits, and the episode stays as joined.
        const FinishedWork made = finished_work(dir, mode, jobs, previous, video_folder, suffix);
        const json::KeyIndex earlier_by_clip(planned_by_clip);
        for (std::size_t index = 0; index < jobs.size(); ++index) {
            Json& job = jobs[index];
            if (!job.is_object() || field(job, "status") == Json("completed")) continue;
            // A clip without a length is refused by name, not held: its episode is not joined without it.
            if (!video_jobs::has_length(job)) continue;
            if (first_make_in_joined(job, earlier_by_clip[video_jobs::clip_key(job)], made, video_folder, suffix) &&
                !may_make(job, index))
                job[video_jobs::NOT_NAMED] = true;
        }
    }
    _video_dispatch(std::move(jobs), video_jobs::previous_by_clip(previous));
}

// ---- what the next run would render again ------------------------------------

namespace {

// Whether the clip folder holds a clip file at all.
bool holds_clip_file(const stdfs::path& folder) {
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mp4") return true;
    return false;
}

// The episode's script as the storyboard stage reads it; null when there is none.
Json episode_script(const stdfs::path& dir, long long episode) {
    try {
        Json script = storage::read_json(dir / "03_scripts" / ("episode_" + padded(episode) + ".json"));
        return script.is_object() ? script : Json();
    } catch (const Error&) {
        return Json();
    }
}

// The picture indexes as the asset step of a full run leaves them, its
// `scope` (null: every asset) taken into account; the names of the pictures
// it makes anew (paths) are added to `made`, in the step's order.
PictureOutlook picture_outlook(const stdfs::path& dir, const models::ProjectConfig& cfg, const Json& assets,
                               const pilot_scope::PilotScope* scope, std::vector<std::string>& made) {
    PictureOutlook out;
    Json portraits = Json::array();
    try {
        portraits = or_default(storage::read_json(dir / character_images::INDEX_FILE, Json::array()), Json::array());
        out.still_records = asset_images::load_records(dir);
    } catch (const std::exception&) {
        // An unreadable index is rebuilt by the step, as from nothing.
    }
    if (!portraits.is_array()) portraits = Json::array();
    if (!cfg.image.enabled) {
        out.character_records = portraits;
        return out;
    }
    const std::string provider = cfg.image.provider.empty() ? "ark" : cfg.image.provider;
    std::vector<std::string> portraits_made, stills_made;
    // Portraits: one of the scope with no finished file is made at its target.
    Json records = Json::array();
    std::size_t position = 0;
    for (const auto& item : or_default(field(assets, "characters"), Json::array())) {
        ++position;
        if (!item.is_object()) continue;
        const std::string id = pilot_scope::position_id("characters", item, position);
        if (scope && !scope->characters.count(id)) continue;
        if (character_images::character_image_path(dir, Json(id))) continue;
        if (text::strip(text_of(field(item, "prompt"))).empty()) continue;  // the step fails it unmade
        try {
            const std::string target =
                character_images::portrait_target(dir, Json(id), asset_images::image_suffix(provider)).string();
            records.push_back(Json{{"id", id}, {"status", "completed"}, {"path", target}});
            out.anew.insert(target);
            portraits_made.push_back(target);
        } catch (const ValueError&) {
            // An id that names no file: the step stops on it before any picture.
        }
    }
    for (const auto& r : portraits) records.push_back(r);
    out.character_records = std::move(records);
    // Stills: the index the step rebuilds, each unfinished one of the scope made or taken up.
    Json stills = asset_images::planned_records(dir, assets, cfg.visual_style);
    std::set<std::string> visual;
    if (scope) visual = scope->visual_ids();
    for (auto& r : stills) {
        if (field(r, "status") == Json("completed")) continue;
        if (scope && !visual.count(value::text_form(field(r, "id")))) continue;
        const stdfs::path target = asset_images::target_path(dir, r["kind"], r["id"], provider);
        const bool taken_up = asset_images::reuses_finished_file(dir, provider, r);
        r["status"] = "completed";
        r["path"] = target.string();
        if (taken_up) continue;
        r[asset_images::ANEW] = true;
        out.anew.insert(target.string());
        stills_made.push_back(target.string());
    }
    out.still_records = std::move(stills);
    const bool stills_first = cfg.image.uses_krea2();
    for (auto* list : stills_first ? std::vector{&stills_made, &portraits_made} : std::vector{&portraits_made, &stills_made})
        made.insert(made.end(), list->begin(), list->end());
    return out;
}

// The clips of `boards` the run makes again or anew into `plan.again`, the
// finished ones whose file was replaced into `plan.replaced`, and those it
// refuses for a picture into `plan.refused` or for want of a length into
// `plan.without_length`. `previous`, the earlier records
// as finished_renders left them, takes up the hashes build_clip_jobs adopts:
// their `prompt_hash` fields, nothing else of them, may change.
void clips_again(const stdfs::path& dir, const models::ProjectConfig& cfg, const Json& boards, const Json& assets,
                 Json& previous, const video_jobs::JoinedVersions& joined, const PictureOutlook* outlook,
                 VideoPlan& plan, std::set<std::string>* pictures_of_listed = nullptr);

// The plan of a pilot re-render whose saved boards are not all usable: the
// run takes the boards of the board index instead, or stops without them.
VideoPlan sample_plan(const stdfs::path& dir, const models::ProjectConfig& cfg, Json& previous,
                      const video_jobs::JoinedVersions& joined, long long limit) {
    Json index;
    try {
        index = storage::read_json(dir / storyboard_text::INDEX_FILE, Json::array());
    } catch (const Error&) {
        return {};
    }
    std::map<long long, Json> by_episode;
    for (const auto& board : index.is_array() ? index : Json::array()) {
        if (!board.is_object() || value::is_empty(field(board, "clips"))) continue;
        if (const auto n = value::to_int(field(board, "episode"))) by_episode[*n] = board;
    }
    Json boards = Json::array();
    for (long long episode = 1; episode <= limit; ++episode) {
        const auto it = by_episode.find(episode);
        if (it == by_episode.end()) return {};  // the run stops: a pilot episode has no board
        boards.push_back(it->second);
    }
    Json assets = or_default(storage::read_json(dir / "04_assets.json", Json::object()), Json::object());
    if (!assets.is_object() || assets.empty()) return {};
    VideoPlan plan;
    clips_again(dir, cfg, boards, assets, previous, joined, nullptr, plan);
    return plan;
}

bool in_folder_named(const std::string& path, const char* folder) {
    for (const auto& part : stdfs::path(path))
        if (part == folder) return true;
    return false;
}

// Each picture of a record with the digest it was sent with.
std::map<std::string, std::string> pictures_of(const stdfs::path& dir, const Json& record) {
    std::map<std::string, std::string> out;
    const Json& refs = field(record, "reference_images");
    const Json& digests = field(field(record, "input_digests"), "pictures");
    if (refs.is_array())
        for (std::size_t i = 0; i < refs.size(); ++i)
            out[project_paths::current_path(dir, text_of(refs[i]))] = digests.is_array() && i < digests.size() ? text_of(digests[i]) : std::string();
    return out;
}

std::vector<std::string> clip_change_order(const std::set<std::string>& found) {
    if (found.empty()) return {clip_change::UNKNOWN};
    std::vector<std::string> out;
    for (const char* kind : {clip_change::MODEL, clip_change::RESOLUTION, clip_change::PORTRAIT, clip_change::STILL,
                             clip_change::VOICE, clip_change::STORYBOARD})
        if (found.count(kind)) out.push_back(kind);
    return out;
}

std::vector<std::string> changes_between(const stdfs::path& dir, const Json& render, const Json& job) {
    const Json& was = field(render, "input_digests");
    const Json& now = field(job, "input_digests");
    if (!was.is_object() || !now.is_object()) return {clip_change::UNKNOWN};
    std::set<std::string> found;
    const auto differs = [&](const char* key) { return field(was, key) != field(now, key); };
    if (differs("mode") || differs("model")) found.insert(clip_change::MODEL);
    if (differs("aspect_ratio") || differs("resolution")) found.insert(clip_change::RESOLUTION);
    // Another service has prompts and pictures of its own: its change is the model's.
    if (differs("mode")) return clip_change_order(found);
    const auto before = pictures_of(dir, render), after = pictures_of(dir, job);
    const auto picture_changed = [&](const std::string& path) {
        found.insert(in_folder_named(path, "04_character_images") ? clip_change::PORTRAIT : clip_change::STILL);
    };
    for (const auto& [path, digest] : before)
        if (auto it = after.find(path); it == after.end() || it->second != digest) picture_changed(path);
    for (const auto& [path, digest] : after)
        if (!before.count(path)) picture_changed(path);
    // Each voice by slot and by where its file is now, so a moved project's
    // voices are not taken for changed ones.
    const auto voices = [&dir](const Json& record) {
        Json out = Json::array();
        for (const auto& slot : or_default(field(record, "audio_slots"), Json::array())) {
            if (slot.is_array() && slot.size() == 2)
                out.push_back(Json::array({slot[0], project_paths::current_path(dir, text_of(slot[1]))}));
            else
                out.push_back(slot);
        }
        return out;
    };
    if (voices(render) != voices(job)) found.insert(clip_change::VOICE);
    if (differs("duration") || differs("text")) found.insert(clip_change::STORYBOARD);
    return clip_change_order(found);
}

}  // namespace

namespace {

// What became of the file of a clip its record says was made by a service,
// so paid: FILE_GONE when it is no longer there, FILE_SPOILED when it no
// longer plays as the clip (as far as decodes already made tell: nothing is
// decoded here); nullptr while it stands. The run makes such a clip again.
const char* made_and_lost(const stdfs::path& dir, const Json& record, const video_jobs::JoinedVersions& joined) {
    if (!record.is_object() || field(record, "status") != Json("completed") ||
        field(record, "provider") == Json("local_motion_comic"))
        return nullptr;
    const std::string path = project_paths::current_path(dir, text_of(field(record, "path")));
    if (path.empty()) return nullptr;
    std::error_code ec;
    // Gone, not merely out of reach (a folder that cannot be read says nothing).
    if (!stdfs::exists(path, ec)) return ec ? nullptr : clip_change::FILE_GONE;
    if (!video_jobs::clip_file_plays(record, path, video_jobs::joined_version(joined, path),
                                     video_jobs::ClipCheck::known_only))
        return clip_change::FILE_SPOILED;
    return nullptr;
}

// The plan of the clips, boards and pictures, from the clip records as the run takes them up.
VideoPlan clips_plan(const stdfs::path& dir, const models::ProjectConfig& cfg, const std::string& mode, Json previous) {
    if (!video_jobs::video_provider_configured(cfg.video)) return {};
    // Asked on the GUI thread: only decodes already made say a file is spoiled.
    const video_jobs::JoinedVersions joined = video_jobs::joined_clip_versions(dir, cfg.video.mode);
    const auto lost = [&](const Json& r) { return made_and_lost(dir, r, joined); };
    const stdfs::path video_folder = dir / "06_video_clips";
    // Which clips have a finished render, read only when asked: with a clip
    // file in the folder the plan goes on whatever they are. Which ones, not
    // their hashes, is all that is asked of them here.
    std::optional<Json> renders;
    const auto finished = [&]() -> const Json& {
        if (!renders)
            renders = video_jobs::finished_renders_of_any_service(previous, cfg.video.mode, dir,
                                                                  video_jobs::ClipCheck::known_only, &joined);
        return *renders;
    };
    if (!holds_clip_file(video_folder) && finished().empty() &&
        std::none_of(previous.begin(), previous.end(), [&](const Json& r) { return lost(r) != nullptr; }))
        return {};
    const bool full = mode != Pipeline::MODE_SAMPLE_ONLY;
    const long long pilot = cfg.pilot_count();
    const bool everything = cfg.pilot_approved || cfg.episode_count <= pilot;
    const long long limit = everything ? cfg.episode_count : std::min<long long>(cfg.episode_count, pilot);
    VideoPlan plan;
    Json boards = Json::array(), scripts = Json::array();
    for (long long episode = 1; episode <= limit; ++episode) {
        Json script = episode_script(dir, episode);
        Json saved;
        try {
            saved = storage::read_json(dir / "05_storyboards" / ("episode_" + padded(episode) + ".json"));
        } catch (const ValueError&) {
            return {};  // a damaged board stops the run before anything is paid
        } catch (const Error&) {
            saved = Json();
        }
        Json board = reusable_storyboard(std::move(saved), episode, script, cfg);
        scripts.push_back(std::move(script));
        if (!board.is_null()) boards.push_back(std::move(board));
        else if (full) plan.boards_anew.push_back(episode);
        else return sample_plan(dir, cfg, previous, joined, limit);
    }
    Json assets = or_default(storage::read_json(dir / "04_assets.json", Json::object()), Json::object());
    if (!assets.is_object()) assets = Json::object();
    std::optional<PictureOutlook> outlook;
    std::vector<std::string> pictures_made;
    if (full) {
        std::optional<pilot_scope::PilotScope> scope;
        if (!everything) scope = pilot_scope::pilot_asset_scope(assets, scripts, Json(limit));
        outlook = picture_outlook(dir, cfg, assets, scope ? &*scope : nullptr, pictures_made);
    }
    std::set<std::string> pictures_of_listed;
    clips_again(dir, cfg, boards, assets, previous, joined, outlook ? &*outlook : nullptr, plan, &pictures_of_listed);
    // Only what a finished clip depends on is told: a board or picture made
    // for the first time changes nothing finished.
    for (const std::string& path : pictures_made)
        if (pictures_of_listed.count(path)) plan.pictures_anew.push_back(stdfs::path(path).filename().string());
    std::vector<long long> boards_anew;
    boards_anew.swap(plan.boards_anew);
    // The finished clips of a board planned anew: the new board may change any of them.
    static const Json no_renders;
    const json::KeyIndex renders_by_clip(boards_anew.empty() ? no_renders : finished());
    for (const long long episode : boards_anew) {
        const std::size_t listed = plan.again.size();
        for (const Json& record : previous) {
            if (fields::_episode_int(field(record, "episode")) != episode) continue;
            const std::string key = video_jobs::clip_key(record);
            if (renders_by_clip[key].is_object())
                plan.again.push_back({record["episode"], text_of(field(record, "clip_id")), {clip_change::STORYBOARD}});
            else if (const char* kind = lost(record))
                plan.again.push_back({record["episode"], text_of(field(record, "clip_id")), {kind}});
            else if (video_jobs::sent_back_by_review(record))
                plan.again.push_back({record["episode"], text_of(field(record, "clip_id")), {clip_change::SPEECH}});
            else if (field(record, "status") != Json("completed") && field(record, video_jobs::NOT_NAMED) != Json(true))
                // Left unmade by an earlier run: the new board's clip of its id is made, paid.
                plan.unfinished.push_back({record["episode"], text_of(field(record, "clip_id")), {}});
        }
        if (plan.again.size() > listed) plan.boards_anew.push_back(episode);
    }
    std::stable_sort(plan.again.begin(), plan.again.end(), [](const ClipRenderedAgain& a, const ClipRenderedAgain& b) {
        return fields::_episode_int(a.episode) < fields::_episode_int(b.episode);
    });
    return plan;
}

}  // namespace

namespace {

stdfs::path board_path(const stdfs::path& dir, long long episode) {
    return dir / "05_storyboards" / ("episode_" + padded(episode) + ".json");
}

// The clip ids of the episode's board as the storyboard stage takes it up.
std::optional<std::vector<Json>> take_up_board(const stdfs::path& dir, const models::ProjectConfig& cfg, long long episode) {
    Json saved;
    try {
        saved = storage::read_json(board_path(dir, episode));
    } catch (const Error&) {
        return std::nullopt;  // no board to judge by
    }
    const Json board = reusable_storyboard(std::move(saved), episode, episode_script(dir, episode), cfg);
    if (!board.is_object()) return std::nullopt;
    std::vector<Json> ids;
    for (const Json& clip : board["clips"]) ids.push_back(field(clip, "clip_id"));
    return ids;
}

}  // namespace

TakenUpBoards::Version TakenUpBoards::version_of(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ino)};
}

std::optional<std::vector<Json>> TakenUpBoards::clip_ids(const stdfs::path& dir, const models::ProjectConfig& cfg,
                                                         long long episode) {
    const stdfs::path board = board_path(dir, episode);
    const stdfs::path script = dir / "03_scripts" / ("episode_" + padded(episode) + ".json");
    const Version board_before = version_of(board), script_before = version_of(script);
    const auto same = [&](const Taken& t) {
        return t.board == board_before && t.script == script_before && t.clip_seconds == cfg.clip_seconds &&
               t.speech_rate == cfg.speech_rate;
    };
    {
        const std::lock_guard hold(lock_);
        if (const auto it = taken_.find(board.string()); it != taken_.end() && same(it->second)) return it->second.ids;
    }
    Taken taken{board_before, script_before, cfg.clip_seconds, cfg.speech_rate, take_up_board(dir, cfg, episode)};
    // A file written while it was read is taken up again next time: its
    // version before the reading may not be the text that was read.
    if (version_of(board) != board_before || version_of(script) != script_before) return taken.ids;
    const std::lock_guard hold(lock_);
    constexpr std::size_t MOST = 4096;
    if (taken_.size() >= MOST) taken_.clear();
    taken_[board.string()] = taken;
    return taken.ids;
}

Json clips_as_boarded(const stdfs::path& dir, const models::ProjectConfig& cfg, const Json& records,
                      TakenUpBoards* taken) {
    const Json by_clip = video_jobs::previous_by_clip(records);
    const json::KeyIndex earlier(by_clip);
    Json out = Json::array();
    std::set<long long> boarded;
    for (long long episode = 1; episode <= cfg.episode_count; ++episode) {
        const auto ids = taken ? taken->clip_ids(dir, cfg, episode) : take_up_board(dir, cfg, episode);
        if (!ids) continue;  // no board to judge by: the records stand for the episode
        boarded.insert(episode);
        long long index = 0;
        for (const Json& clip_id : *ids) {
            Json record{{"episode", episode}, {"clip_id", clip_id}, {"clip_index", index++}};
            const Json& old = earlier[video_jobs::clip_key(record)];
            const std::string path = project_paths::current_path(dir, text_of(field(old, "path")));
            if (field(old, "status") == Json("completed") && !path.empty() && !video_jobs::sent_back_by_review(old)) {
                record["status"] = "completed";
                record["path"] = path;
            } else {
                record["status"] = "pending";
            }
            out.push_back(std::move(record));
        }
    }
    if (records.is_array())
        for (const Json& record : records)
            if (record.is_object() && !boarded.count(fields::_episode_int(field(record, "episode")))) out.push_back(record);
    return out;
}

namespace {

// The episodes of the run's scope whose joined file, still there, the run
// joins again though it makes none of their clips: their record does not
// stand for their clips as boarded now.
std::vector<long long> episodes_joined_again(const stdfs::path& dir, const models::ProjectConfig& cfg,
                                             const Json& records, const VideoPlan& plan) {
    std::vector<long long> out;
    const stdfs::path manifest = dir / video_jobs::episode_manifest_name(cfg.video.mode);
    Json joined;
    try {
        joined = episode_record::read_manifest(manifest);
    } catch (const std::exception&) {
        return out;  // a damaged manifest is named on its own line
    }
    std::map<long long, Json> last;
    for (const Json& record : joined) last[record["episode"].get<long long>()] = record;
    if (last.empty()) return out;
    std::set<long long> touched;
    const auto touch = [&](const std::vector<ClipRenderedAgain>& clips) {
        for (const auto& clip : clips) touched.insert(fields::_episode_int(clip.episode));
    };
    touch(plan.again);
    touch(plan.unfinished);
    touch(plan.without_length);
    for (const auto& refusal : plan.refused) touch(refusal.clips);
    std::map<long long, std::vector<Json>> clips_of;
    for (const Json& record : clips_as_boarded(dir, cfg, records))
        clips_of[fields::_episode_int(field(record, "episode"))].push_back(record);
    const bool everything = cfg.pilot_approved || cfg.episode_count <= cfg.pilot_count();
    for (auto& [episode, clips] : clips_of) {
        if (!last.count(episode) || touched.count(episode)) continue;
        if (!everything && episode > cfg.pilot_count()) continue;
        // A joined file gone is told by the episodes counted as remaining.
        const stdfs::path target = episode_record::episode_file(manifest, episode);
        std::error_code ec;
        if (!stdfs::is_regular_file(target, ec)) continue;
        // Only a record written before joins were checked is probed by the
        // run, which keeps it as long as its file decodes: it counts as kept.
        if (episode_record::clips_standing(last[episode], std::move(clips), target) == episode_record::Standing::stale)
            out.push_back(episode);
    }
    return out;
}

}  // namespace

namespace {

// The writer's boards of a full run's scope the storyboard stage plans anew, as VideoPlan tells them.
std::vector<VideoPlan::WriterBoard> writer_boards_anew(const stdfs::path& dir, const models::ProjectConfig& cfg) {
    std::vector<VideoPlan::WriterBoard> out;
    const bool everything = cfg.pilot_approved || cfg.episode_count <= cfg.pilot_count();
    const long long limit = everything ? cfg.episode_count : std::min<long long>(cfg.episode_count, cfg.pilot_count());
    for (long long episode = 1; episode <= limit; ++episode) {
        Json saved;
        try {
            saved = storage::read_json(dir / "05_storyboards" / ("episode_" + padded(episode) + ".json"));
        } catch (const Error&) {
            continue;  // no board, or one the stage stops on: nothing of a writer's is replaced
        }
        std::vector<WriterBoardFault> faults = writer_board_faults(saved, episode);
        if (!faults.empty()) out.push_back({episode, std::move(faults)});
    }
    return out;
}

}  // namespace

VideoPlan video_plan(const stdfs::path& dir, const models::ProjectConfig& cfg, const std::string& mode) {
    // The run sets damaged record files aside as it starts: their records count as gone.
    video_jobs::RecordFiles records = video_jobs::read_record_files(dir, cfg.video.mode);
    VideoPlan plan = clips_plan(dir, cfg, mode, records.jobs);
    if (video_jobs::video_provider_configured(cfg.video)) plan.joined_again = episodes_joined_again(dir, cfg, records.jobs, plan);
    plan.records_damaged = std::move(records.damaged);
    if (mode != Pipeline::MODE_SAMPLE_ONLY) plan.writer_boards_anew = writer_boards_anew(dir, cfg);
    return plan;
}

std::vector<ClipRenderedAgain> finished_clips_rendered_again(const stdfs::path& dir, const models::ProjectConfig& cfg) {
    return video_plan(dir, cfg, Pipeline::MODE_FULL).again;
}

namespace {

void clips_again(const stdfs::path& dir, const models::ProjectConfig& cfg, const Json& boards, const Json& assets,
                 Json& previous, const video_jobs::JoinedVersions& joined, const PictureOutlook* outlook,
                 VideoPlan& plan, std::set<std::string>* pictures_of_listed) {
    if (boards.empty()) return;
    // Asked on the GUI thread: only decodes already made say a file is spoiled.
    const auto known = video_jobs::ClipCheck::known_only;
    const StageInputs in = gather_inputs(dir, boards, assets, outlook);
    const Json jobs = build_clip_jobs(cfg, dir, in, assets, previous, EnglishPrompt());
    // Read after the records took up their hashes above, once each.
    const Json renders = video_jobs::finished_renders_of_any_service(previous, cfg.video.mode, dir, known, &joined);
    // An H3 gateway reuses only its own clips: the others' are made again too.
    const bool own_only = video_jobs::reuses_own_renders_only(cfg.video.mode);
    const Json own = own_only ? video_jobs::finished_renders(previous, cfg.video.mode, dir, known, &joined) : Json();
    const Json& reused = own_only ? own : renders;
    // The requests the run would send, as its dispatch makes them: a clip
    // whose task for them is already created is resumed, not paid again.
    // What the run keeps aside is not among them.
    Json planned = video_jobs::carry_over(reused, renders, jobs, false);
    const Json planned_by_clip = video_jobs::previous_by_clip(previous);
    const stdfs::path video_folder = dir / "06_video_clips";
    const std::string suffix = video_jobs::frame_suffix(cfg.video.aspect_ratio);
    video_jobs::keep_paid_prompts(planned, planned_by_clip, cfg.video.mode, video_folder, suffix);
    const std::vector<std::string> earlier = earlier_project_dirs(dir, planned_by_clip);
    const auto resumed = [&](std::size_t index) {
        return task_created(cfg, dir, planned, index, video_folder, suffix, earlier);
    };
    const FinishedWork made = finished_work(dir, cfg.video.mode, jobs, previous, video_folder, suffix);
    // The earlier records as they are now: of them only the hashes build_clip_jobs changed, read here not at all.
    const json::KeyIndex renders_by_key(renders), reused_by_key(reused), earlier_by_key(planned_by_clip);
    // A clip the run sends is refused before it is paid for when a picture
    // it sends is none: it is told under that picture, not as made. A picture
    // the asset step makes first is not judged by the file there now. Each
    // picture is judged once here.
    std::unordered_map<std::string, std::optional<std::string>> faults;
    const auto refusal = [&](const Json& job) -> std::optional<std::string> {
        for (const auto& ref : list_or_empty(field(job, "reference_images"))) {
            const std::string path = text_of(ref);
            if (in.pictures_anew.count(path)) continue;
            auto it = faults.find(path);
            if (it == faults.end()) it = faults.emplace(path, refused_reference(dir, Json::array({path}))).first;
            if (it->second) return it->second;
        }
        return std::nullopt;
    };
    // Whether the run refuses the clip; if so it is told among the refused.
    const auto refused = [&](const Json& job, const std::vector<std::string>& changes) {
        if (!video_jobs::has_length(job)) {
            plan.without_length.push_back({job["episode"], text_of(field(job, "clip_id")), changes});
            return true;
        }
        const std::optional<std::string> fault = refusal(job);
        if (!fault) return false;
        auto it = std::find_if(plan.refused.begin(), plan.refused.end(),
                               [&](const VideoPlan::Refusal& r) { return r.fault == *fault; });
        if (it == plan.refused.end()) it = plan.refused.insert(plan.refused.end(), {*fault, {}});
        it->clips.push_back({job["episode"], text_of(field(job, "clip_id")), changes});
        return true;
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Json& job = jobs[i];
        const std::string key = video_jobs::clip_key(job);
        const Json& render = renders_by_key[key];
        std::optional<bool> resumed_here;
        const auto is_resumed = [&] {
            if (!resumed_here) resumed_here = resumed(i);
            return *resumed_here;
        };
        std::vector<std::string> changes;
        if (!render.is_object()) {
            const Json& old = earlier_by_key[key];
            std::error_code ec;
            const char* kind = made_and_lost(dir, old, joined);
            if (video_jobs::sent_back_by_review(old) && !is_resumed())
                changes = {clip_change::SPEECH};
            else if (kind && !is_resumed())
                changes = {kind};
            else if (!old.is_object() && !is_resumed() &&
                     stdfs::is_regular_file(video_folder / (video_jobs::clip_stem(job["episode"], job["clip_id"], suffix) + ".mp4"), ec))
                changes = {clip_change::NO_RECORD};
            else if (first_make_in_joined(job, old, made, video_folder, suffix) && !is_resumed())
                changes = {clip_change::NEW};
            // Else made with an episode still to make, or taken up unpaid: the run sends it all the same.
            if (refused(job, changes)) continue;
            if (!changes.empty())
                plan.again.push_back({job["episode"], text_of(field(job, "clip_id")), std::move(changes)});
            else if (unfinished_in_finished_work(job, old, made) && !is_resumed())
                plan.unfinished.push_back({job["episode"], text_of(field(job, "clip_id")), {}});
            continue;
        }
        const Json& usable = reused_by_key[key];
        if (usable.is_object() && field(usable, "prompt_hash") == field(job, "prompt_hash")) {
            const std::string path = text_of(field(usable, "path"));
            if (video_jobs::clip_file_replaced(usable, path, video_jobs::joined_version(joined, path)))
                plan.replaced.push_back({job["episode"], text_of(field(job, "clip_id")), {clip_change::FILE_REPLACED}});
            continue;
        }
        if (!is_resumed()) changes = changes_between(dir, render, job);
        if (refused(job, changes) || changes.empty()) continue;
        plan.again.push_back({job["episode"], text_of(field(job, "clip_id")), std::move(changes)});
        if (pictures_of_listed)
            for (const auto& ref : or_default(field(job, "reference_images"), Json::array()))
                pictures_of_listed->insert(text_of(ref));
    }
}

}  // namespace

std::vector<std::string> earlier_project_dirs(const stdfs::path& dir, const Json& previous_by_clip) {
    // Each source in its turn, as one list of them would name them: the records are not copied into one.
    std::vector<std::string> out = project_paths::earlier_folders(dir, previous_by_clip);
    for (const char* index : {asset_images::INDEX_FILE, character_images::INDEX_FILE}) {
        Json records;
        try {
            records = storage::read_json(dir / index, Json::array());
        } catch (const std::exception&) {
            continue;  // an unreadable index names no earlier place
        }
        for (std::string& folder : project_paths::earlier_folders(dir, records))
            if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
    }
    return out;
}

namespace {

// How many of the clips are made again for this one kind alone.
std::size_t made_again_for(const std::vector<ClipRenderedAgain>& clips, const char* kind) {
    return std::count_if(clips.begin(), clips.end(),
                         [kind](const ClipRenderedAgain& c) { return c.changes == std::vector<std::string>{kind}; });
}

}  // namespace

std::size_t files_gone(const std::vector<ClipRenderedAgain>& clips) {
    return made_again_for(clips, clip_change::FILE_GONE);
}
std::size_t files_spoiled(const std::vector<ClipRenderedAgain>& clips) {
    return made_again_for(clips, clip_change::FILE_SPOILED);
}
std::size_t records_gone(const std::vector<ClipRenderedAgain>& clips) {
    return made_again_for(clips, clip_change::NO_RECORD);
}
std::size_t new_clips(const std::vector<ClipRenderedAgain>& clips) { return made_again_for(clips, clip_change::NEW); }
std::size_t sent_back_by_review(const std::vector<ClipRenderedAgain>& clips) {
    return made_again_for(clips, clip_change::SPEECH);
}

std::set<long long> joined_episodes(const stdfs::path& dir, const std::string& mode) {
    std::set<long long> out;
    Json manifest;
    try {
        manifest = episode_record::read_manifest(dir / video_jobs::episode_manifest_name(mode));
    } catch (const std::exception&) {
        return out;  // nothing known of a manifest that cannot be read
    }
    // Of two records of one episode the later stands, as for the run.
    std::map<long long, bool> joined;
    for (const auto& record : manifest)
        joined[fields::_episode_int(field(record, "episode"))] = field(record, "status") == Json("completed");
    for (const auto& [episode, completed] : joined)
        if (completed) out.insert(episode);
    return out;
}

std::vector<std::string> change_kinds(const std::vector<ClipRenderedAgain>& clips) {
    std::set<std::string> seen;
    for (const auto& c : clips) seen.insert(c.changes.begin(), c.changes.end());
    std::vector<std::string> out;
    for (const char* kind : {clip_change::MODEL, clip_change::RESOLUTION, clip_change::PORTRAIT, clip_change::STILL,
                             clip_change::VOICE, clip_change::STORYBOARD, clip_change::UNKNOWN})
        if (seen.count(kind)) out.push_back(kind);
    return out;
}

}  // namespace app::pipeline
