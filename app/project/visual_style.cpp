/*
 * Resolves a free-form style value to one preset of a fixed list and hands out that preset's
 * texts. The getters go through preset(), which calls normalize() first, so an unknown style name
 * still yields a usable preset, the default one. The preset list, the name index and the alias
 * table are function-local statics: built on first use, then only read, with the index pointing
 * into the list.
 */
#include "app/project/visual_style.h"

#include <map>

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::visual_style {

// Must equal a preset's name exactly: normalize returns it without a check, and preset() looks it
// up with at(), which throws for a name that is not in the index.
const char* const DEFAULT_NAME = "真人影视级实拍";

// Rows fill StylePreset by position (name, medium, medium_label, h3_phrase, image_note, rules), so
// two swapped strings would still compile. The row order is also the order choices() offers.
const std::vector<StylePreset>& _PRESETS() {
    static const std::vector<StylePreset> presets = {
        {"真人影视级实拍", "live_action", "真人实拍",
         "photorealistic live-action cinematic zezed, natural skin, practical locations, filmic depth of field",
         "真人影视级写实实拍质感，自然皮肤与真实材质，电影级光影，禁止卡通化、塑料感和二次元画风",
         "保持真实演员的皮肤与物理材质；镜头运动以稳定机位为主，禁止把真人拍成动画或把场景变成棚拍卡通布景。"},
        {"2D动画", "animation_2d", "二维动画",
         "stylized 2D animation, clean line art, flat cel shading, expressive character acting",
         "二维动画风格，干净线稿、平涂赛璐璐上色、角色表演夸张但五官与服装固定",
         "人物与场景都保持二维动画渲染；角色设定表依然是唯一身份依据，禁止中途变成真人皮肤或 3D 材质。"},
        {"3D动画", "animation_3d", "三维动画",
         "stylized 3D animation, soft global illumination, smooth shaded characters, coherent art direction",
         "三维动画风格，统一角色材质与色板、柔和全局光，禁止真人皮肤纹理",
         "全片使用同一套三维材质标准；空间拓扑与角色服装照设定表锁定，禁止在不同镜头间更换渲染引擎质感。"},
        {"定格动画", "stop_motion", "定格动画",
         "stop-motion puppet animation, tactile handmade props and sets, subtle frame-step motion",
         "定格偶动画质感，手工道具与实体布景、可见材质肌理、轻微逐帧停顿感",
         "动作可以带逐帧质感，但人物身份、道具状态和空间锚点不变；不要把逐帧晃动当成手持乱晃。"},
        {"复古胶片", "live_action", "真人实拍 + 复古胶片",
         "photorealistic live-action, 35mm analog film look, fine grain, warm halation, gentle contrast",
         "真人实拍叠加 35mm 复古胶片质感，细颗粒、暖色光晕、柔和对比，场景与服装保持年代质感",
         "胶片颗粒与色调是表面质感，不得靠改变空间结构（室内门窗家具或户外通路地标）、主光方向或服装颜色来表现年代。"},
        {"黑色电影", "live_action", "真人实拍 + 黑色电影",
         "photorealistic live-action film noir, hard chiaroscuro lighting, deep shadows, high contrast",
         "真人实拍黑色电影质感，硬光明暗切割、深阴影、高对比，低调布光但五官清晰可辨",
         "阴影只改变照明，不改变人物长相与空间结构；避免暗到看不清道具交接和台词口型。"},
        {"赛博朋克", "live_action", "真人实拍 + 赛博朋克",
         "photorealistic live-action cyberpunk, neon practical lights, rain-slick surfaces, cool-warm contrast",
         "真人实拍赛博朋克质感，霓虹实用光源、潮湿反光地面、冷蓝暖橙对比，服装与道具带科技细节",
         "霓虹与反射不改动空间锚（室内门窗家具或户外通路地标）和光向；同一场景跨集保持同一套灯位与色板。"},
        {"国风水墨", "live_action", "真人实拍 + 国风水墨",
         "photorealistic live-action with restrained Chinese ink-wash art direction, misty negative space, natural light",
         "真人实拍国风水墨写意质感，留白、雾气、克制色板与自然光；人物仍是真实演员",
         "写意留白只用于画面气韵，不能把实景变成二维水墨动画，也不能让背景家具随镜头消失。"},
        {"3D次世代写实风", "animation_3d", "次世代三维写实",
         "next-generation realistic 3D animation, detailed PBR materials, cinematic lighting, coherent character design",
         "次世代写实三维动画，高精度 PBR 材质、电影级布光、统一角色建模与色板",
         "介于写实与动画之间时仍按三维动画锁定；禁止同一片段里真人皮肤与三维材质来回切换。"},
        {"日漫番剧", "animation_2d", "日式二维动画",
         "Japanese anime-inspired 2D animation, clean linework, cel shading, large expressive eyes, consistent character model",
         "日式番剧二维动画风格，干净线稿、赛璐璐平涂、统一角色建模与发色瞳色",
         "角色身份、发色瞳色和服装照设定表锁定；禁止把日漫脸中途换成真人或其他动画体系。"},
        {"美式卡通", "animation_2d", "美式二维卡通",
         "American cartoon 2D animation, bold outlines, saturated colors, exaggerated shapes and timing",
         "美式卡通二维动画风格，粗轮廓、高饱和色块、夸张造型与节奏",
         "夸张只作用于表演和造型，不改变场景拓扑和道具持有状态；同一片段内不混用其它画风。"},
    };
    return presets;
}

namespace {

const std::map<std::string, const StylePreset*>& by_name() {
    static const auto table = [] {
        std::map<std::string, const StylePreset*> m;
        // Stores addresses of the vector's elements; they hold because the list is const and never
        // grows after it is built.
        for (const auto& p : _PRESETS()) m[p.name] = &p;
        return m;
    }();
    return table;
}

// Keys are compared after normalize has collapsed white space. An alias must map to an exact
// preset name, since normalize does not resolve its result a second time.
const std::map<std::string, std::string>& aliases() {
    static const std::map<std::string, std::string> table = {
        {"真人电影级写实", DEFAULT_NAME}, {"写实风格", DEFAULT_NAME}, {"真人实拍", DEFAULT_NAME},
        {"realistic", DEFAULT_NAME}, {"", DEFAULT_NAME},
    };
    return table;
}

}  // namespace

// Both halves of a pair are the same name, so whichever half a caller keeps can be passed back to
// normalize.
std::vector<std::pair<std::string, std::string>> choices() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : _PRESETS()) out.emplace_back(p.name, p.name);
    return out;
}

