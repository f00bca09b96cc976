/*
 * Builds the image prompts for locked reference assets and runs the two-stage character sheet. A
 * prompt passes from one_line through with_style to with_layout, so the asset text comes first,
 * then the style paragraph, then the layout text read from a prompt resource. Locations first need
 * an interior or exterior decision, which picks the layout resource. The character views need a
 * base portrait on disk before the sheet itself can be generated from it.
 */
#include "app/assets/reference_sheets.h"

#include <stdlib.h>

#include <array>

#include "app/assets/asset_images.h"
#include "app/assets/asset_library.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/core_skills.h"
#include "app/project/visual_style.h"

namespace app::reference_sheets {

using fields::_get;

// Left unclosed because _style_block appends the rest of the bracket. with_style searches for this
// prefix, so changing it would make already styled prompts receive a second style paragraph.
const char* const STYLE_MARKER = "【全剧统一视觉风格";
const char* const CHARACTER_LAYOUT_HEADING = "【出图版式（程序统一追加；资产库 prompt 只写外貌与服装）】";
const char* const LOCATION_LAYOUT_HEADING = "【出图版式（程序统一追加；资产库 prompt 只写空间结构事实）】";
const char* const BASE_PORTRAIT_INSTRUCTION =
    "Single full-body front-view portrait of this character, one person, head to toe in frame, neutral background, "
    "even lighting, no panels or text.";

namespace {

// Matched as substrings, and a single hit decides for exterior. The leading space in " road" keeps
// words such as "abroad" from matching; a prompt that starts with "road" still matches, because
// the name and prompt are joined with a space.
const std::array<const char*, 42> OUTDOOR_MARKERS = {
    "街道", "街巷", "巷道", "小巷", "院落", "院子里", "庭院", "田野", "农田", "山地", "山林", "森林", "密林", "树林",
    "林间", "荒野", "野外", "水面", "河岸", "溪",   "湖泊", "站台", "桥",   "坡地", "山坡", "草地", "芦苇", " road",
    "天空", "露台", "天台", "官道", "小径", "路边", "巷口", "村",   "陵",   "坟",   "雪原", "戈壁", "海岸", "海滩"};
const std::array<const char*, 19> INDOOR_MARKERS = {"室内", "房间", "厅堂", "密室", "仓库", "档案室", "办公室",
                                                    "教室内", "病房", "厨房", "卧室", "客厅", "走廊", "楼道",
                                                    "大厅", "酒馆内", "店内", "屋里", "屋内"};
// Too weak alone: these count only together with a door or a window.
const std::array<const char*, 5> STRUCTURE_WORDS = {"墙", "家具", "桌", "柜", "屋顶"};

// Folds line breaks and runs of white space into single spaces. It has to run before the style is
// added, or the blank line in front of the style paragraph would be lost.
std::string one_line(const Json& prompt) { return text::join(text::split_ws(value::text_or_empty(prompt)), " "); }

// Read through the resource reader itself: the stage prompt module sits above
// the asset rules.
std::string sheet(const char* resource) {
    return text::strip(core_skills::read_resource(std::string("prompts/") + resource));
}

// A blank base yields the bare layout without its heading, as there is no asset text to separate
// it from.
std::string with_layout(const std::string& base, const char* heading, const std::string& layout) {
    if (text::strip(base).empty()) return layout;
    return base + "\n\n" + heading + "\n" + layout;
}

// A fresh folder removed with everything in it when the scope ends.
struct TempFolder {
    stdfs::path path;
    TempFolder() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string;
        // afterwards it holds the real folder name.
        std::string pattern = (stdfs::temp_directory_path() / "vnt-base-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw FileError(pattern, "无法创建临时文件夹", errno);
        path = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
};

}  // namespace

std::string _style_block(const std::string& style_name) {
    if (style_name.empty()) return "";
    return std::string("\n\n") + STYLE_MARKER + "（程序锁定）】" + visual_style::preset(Json(style_name)).image_note;
}

std::string with_style(const Json& prompt, const std::string& style_name) {
    const std::string text = value::text_or_empty(prompt);
    if (style_name.empty() || text::contains(text, STYLE_MARKER)) return text;
    return text + _style_block(style_name);
}

std::string character_reference_prompt(const Json& base_prompt, const std::string& style_name) {
    return with_layout(with_style(Json(one_line(base_prompt)), style_name), CHARACTER_LAYOUT_HEADING,
                       sheet("character_reference_sheet.txt"));
}

// An explicit flag wins; a flag that is neither boolean nor a listed word falls through to the
// name and prompt. There outdoor words beat indoor ones, so a forest hut with door and window is
// an exterior if "森林" appears. "门" with "桌" gives an interior, "门" alone does not.
bool location_is_interior(const Json& item) {
    if (!item.is_object()) return false;
    const Json& flag = _get(item, "interior");
    if (flag.is_boolean()) return flag.get<bool>();
    if (flag.is_string()) {
        const std::string f = text::lower(text::strip(flag.get_ref<const std::string&>()));
        for (const char* yes : {"true", "1", "yes", "室内", "是"})
            if (f == yes) return true;
        for (const char* no : {"false", "0", "no", "户外", "室外", "否"})
            if (f == no) return false;
    }
    const std::string place =
        value::text_or_empty(_get(item, "name")) + " " + value::text_or_empty(_get(item, "prompt"));
    const auto any = [&](const auto& words) {
        for (const char* w : words)
            if (text::contains(place, w)) return true;
        return false;
    };
    if (any(OUTDOOR_MARKERS)) return false;
    const bool door = text::contains(place, "门"), window = text::contains(place, "窗");
    if (any(INDOOR_MARKERS) || (door && window)) return true;
    return (door || window) && any(STRUCTURE_WORDS);
}

std::string location_reference_prompt(const Json& base_prompt, const std::string& style_name,
                                      std::optional<bool> interior) {
    const std::string base = with_style(Json(one_line(base_prompt)), style_name);
    // Without a caller's decision only the prompt text is judged, since no name or flag is
    // available here.
    const bool inside = interior ? *interior : location_is_interior(Json{{"prompt", base_prompt}});
    return with_layout(base, LOCATION_LAYOUT_HEADING,
                       sheet(inside ? "location_reference_sheet.txt" : "location_reference_sheet_outdoor.txt"));
}

std::string prompt_for(const std::string& kind, const Json& item, const std::string& style_name) {
    const std::string base = asset_library::visual_prompt(kind, item);
    // The decision is made on the whole item, so its flag and name count too. Other kinds,
    // characters included, get just the style and no layout.
    if (kind == "locations") return location_reference_prompt(Json(base), style_name, location_is_interior(item));
    return with_style(Json(base), style_name);
}

std::string append_prompt_text(const std::string& prompt, const std::string& addition) {
    const std::string extra = text::strip(addition);
    if (extra.empty()) return prompt;
    if (prompt.empty()) return extra;
    return prompt + "\n\n" + extra;
}

stdfs::path krea_character_base(const models::ImageConfig& config, const std::string& prompt,
                                const stdfs::path& target) {
    // A target "a/b.png" has its base at "a/_base/b.png". The lookup uses this path alone, so an
    // existing base is reused even when the prompt or config differs.
    const stdfs::path base = target.parent_path() / BASE_FOLDER / target.filename();
    if (asset_images::_finished_file(base)) return base;
    asset_images::_generate_into(config, prompt + "\n" + BASE_PORTRAIT_INSTRUCTION, base);
    return base;
}

std::string krea_character_views(const models::ImageConfig& config, const std::string& prompt,
                                 const stdfs::path& target, const std::string& prompt_addition) {
    if (!text::strip(prompt_addition).empty()) {
        // The scratch folder must outlive the second generation, which reads the portrait from it.
        // It is removed on return or on an exception, and the stored base stays untouched by the
        // addition.
        TempFolder scratch;
        const stdfs::path throwaway =
            krea_character_base(config, append_prompt_text(prompt, prompt_addition), scratch.path / target.filename());
        return asset_images::_generate_into(config, std::nullopt, target, throwaway);
    }
    const stdfs::path base = krea_character_base(config, prompt, target);
    return asset_images::_generate_into(config, std::nullopt, target, base);
}

}  // namespace app::reference_sheets
