/*
 * Checks the typesetting of paper props, which draws documents and ledgers as pictures without an
 * image service. It first tests which layout a record gets, then which texts are refused, and
 * finally samples pixels and bytes of the rendered files. The expected colours and positions are
 * fixed numbers, so a change in page geometry has to be repeated here. The rendering tests need
 * CJK fonts, and the font test expects the Noto files at their usual Linux paths.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdlib>

#include "app/assets/prop_typesetting.h"
#include "app/base/errors.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace app::prop_typesetting;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace stdfs = std::filesystem;

namespace {

// Leaves visible_text out when it is null, so that such records show what the name alone decides.
Json prop(const std::string& name, const Json& visible = Json(), const std::string& prompt = "") {
    Json r{{"kind", "props"}, {"name", name}, {"prompt", prompt}};
    if (!visible.is_null()) r["visible_text"] = visible;
    return r;
}

// Repeats a whole string because one Chinese character is three bytes in UTF-8, which the fill
// constructor of std::string cannot repeat.
std::string repeat_text(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Returns an empty string when render succeeds, so comparing with "" asserts acceptance.
// Exceptions other than ValueError pass through and fail the test.
std::string refusal(const Json& record, const stdfs::path& target) {
    try {
        render(record, target);
    } catch (const app::ValueError& e) {
        return e.what();
    }
    return "";
}

bool near(QRgb px, int r, int g, int b, int tolerance = 3) {
    return std::abs(qRed(px) - r) <= tolerance && std::abs(qGreen(px) - g) <= tolerance &&
           std::abs(qBlue(px) - b) <= tolerance;
}

// Rows of the ruling colour along x = 500 between the given heights.
std::vector<int> ruled_rows(const QImage& img, int from, int to, int r, int g, int b) {
    // Reports one row per rule: a match counts only if it lies more than 3 pixels below the last
    // row kept. After 404, rows 405 to 407 are skipped and 408 would count again.
    std::vector<int> rows;
    for (int y = from; y < to; ++y)
        if (near(img.pixel(500, y), r, g, b, 2) && (rows.empty() || rows.back() < y - 3)) rows.push_back(y);
    return rows;
}

}  // namespace

TEST(PaperLayout, ByKindLayoutAndNameEnding) {
    struct Case {
        Json record;
        std::string layout;
    };
    // The kind is checked first, then an exact layout value, then the end of the name. "LEDGER" is
    // not recognised, so that contract falls back on its name and becomes a document. Outer blanks
    // and endings for an original or a copy are tolerated, but a name that merely contains a paper
    // word gets no layout.
    const std::vector<Case> cases = {
        {Json{{"kind", "locations"}, {"name", "账本"}, {"visible_text", {{"layout", "ledger"}}}}, ""},
        {prop("租房合同", Json{{"layout", "ledger"}}), "ledger"},
        {prop("租房合同", Json{{"layout", "LEDGER"}}), "document"},
        {prop("林家旧账本"), "ledger"},
        {prop(" 借条原件 "), "document"},
        {prop("合同复印件"), "document"},
        {prop("合同书"), ""},
        {prop("账本封面"), ""},
        {prop("检验报告"), "document"},
        {Json{{"kind", "props"}}, ""},
        {Json("账本"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_layout(c.record), c.layout) << c.record.dump();
}

TEST(PaperRender, RefusalsLeaveTheTargetAlone) {
    TempDir dir;
    const stdfs::path target = dir / "props_P01.png";
    write_file(target, "earlier still");
    // The cases separate limits that lie close together. Two lines with 200 + 41 = 241 characters
    // break the character limit, while seven lines of 30, 210 in all, pass it and fail for lack of
    // rows. A title of 28 wide characters is within the 32 allowed but does not fit the width.
    const std::vector<std::pair<Json, std::string>> cases = {
        {prop("欠条", Json{{"title", "   "}}), LIMITS_MESSAGE},
        {prop(repeat_text("字", 33)), LIMITS_MESSAGE},
        {prop("欠条", Json{{"title", "上\n下"}}), LIMITS_MESSAGE},
        {prop("欠条", Json{{"lines", Json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9"})}}), LIMITS_MESSAGE},
        {prop("欠条", Json{{"lines", Json::array({repeat_text("字", 200), repeat_text("字", 41)})}}), LIMITS_MESSAGE},
        {prop(repeat_text("字", 28)), TITLE_TOO_WIDE_MESSAGE},
        {prop("欠条", Json{{"lines", Json::array({repeat_text("字", 30), repeat_text("字", 30), repeat_text("字", 30), repeat_text("字", 30),
                                                   repeat_text("字", 30), repeat_text("字", 30), repeat_text("字", 30)})}}),
         OVERFLOW_MESSAGE},
        {prop("欠条", Json{{"lines", Json::array({"\U000F0000"})}}), NO_FONT_MESSAGE},  // a private-use character
    };
    for (const auto& [record, message] : cases) EXPECT_EQ(refusal(record, target), message) << record.dump();
    EXPECT_EQ(read_file(target), "earlier still");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
    // Only the target itself may be in the folder, so a refused render leaves no side file.
    EXPECT_EQ(entries, 1u);
    // Limits that pass: 32 characters of title (narrow), eight lines of 30 in twelve rows.
    EXPECT_EQ(refusal(prop(repeat_text("i", 32)), target), "");
    // Each line of 30 wraps into two rows, so six lines fill exactly twelve; the seventh in the
    // refused case above would need fourteen.
    EXPECT_EQ(refusal(prop("欠条", Json{{"lines", Json::array({repeat_text("字", 30), repeat_text("字", 30), repeat_text("字", 30),
                                                                repeat_text("字", 30), repeat_text("字", 30), repeat_text("字", 30)})}}),
                      target),
              "");
}

TEST(PaperRender, EmptyDocumentPageGeometry) {
    TempDir dir;
    const stdfs::path target = dir / "page.PNG";
    // lines is a string and not a list, so it is ignored and the page shows its title above empty
    // ruling. The upper-case extension of the target still selects PNG.
    render(prop("催款通知书", Json{{"lines", "不是列表的正文"}}), target);
    QImage img(QString::fromStdString(target.string()));
    ASSERT_EQ(img.width(), 1080);
    ASSERT_EQ(img.height(), 1440);
    EXPECT_TRUE(near(img.pixel(10, 10), 224, 225, 219));      // canvas
    EXPECT_TRUE(near(img.pixel(300, 700), 246, 244, 237, 2)); // fresh paper
    EXPECT_TRUE(near(img.pixel(950, 700), 184, 181, 172, 2)); // the sheet beneath shows on the right
    const auto rules = ruled_rows(img, 330, 1300, 187, 187, 179);
    // Thirteen rules from about 404 to 1148 leave twelve gaps of 62 pixels: 744 / 12 = 62.
    ASSERT_EQ(rules.size(), 13u);
    EXPECT_NEAR(rules.front(), 404, 2);
    EXPECT_NEAR(rules.back(), 1148, 2);
    // The title is drawn in ink around (532, 253).
    int ink = 0;
    // The wide tolerance of 20 also accepts partly blended pixels at the edges of the strokes.
    for (int y = 220; y < 290; ++y)
        for (int x = 380; x < 690; ++x) ink += near(img.pixel(x, y), 47, 41, 35, 20);
    EXPECT_GT(ink, 300);
    img.save("/tmp/vnt_typeset_document.png");
}

TEST(PaperRender, AgedLedgerAsFullColourJpeg) {
    TempDir dir;
    const stdfs::path target = dir / "ledger.jpg";
    render(prop("林家旧账本", Json{{"title", "林家流水账"}, {"lines", Json::array({"三月初二 收米两石\n\n三月初五 付工钱八百文", 5})}}),
           target);
    const std::string bytes = read_file(target);
    ASSERT_GT(bytes.size(), 4u);
    // FF D8 opens every JPEG stream, so the target's extension decided the format.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    // Start of frame: three components, every one sampled 1x1 (no chroma subsampling).
    const auto sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // Counted from the marker: two bytes of marker, two of length, one of precision and two each
    // for height and width put the component count at offset 9. Each component then takes three
    // bytes with its sampling in the second, at offsets 11, 14 and 17; 0x11 means 1x1.
    EXPECT_EQ(static_cast<unsigned char>(bytes[sof + 9]), 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<unsigned char>(bytes[sof + 11 + 3 * c]), 0x11);
    QImage img(QString::fromStdString(target.string()));
    EXPECT_TRUE(near(img.pixel(300, 1000), 232, 216, 176, 4));  // aged paper
    EXPECT_TRUE(near(img.pixel(115, 700), 66, 76, 87, 4));      // spine strip left of the page
    // Two body rows, then rules only below them: 370 + 2 * 62 = 494, first rule at 529.
    EXPECT_NEAR(ruled_rows(img, 500, 1300, 182, 154, 113).front(), 528, 3);
    img.save("/tmp/vnt_typeset_ledger.png");
}

TEST(PaperRender, FontFromTheEnvironmentFirst) {
    TempDir dir;
    // A path that does not exist is passed over in favour of the serif font, not reported as an
    // error.
    setenv("ZEZED_CJK_FONT", (dir / "missing.ttf").c_str(), 1);
    EXPECT_EQ(_fonts("欠条").path, "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc");
    setenv("ZEZED_CJK_FONT", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1);
    EXPECT_EQ(_fonts("欠条").path, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    EXPECT_EQ(_fonts("欠条").face, 0);
    // The variable applies to the whole process, so it has to be cleared for the check below and
    // for tests that run later.
    unsetenv("ZEZED_CJK_FONT");
    // The face index depends on the source: 0 for a font named by the environment, 2 for the
    // built-in choice.
    EXPECT_EQ(_fonts("欠条").face, 2);
}