std::string normalize(const Json& value) {
    // Trims the ends and turns inner runs of white space into one space, but does not remove them:
    // " 3D动画 " finds its preset, while "3D 动画" matches nothing and ends at the default.
    const std::string collapsed = text::join(text::split_ws(value::text_or_empty(value)), " ");
    if (by_name().count(collapsed)) return collapsed;
    const auto it = aliases().find(collapsed);
    return it != aliases().end() ? it->second : std::string(DEFAULT_NAME);
}

// The reference points into the static list, so it stays valid after the call, whatever happens to
// `value`.
const StylePreset& preset(const Json& value) { return *by_name().at(normalize(value)); }
std::string h3_phrase(const Json& value) { return preset(value).h3_phrase; }
std::string image_note(const Json& value) { return preset(value).image_note; }

// Five "- " bullets parted by line breaks, with none after the last. The first two carry the
// preset's name, medium label and rules; the other three are the same for all styles.
std::string contract(const Json& value) {
    const auto& p = preset(value);
    return "- 全剧唯一视觉风格：" + p.name + "（" + p.medium_label +
           "）。资产设定图、分镜画面描述和 H3 视频提示词必须服从同一风格；同一片段、相邻片段和跨集都不混搭其它风格。\n"
           "- " + p.rules + "\n"
           "- 风格只改变材质、色彩、光线质感与渲染方式；不得改动人物脸型/五官/发型/服装、场景四视角空间锚（入口或主通路、边界地标、主光方向、左右站位、道具坐标；室内才含门窗家具，户外不得添加）和动作因果。\n"
           "- 画面字段只写可见事实：中文资产 prompt 写客观设定，英文 description_en / spatial_anchor_en 写画面与空间锚；风格修饰词由程序统一注入，绝不写进台词或 <d> 段。\n"
           "- 具名导演/工作室风格不直接照搬；如需类似气质，只拆成可拍的抽象视觉词（对称构图、冷暖光比、留白、硬光阴影、低机位等），且必须服从当前锁定的制作形式与美术风格。";
}

std::string tooltip(const Json& value) {
    const auto& p = preset(value);
    return p.name + "｜" + p.medium_label + "。切换后对重新生成的资产图/分镜/视频生效。\n" + p.rules;
}

}  // namespace app::visual_style
