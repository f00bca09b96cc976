/*
 * Checks that a stored style value of any kind leads to one of the fixed presets, and that the
 * texts built from a preset match its entry in the table.
 */
#include <gtest/gtest.h>

#include "app/base/text.h"
#include "app/project/visual_style.h"

using app::Json;
namespace vs = app::visual_style;

TEST(VisualStyle, NormalizeResolvesEveryValueToOnePreset) {
    // Blanks around a name are dropped, U+3000 included, but inner spacing and letter case count:
    // "3D  动画" and "2d动画" fall back to the first preset, as does the number 0.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), "真人影视级实拍"},        {"", "真人影视级实拍"},          {"   ", "真人影视级实拍"},
        {" 2D动画\u3000", "2D动画"},       {"3D  动画", "真人影视级实拍"},  {"realistic", "真人影视级实拍"},
        {"写实风格", "真人影视级实拍"},    {"真人实拍", "真人影视级实拍"},  {"真人电影级写实", "真人影视级实拍"},
        {"2d动画", "真人影视级实拍"},      {"no such style", "真人影视级实拍"}, {0, "真人影视级实拍"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(vs::normalize(v), want) << v.dump();
    for (const auto& p : vs::_PRESETS()) EXPECT_EQ(vs::normalize(p.name), p.name);
    EXPECT_EQ(vs::preset("nope"), vs::_PRESETS().front());
}

TEST(VisualStyle, ChoicesContractAndTooltip) {
    auto c = vs::choices();
    ASSERT_EQ(c.size(), 11u);
    EXPECT_EQ(c.front(), (std::pair<std::string, std::string>{"真人影视级实拍", "真人影视级实拍"}));
    EXPECT_EQ(c.back(), (std::pair<std::string, std::string>{"美式卡通", "美式卡通"}));
    const auto lines = app::text::split(vs::contract("黑色电影"), "\n");
    ASSERT_EQ(lines.size(), 5u);
    // rfind() from position 0 tests only how the line begins.
    EXPECT_EQ(lines[0].rfind("- 全剧唯一视觉风格：黑色电影（真人实拍 + 黑色电影）。", 0), 0u);
    EXPECT_EQ(lines[1], "- " + vs::preset("黑色电影").rules);
    EXPECT_EQ(vs::tooltip(Json()),
              "真人影视级实拍｜真人实拍。切换后对重新生成的资产图/分镜/视频生效。\n" + vs::_PRESETS()[0].rules);
    EXPECT_EQ(vs::h3_phrase("美式卡通"), vs::_PRESETS().back().h3_phrase);
}
