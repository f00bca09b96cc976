/*
 * Checks how the prompts for reference pictures are put together from the asset's own text, a
 * style paragraph and a layout sheet. Expected texts are built from the same prompt files and
 * constants the code uses, so rewording a sheet does not break the tests, but changing the order
 * or the blank lines does. A separate group covers the choice between the indoor and outdoor
 * location sheets.
 */
#include <gtest/gtest.h>

#include "app/assets/reference_sheets.h"
#include "app/base/text.h"
#include "app/project/visual_style.h"
#include "app/prompting/prompts.h"

using app::Json;
using namespace app::reference_sheets;

namespace {

// Stripped because the built prompts end with the sheet's text without its outer blanks.
std::string sheet(const char* name) { return app::text::strip(app::prompts::load(name)); }

}  // namespace

TEST(StylePrompts, AddedOnceAndOnlyWithAStyle) {
    const std::string note = app::visual_style::preset(Json("2D动画")).image_note;
    const std::string block = _style_block("2D动画");
    EXPECT_EQ(block, std::string("\n\n") + STYLE_MARKER + "（程序锁定）】" + note);
    // A null prompt counts as empty text, and the block keeps its leading blank line even with
    // nothing before it.
    EXPECT_EQ(with_style(Json(), "2D动画"), block);
    EXPECT_EQ(with_style(Json("外貌"), ""), "外貌");
    // The second call finds the paragraph already there and adds nothing, so a stored prompt can
    // be passed through again.
    EXPECT_EQ(with_style(Json(with_style(Json("外貌"), "2D动画")), "2D动画"), "外貌" + block);
    // A paragraph of another style stays; blanks are a name (the default preset).
    EXPECT_EQ(with_style(Json("外貌" + block), "真人写实"), "外貌" + block);
    EXPECT_EQ(with_style(Json("x"), "  "), "x" + _style_block(app::visual_style::DEFAULT_NAME));
}

TEST(StylePrompts, CharacterSheet) {
    const std::string layout = sheet("character_reference_sheet.txt");
    // Runs of blanks collapse to one space, including the line break and the ideographic space
    // U+3000.
    EXPECT_EQ(character_reference_prompt(Json("短发\n  黑色\u3000风衣"), ""),
              std::string("短发 黑色 风衣\n\n") + CHARACTER_LAYOUT_HEADING + "\n" + layout);
    // With neither appearance nor style the sheet stands alone, without its heading.
    EXPECT_EQ(character_reference_prompt(Json(""), ""), layout);
    const std::string styled = character_reference_prompt(Json(""), "2D动画");
    EXPECT_EQ(styled, _style_block("2D动画") + "\n\n" + CHARACTER_LAYOUT_HEADING + "\n" + layout);
    // A stored paragraph is flattened onto the appearance line and not added twice.
    const std::string flattened = character_reference_prompt(Json("短发" + _style_block("2D动画")), "2D动画");
    EXPECT_EQ(flattened.find("\n\n【全剧统一"), std::string::npos);
    // Equal first and last positions mean that the marker does not occur twice.
    EXPECT_EQ(flattened.find(STYLE_MARKER), flattened.rfind(STYLE_MARKER));
}

TEST(LocationSheets, InteriorDecision) {
    struct Case {
        Json item;
        bool interior;
    };
    // A recognised interior flag decides first, trimmed and in either case. Otherwise outdoor
    // words beat indoor ones, and a door counts only together with a window or a wall. Name and
    // prompt are joined by a blank, so "Old" plus "road to town" contains " road", which
    // "railroad" does not.
    const std::vector<Case> cases = {
        {Json{{"interior", "否"}, {"name", "卧室"}}, false},
        {Json{{"interior", " YES "}, {"name", "码头"}}, true},
        {Json{{"interior", 1}, {"name", "山林小屋"}}, false},  // a number is no flag
        {Json{{"interior", false}, {"name", "卧室"}}, false},
        {Json{{"name", "院子里的厨房"}}, false},                // outdoor words win
        {Json{{"name", "村长卧室"}}, false},
        {Json{{"name", "旧屋"}, {"prompt", "一扇门和两扇窗"}}, true},
        {Json{{"name", "旧屋"}, {"prompt", "门边一面墙"}}, true},
        {Json{{"name", "旧屋"}, {"prompt", "只有窗"}}, false},
        {Json{{"name", "旧屋"}, {"prompt", "只有门"}}, false},
        {Json{{"name", "Old"}, {"prompt", "road to town"}}, false},  // the joining blank counts
        {Json{{"prompt", "railroad"}}, false},                         // matches nothing: exterior
        {Json{{"name", "客厅"}}, true},
        {Json("客厅"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(location_is_interior(c.item), c.interior) << c.item.dump();
}

TEST(LocationSheets, PromptsPickTheirLayout) {
    const std::string inside = sheet("location_reference_sheet.txt");
    const std::string outside = sheet("location_reference_sheet_outdoor.txt");
    // With nullopt as the decision the prompt text itself is judged, and its living room selects
    // the indoor sheet.
    EXPECT_EQ(location_reference_prompt(Json("一间客厅"), "", std::nullopt),
              std::string("一间客厅\n\n") + LOCATION_LAYOUT_HEADING + "\n" + inside);
    // Only the prompt decides on this path: the interior name is not seen.
    EXPECT_EQ(location_reference_prompt(Json("空荡荡"), "").substr(0, 9), "空荡荡");
    EXPECT_NE(location_reference_prompt(Json("空荡荡"), "").find(outside), std::string::npos);
    const Json bedroom{{"name", "卧室"}, {"prompt", "空荡荡"}};
    // prompt_for sees the whole record, so the bedroom in the name selects the indoor sheet for
    // the same prompt that gave the outdoor one above.
    EXPECT_NE(prompt_for("locations", bedroom, "").find(inside), std::string::npos);
    const std::string prop = prompt_for("props", Json{{"prompt", "黄铜怀表"}}, "2D动画");
    EXPECT_EQ(prop.find(LOCATION_LAYOUT_HEADING), std::string::npos);
    EXPECT_NE(prop.find(STYLE_MARKER), std::string::npos);
}

TEST(PromptAddition, AppendedAfterABlankLine) {
    EXPECT_EQ(append_prompt_text("", "  加旧纸纹理 "), "加旧纸纹理");
    // A blank addition returns the prompt untouched, including its trailing spaces; a real
    // addition is trimmed first.
    EXPECT_EQ(append_prompt_text("外貌  ", " \n "), "外貌  ");
    EXPECT_EQ(append_prompt_text("外貌", "加旧纸纹理"), "外貌\n\n加旧纸纹理");
}
