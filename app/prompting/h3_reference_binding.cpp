// Who the reference subjects of a clip are, which picture and voice slot each
// is bound to, and the labels the prompt names them by. Slots are ranked by
// asset id over the whole project, so a character keeps its face and voice
// reference in every clip; subject numbers and speaker ids count per clip.
#include <algorithm>

#include "app/assets/asset_library.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/prompting/h3_reference.h"
#include "app/prompting/h3_reference_internal.h"

namespace app::h3_reference {

using fields::_get;

// ---- slots ------------------------------------------------------------------

SlotMap _stable_slots(const Json& by_id) {
    std::vector<std::string> ids;
    // An input that is not a record yields an empty map, so callers may pass null when there are
    // no assets.
    if (by_id.is_object())
        for (const auto& item : by_id.items()) ids.push_back(item.key());
    // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
    std::sort(ids.begin(), ids.end());
    SlotMap slots;
    // Ids b, a10 and a2 get a10=0, a2=1, b=2, since digits compare as characters. Adding an id
    // that sorts earlier shifts the slot of each id after it.
    for (std::size_t i = 0; i < ids.size(); ++i) slots[ids[i]] = static_cast<int>(i);
    return slots;
}

// ---- subject binding --------------------------------------------------------

namespace {

// Strips before and after dropping the leading @ signs, so " @@ 小明" gives "小明"; an @ further
// inside the name stays.
std::string trimmed_mention(const Json& value) {
    std::string raw = text::strip(value::text_or_empty(value));
    std::size_t at = 0;
    while (at < raw.size() && raw[at] == '@') ++at;
    return text::strip(raw.substr(at));
}

// Slot maps given by the caller: asset id -> slot number.
SlotMap explicit_slots(const Json& slots) {
    SlotMap out;
    if (!slots.is_object()) return out;
    for (const auto& item : slots.items()) {
        const auto n = value::to_int(item.value());
        // One bad entry rejects the whole table, and the message names its key and value, so no
        // partly read map is used.
        if (!n) throw ValueError("参考槽位表里“" + item.key() + "”的槽位不是整数：" + value::text_form(item.value()));
        out[item.key()] = static_cast<int>(*n);
    }
    return out;
}

// A single ideograph anywhere in the string is enough, so a mixed name such as "A哥" counts as
// Chinese.
bool has_cjk_ideograph(const std::string& s) {
    static const Regex re("[\\x{3400}-\\x{9fff}]");
    return re.test(s);
}

std::string label(const char* kind, int number) { return "<" + std::string(kind) + " " + std::to_string(number) + ">"; }

}  // namespace

// Resolves in two steps, mention to canonical name and then name to asset, so different spellings
// of a character can meet in one id. With no library or no matching asset the trimmed mention
// itself serves as the id.
std::string SubjectBinding::to_id(const Json& value) const {
    const std::string raw = trimmed_mention(value);
    const bool library = value::truthy(assets);
    std::string canonical = library ? asset_library::canonical_asset_name(Json(raw), assets, "characters") : "";
    const std::string name = canonical.empty() ? raw : canonical;
    const Json* asset = library ? asset_library::asset_by_name(Json(name), assets, "characters") : nullptr;
    if (!asset) return raw;
    // An asset without an id gives an empty string, which the speaker loop of clip_subject_binding
    // skips.
    return value::text_or_empty(_get(*asset, "id"));
}

// Falls back to the id when the library is empty, the asset is unknown or its name is blank.
std::string SubjectBinding::display_name(const std::string& cid) const {
    if (!value::truthy(assets)) return cid;
    const Json* asset = asset_library::asset_by_name(Json(cid), assets, "characters");
    if (!asset) return cid;
    const std::string name = value::text_or_empty(_get(*asset, "name"));
    return name.empty() ? cid : name;
}

std::string SubjectBinding::substitute(const std::string& text) const {
    if (!pattern) return text;
    // One pass over the text: an inserted label is not scanned again, so a character whose id is
    // "Subject" cannot corrupt labels already put in.
    return pattern->replace(text, [&](const Regex::Match& m) {
        const std::string found = m.str();
        for (const auto& [form, subject] : replacements)
            if (form == found) return subject;
        return found;
    });
}

// The action filter runs first, on the original names, and needs the binding's spoken lines to be
// filled in.
std::string SubjectBinding::visual(const Json& value) const { return substitute(visual_action(value, lines)); }

// The steps depend on each other: the library must be set before to_id is called, the lines sorted
// before speakers are gathered, and the pictures bound before voices and name forms.
SubjectBinding clip_subject_binding(const Json& clip, const Json& image_by_id, const Json& voice_by_id,
                                    const Json& image_slots, const Json& voice_slots, const Json& assets) {
    SubjectBinding b;
    b.assets = assets.is_object() ? assets : Json::object();
    const Json images = image_by_id.is_object() ? image_by_id : Json::object();
    const Json voices = voice_by_id.is_object() ? voice_by_id : Json::object();
    // Only null selects the stable slots. An empty record counts as a given table, and then any
    // appearing character throws below.
    const SlotMap islots = image_slots.is_null() ? _stable_slots(images) : explicit_slots(image_slots);
    const SlotMap vslots = voice_slots.is_null() ? _stable_slots(voices) : explicit_slots(voice_slots);

    // Spoken lines in time order; equal starts keep the storyboard order.
    std::vector<std::pair<double, Json>> timed;
    const Json& dialogue = _get(clip, "dialogue");
    if (dialogue.is_array()) {
        for (const auto& line : dialogue) {
            // Blank lines are dropped before their start time is read, so a bad time on an
            // unspoken line does not throw.
            if (!line.is_object() || text::strip(value::text_or_empty(_get(line, "line"))).empty()) continue;
            const double start =
                _seconds(_get(line, "start_second"), 0.0, clip, _line_place(line) + "的开始时间");
            timed.emplace_back(start, line);
        }
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Moves the records out of timed, which must not be read after this.
    for (auto& [start, line] : timed) b.lines.push_back(std::move(line));

    auto add_appearing = [&](const Json& mention) {
        const std::string id = b.to_id(mention);
        // Only ids with a picture become subjects. This test also ensures that images[id] exists
        // when the entries are built below.
        if (images.contains(id) && std::find(b.appearing_ids.begin(), b.appearing_ids.end(), id) == b.appearing_ids.end())
            b.appearing_ids.push_back(id);
    };
    const Json& characters = _get(clip, "characters");
    if (characters.is_array()) {
        for (const auto& c : characters) add_appearing(c);
    } else if (characters.is_string()) {
        add_appearing(characters);
    }
    // Speakers count as appearing even when the clip's character list leaves them out.
    for (const auto& line : b.lines) add_appearing(_get(line, "speaker"));
    auto image_slot = [&](const std::string& id) {
        const auto it = islots.find(id);
        if (it == islots.end()) throw ValueError("图片参考槽位表缺少角色“" + id + "”");
        return it->second;
    };
    // Looks up each id before sorting, so a missing slot is reported for the first such character
    // mentioned rather than from inside the comparator.
    for (const auto& id : b.appearing_ids) image_slot(id);
    std::stable_sort(b.appearing_ids.begin(), b.appearing_ids.end(),
                     [&](const std::string& x, const std::string& y) { return image_slot(x) < image_slot(y); });
    for (std::size_t i = 0; i < b.appearing_ids.size(); ++i) {
        const std::string& id = b.appearing_ids[i];
        const int slot = image_slot(id);
        b.image_entries.emplace_back(slot, value::text_or_empty(images[id]));
        b.picture_of[id] = label("Picture", slot + 1);
        // Picture numbers follow the project slot and subject numbers the position in this clip:
        // slots 4 and 7 give Picture 5 as Subject 1 and Picture 8 as Subject 2.
        b.subj_of[id] = label("Subject", static_cast<int>(i) + 1);
    }

    for (const auto& line : b.lines) {
        const std::string id = b.to_id(_get(line, "speaker"));
        if (!id.empty() && std::find(b.order_ids.begin(), b.order_ids.end(), id) == b.order_ids.end())
            b.order_ids.push_back(id);
    }
    // Speakers without a picture are numbered too, so S1 need not be Subject 1.
    for (std::size_t i = 0; i < b.order_ids.size(); ++i) b.sid[b.order_ids[i]] = "S" + std::to_string(i + 1);

    // A voice is bound only when the speaker has a voice file, a voice slot and a picture. Unlike
    // a missing image slot, a missing voice slot just leaves the voice out.
    for (const auto& id : b.order_ids)
        if (voices.contains(id) && vslots.count(id) && b.picture_of.count(id)) b.voices.push_back(id);
    std::stable_sort(b.voices.begin(), b.voices.end(),
                     [&](const std::string& x, const std::string& y) { return vslots.at(x) < vslots.at(y); });
    for (const auto& id : b.voices) {
        const int slot = vslots.at(id);
        b.audio_entries.emplace_back(slot, value::text_or_empty(voices[id]));
        b.audio_of[id] = label("Audio", slot + 1);
    }

    for (const auto& id : b.appearing_ids) {
        for (const std::string& form : {b.display_name(id), id}) {
            if (form.empty()) continue;
            auto it = std::find_if(b.replacements.begin(), b.replacements.end(),
                                   [&](const auto& r) { return r.first == form; });
            // When two characters share a form, the later one in slot order takes it over, which
            // keeps each form unique in the list.
            if (it == b.replacements.end()) b.replacements.emplace_back(form, b.subj_of[id]);
            else it->second = b.subj_of[id];
        }
    }
    std::vector<std::string> terms;
    for (const auto& r : b.replacements) terms.push_back(r.first);
    // Longest first, because alternation takes the first branch that matches: with 小明 ahead of
    // 小明明, the longer name would become a label followed by a stray 明.
    std::stable_sort(terms.begin(), terms.end(), [](const std::string& x, const std::string& y) {
        return text::length(x) > text::length(y);
    });
    if (!terms.empty()) {
        std::vector<std::string> alternatives;
        for (const auto& term : terms) {
            // Escaping makes punctuation in a name or id, such as a dot, match literally.
            const std::string escaped = Regex::escape(term);
            // A Chinese name matches anywhere; an ASCII name or id only as a whole word.
            alternatives.push_back(has_cjk_ideograph(term) ? escaped
                                                           : "(?<![a-zA-Z0-9_])" + escaped + "(?![a-zA-Z0-9_])");
        }
        b.pattern = std::make_shared<const Regex>(text::join(alternatives, "|"));
    }
    return b;
}

}  // namespace app::h3_reference
