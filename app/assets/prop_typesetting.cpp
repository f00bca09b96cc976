/*
 * Typesets a prop's exact wording onto a drawn sheet of paper or a ledger page, so the text comes
 * from font glyphs. render validates the text, picks one font that covers all of it, fits the
 * title, breaks the body into rows, and only then paints and stores, so text that breaks a limit
 * or does not fit leaves the target untouched. Qt paints the shapes, while FreeType both measures
 * and draws the text, which keeps line breaks and drawn widths in agreement. text_layout stands
 * apart as the classification of which props get such a page and in which style.
 */
#include "app/assets/prop_typesetting.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/qt_pool.h"

namespace app::prop_typesetting {

using fields::_get;

// The figures in this message repeat the ones tested in render; change both together.
const char* const LIMITS_MESSAGE = "道具标题限 32 字，正文限 8 行、共 240 字。请只填写镜头需要看清的原文。";
const char* const TITLE_TOO_WIDE_MESSAGE = "道具标题太宽，请缩短标题。";
const char* const OVERFLOW_MESSAGE = "道具正文排版超出纸面，请缩短需要出镜的原文。";
const char* const NO_FONT_MESSAGE =
    "找不到覆盖道具文字的中文字体。请安装 Noto CJK，或用 ZEZED_CJK_FONT 指定中文字体文件。";

namespace {

constexpr int BODY_SIZE = 44;
constexpr int TITLE_START = 68, TITLE_MIN = 24, TITLE_MAX_WIDTH = 670;
constexpr int BODY_X = 200, BODY_TOP = 370, ROW_STEP = 62, ROW_MAX_WIDTH = 660, BODY_LIMIT = 1175;
constexpr int RULE_LIMIT = 1191;

// Plain integers keep the palettes constexpr; q() makes the Qt colour when painting.
struct Rgb {
    int r, g, b;
    QColor q() const { return QColor(r, g, b); }
};
struct Palette {
    Rgb paper, edge, ruling, ink;
};
constexpr Palette FRESH{{246, 244, 237}, {184, 181, 172}, {187, 187, 179}, {47, 41, 35}};
constexpr Palette AGED{{232, 216, 176}, {181, 157, 113}, {182, 154, 113}, {47, 41, 35}};
constexpr Rgb CANVAS{224, 225, 219}, SHADOW{71, 69, 61}, COVER{49, 61, 75}, SPINE{66, 76, 87};

const std::vector<std::string> LEDGER_WORDS = {"账册", "账簿", "账本", "台账", "登记簿", "记事簿", "笔记本"};
const std::vector<std::string> DOCUMENT_WORDS = {"合同", "协议", "欠条", "借条", "收据", "回单", "单据", "表格",
                                                 "底稿", "验收单", "流水单", "通知书", "证明书", "检验报告",
                                                 "信件", "证书"};

// Besides the usual newlines this covers vertical tab, form feed, the separator controls, next
// line, and the Unicode line and paragraph separators. The same set decides whether a title counts
// as one line.
bool line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Inner blank lines are kept and a final break adds none: "a\n\nb" gives "a", "" and "b", while
// "a\n" gives just "a". Empty input gives one empty line, so the result is never empty.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_cp(s, i);
        if (line_break(c)) {
            out.push_back(current);
            current.clear();
            // Takes the "\n" of a "\r\n" pair along, so the pair counts as one break.
            if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
        } else {
            current.append(s, start, i - start);
        }
    }
    if (!current.empty() || out.empty()) out.push_back(current);
    return out;
}

// ---- fonts -------------------------------------------------------------------

struct Library {
    // Declare this before the faces opened from it. Destruction runs in reverse, and a face must
    // be released while its library still exists.
    FT_Library lib = nullptr;
    Library() {
        if (FT_Init_FreeType(&lib)) throw Error("字体库初始化失败");
    }
    ~Library() { FT_Done_FreeType(lib); }
};

// Owns its FreeType handle and is opened once. A copy would release the same handle twice, so pass
// it by reference.
struct Face {
    FT_Face face = nullptr;
    ~Face() {
        if (face) FT_Done_Face(face);
    }
    bool open(FT_Library lib, const FontChoice& choice, int pixels) {
        // choice.face selects one font inside a collection file such as a .ttc.
        if (FT_New_Face(lib, choice.path.c_str(), choice.face, &face)) {
            face = nullptr;
            return false;
        }
        return size(pixels);
    }
    // A width of 0 tells FreeType to use the same value as the height.
    bool size(int pixels) { return FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) == 0; }
    // FreeType gives these metrics in 1/64 pixel. The descender is normally negative, as it lies
    // below the baseline.
    double ascender() const { return face->size->metrics.ascender / 64.0; }
    double descender() const { return face->size->metrics.descender / 64.0; }
    // Unhinted advance width in pixels.
    double advance(char32_t c) const {
        if (FT_Load_Char(face, c, FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING)) return 0;
        // The linear advance is 16.16 fixed point: 2883584 / 65536 is 44 pixels. A character that
        // fails to load has width 0.
        return face->glyph->linearHoriAdvance / 65536.0;
    }
    // A plain sum of advances without kerning, the same steps that draw_text takes, so a measured
    // width is the width drawn.
    double width(const std::string& s) const {
        double w = 0;
        for (std::size_t i = 0; i < s.size();) w += advance(text::next_cp(s, i));
        return w;
    }
    // The rendered bitmap of one character, for coverage tests.
    std::string bitmap(char32_t c) const {
        if (FT_Load_Char(face, c, FT_LOAD_RENDER)) return "\x01unrenderable";
        const FT_Bitmap& b = face->glyph->bitmap;
        // The dimensions go in front so that equal bytes in different shapes, such as 12x3 and
        // 3x12, do not compare equal.
        std::string out = std::to_string(b.width) + "x" + std::to_string(b.rows) + ":";
        for (unsigned row = 0; row < b.rows; ++row)
            out.append(reinterpret_cast<const char*>(b.buffer + static_cast<std::ptrdiff_t>(row) * b.pitch), b.width);
        return out;
    }
};

// ---- drawing -----------------------------------------------------------------

void blend(QImage& img, int x, int y, const Rgb& c, int alpha) {
    // Glyphs and shadow may reach past the page; pixels outside are dropped here, so callers need
    // no clipping of their own.
    if (alpha <= 0 || x < 0 || y < 0 || x >= img.width() || y >= img.height()) return;
    QRgb* px = reinterpret_cast<QRgb*>(img.scanLine(y)) + x;
    // Multiplies before dividing to keep precision in integers: 100 mixed towards 200 at alpha 128
    // gives 100 + 12927 / 255 = 150.
    const auto mix = [&](int dst, int src) { return dst + ((src - dst) * alpha + 127) / 255; };
    *px = qRgb(mix(qRed(*px), c.r), mix(qGreen(*px), c.g), mix(qBlue(*px), c.b));
}

// Draws `s` with its pen starting at x on the given baseline.
void draw_text(QImage& img, const Face& font, const std::string& s, double x, double baseline, const Rgb& ink) {
    double pen = x;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::next_cp(s, i);
        // Measured before the rendering load, because advance() loads into the same glyph slot and
        // would replace the bitmap being copied.
        const double advance = font.advance(c);
        if (!FT_Load_Char(font.face, c, FT_LOAD_RENDER)) {
            const FT_GlyphSlot g = font.face->glyph;
            // Only the drawing position is rounded. The pen itself stays fractional, so rounding
            // errors do not add up along the row.
            const int left = static_cast<int>(std::lround(pen)) + g->bitmap_left;
            const int top = static_cast<int>(std::lround(baseline)) - g->bitmap_top;
            for (unsigned row = 0; row < g->bitmap.rows; ++row)
                for (unsigned col = 0; col < g->bitmap.width; ++col)
                    blend(img, left + static_cast<int>(col), top + static_cast<int>(row), ink,
                          g->bitmap.buffer[static_cast<std::ptrdiff_t>(row) * g->bitmap.pitch + col]);
        }
        // Moves on even when the glyph could not be rendered, leaving its space blank.
        pen += advance;
    }
}

// Box (left, top, right, bottom), both ends inside, as a rectangle of pixels.
QRectF box(int l, int t, int r, int b) { return QRectF(l, t, r - l + 1, b - t + 1); }

// Leaves its pen and brush set on the painter, so later drawing has to choose its own.
void rounded(QPainter& p, const QRectF& rect, double radius, const Rgb& fill) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill.q());
    p.drawRoundedRect(rect, radius, radius);
}

// One box-blur pass of the given half width along rows (horizontal) or columns.
void box_pass(std::vector<float>& src, std::vector<float>& dst, int w, int h, int r, bool horizontal) {
    const int outer = horizontal ? h : w, inner = horizontal ? w : h;
    // Maps (line, position) to the flat index, so one loop serves both rows and columns.
    const auto at = [&](int o, int i) { return horizontal ? o * w + i : i * w + o; };
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    for (int o = 0; o < outer; ++o) {
        // A running sum makes the cost independent of the radius. Positions past an edge repeat
        // the edge value. With r = 1 and values 0, 3, 6, the first sum is 0+0+3, giving 1; sliding
        // adds 6 and removes 0, giving 3.
        float sum = 0;
        for (int i = -r; i <= r; ++i) sum += src[at(o, std::clamp(i, 0, inner - 1))];
        for (int i = 0; i < inner; ++i) {
            dst[at(o, i)] = sum * scale;
            sum += src[at(o, std::min(i + r + 1, inner - 1))] - src[at(o, std::max(i - r, 0))];
        }
    }
    // The result ends up in `src`, and `dst` is left with the old values as scratch space for the
    // next pass.
    src.swap(dst);
}

// Gaussian blur of standard deviation `sigma`, as three box blurs.
void gaussian_blur(std::vector<float>& mask, int w, int h, double sigma) {
    // Picks two neighbouring odd box widths and how many of the three passes use the smaller one.
    // For sigma 16 the ideal is about 32.02, so the widths are 31 and 33; m is 1.5 rounded to 2,
    // which gives two passes with half width 15 and one with 16.
    const double ideal = std::sqrt(12.0 * sigma * sigma / 3 + 1);
    int wl = static_cast<int>(std::floor(ideal));
    if (wl % 2 == 0) --wl;
    const int wu = wl + 2;
    const double m = std::round((12 * sigma * sigma - 3.0 * wl * wl - 4.0 * 3 * wl - 3.0 * 3) / (-4.0 * wl - 4));
    std::vector<float> tmp(mask.size());
    for (int pass = 0; pass < 3; ++pass) {
        const int r = ((pass < m ? wl : wu) - 1) / 2;
        box_pass(mask, tmp, w, h, r, true);
        box_pass(mask, tmp, w, h, r, false);
    }
}

void drop_shadow(QImage& page) {
    QImage mask(PAGE_WIDTH, PAGE_HEIGHT, QImage::Format_Grayscale8);
    mask.fill(0);
    {
        // The painter has its own block so that it has finished with the mask before the pixels
        // are read.
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The grey level becomes the shadow's alpha, so the shadow is at most 112 / 255, about 44
        // percent opaque.
        p.setBrush(QColor(112, 112, 112));
        p.drawRoundedRect(box(117, 119, 981, 1345), 16, 16);
    }
    std::vector<float> values(static_cast<std::size_t>(PAGE_WIDTH) * PAGE_HEIGHT);
    for (int y = 0; y < PAGE_HEIGHT; ++y) {
        // Read through the scan line, because Qt may pad image rows and the mask is not guaranteed
        // to be one gapless array.
        const uchar* row = mask.constScanLine(y);
        for (int x = 0; x < PAGE_WIDTH; ++x) values[static_cast<std::size_t>(y) * PAGE_WIDTH + x] = row[x];
    }
    gaussian_blur(values, PAGE_WIDTH, PAGE_HEIGHT, 16);
    for (int y = 0; y < PAGE_HEIGHT; ++y)
        for (int x = 0; x < PAGE_WIDTH; ++x)
            blend(page, x, y, SHADOW,
                  static_cast<int>(std::lround(values[static_cast<std::size_t>(y) * PAGE_WIDTH + x])));
}

// ---- storing -----------------------------------------------------------------

QByteArray encode(const QImage& page, const std::string& ext) {
    // Expects the extension in lower case with its dot, as store passes it.
    if (ext == ".png") {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!page.convertToFormat(QImage::Format_RGB888).save(&buffer, "PNG")) throw Error("PNG 编码失败");
        return bytes;
    }
    if (ext == ".jpg" || ext == ".jpeg") {
        // Full-resolution colour (4:4:4) keeps thin strokes of coloured ink crisp.
        tjhandle handle = tjInitCompress();
        if (!handle) throw Error("JPEG 编码器初始化失败");
        unsigned char* out = nullptr;
        unsigned long size = 0;
        const QImage rgb = page.convertToFormat(QImage::Format_RGB888);
        // The row length comes from bytesPerLine because Qt aligns rows to four bytes, so width
        // times 3 can be too small.
        const int rc = tjCompress2(handle, rgb.constBits(), rgb.width(), static_cast<int>(rgb.bytesPerLine()),
                                   rgb.height(), TJPF_RGB, &out, &size, TJSAMP_444, 95, TJFLAG_ACCURATEDCT);
        QByteArray bytes;
        if (rc == 0) bytes = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
        // The error text belongs to the handle, so it is copied before tjDestroy.
        const std::string reason = rc == 0 ? "" : tjGetErrorStr2(handle);
        tjFree(out);
        tjDestroy(handle);
        if (rc != 0) throw Error("JPEG 编码失败：" + reason);
        return bytes;
    }
    // Any other extension is handed to Qt without its dot; whether it can be written depends on
    // the image formats Qt has available.
    const QByteArray format = QByteArray::fromStdString(ext.empty() ? ext : ext.substr(1));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(95);
    if (!writer.write(page.convertToFormat(QImage::Format_RGB888)))
        throw Error("无法按扩展名编码图片：" + (ext.empty() ? std::string("（无扩展名）") : ext));
    return bytes;
}

void store(const QImage& page, const stdfs::path& target) {
    const std::string ext = target.extension().string();
    const QByteArray bytes = encode(page, text::ascii_lower(ext));
    // The temporary file sits in the target's own folder, because a rename replaces the target in
    // one step only within a file system. Keeping the extension last is why mkstemps is told its
    // length, 4 for ".png".
    std::string pattern = (target.parent_path() / ("." + target.stem().string() + "-XXXXXX" + ext)).string();
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(ext.size()));
    // Failures name the picture asked for, not its temporary sibling.
    if (fd < 0) throw_errno(target.string(), errno);
    ::close(fd);
    // Removes the temporary file on every way out. After a successful rename the name no longer
    // exists and the unlink does nothing.
    struct Cleanup {
        std::string path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{pattern};
    FILE* f = std::fopen(pattern.c_str(), "wb");
    if (!f) throw_errno(target.string(), errno);
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f) ==
                         static_cast<std::size_t>(bytes.size());
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here although
    // fwrite succeeded.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) throw_errno(target.string(), errno ? errno : EIO);
    if (::rename(pattern.c_str(), target.c_str()) != 0) throw_errno(target.string(), errno);
}

}  // namespace

// An explicit layout wins over the name, and an empty result means the prop gets no text page.
std::string text_layout(const Json& record) {
    if (_get(record, "kind") != "props") return "";
    const Json& spec = _get(record, "visible_text");
    const Json& layout = _get(spec, "layout");
    if (layout == "document" || layout == "ledger") return layout.get<std::string>();
    const std::string name = text::strip(value::text_or_empty(_get(record, "name")));
    for (const auto& w : LEDGER_WORDS)
        if (text::ends_with(name, w)) return "ledger";
    // Names are matched at the end, optionally followed by a word for original or copy: "借款合同复印件"
    // is a document, "合同文件夹" is not. The ledger words above take no such tail.
    for (const auto& w : DOCUMENT_WORDS)
        for (const char* tail : {"", "原件", "复印件"})
            if (text::ends_with(name, w + tail)) return "document";
    return "";
}

// The order is the preference. Paths are not checked here: _fonts skips a candidate that does not
// open, so entries for other systems do no harm.
std::vector<FontChoice> _font_candidates() {
    std::vector<FontChoice> out;
    if (const char* env = std::getenv("ZEZED_CJK_FONT"); env && *env) out.push_back({env, 0});
    const char* windir = std::getenv("WINDIR");
    const stdfs::path fonts = stdfs::path(windir && *windir ? windir : "C:/Windows") / "Fonts";
    out.push_back({(fonts / "simsun.ttc").string(), 0});
    out.push_back({(fonts / "msyh.ttc").string(), 0});
    out.push_back({"/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc", 2});
    out.push_back({"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2});
    out.push_back({"/System/Library/Fonts/PingFang.ttc", 0});
    return out;
}

FontChoice _fonts(const std::string& text_to_draw) {
    std::set<char32_t> wanted;
    for (std::size_t i = 0; i < text_to_draw.size();) {
        const char32_t c = text::next_cp(text_to_draw, i);
        // Whitespace has no ink to compare, so it does not take part in the coverage test.
        if (!text::is_space(c)) wanted.insert(c);
    }
    Library lib;
    for (const auto& candidate : _font_candidates()) {
        if (candidate.path.empty()) continue;
        Face face;
        if (!face.open(lib.lib, candidate, BODY_SIZE)) continue;
        // U+0378 is an unassigned code point, so it renders as the font's missing-glyph shape. A
        // wanted character with the same bitmap is taken as not covered.
        const std::string missing = face.bitmap(0x0378);
        bool covers = true;
        for (char32_t c : wanted)
            if (face.bitmap(c) == missing) {
                covers = false;
                break;
            }
        // One font has to cover the whole text; title and body are never mixed from several.
        if (covers) return candidate;
    }
    throw ValueError(NO_FONT_MESSAGE);
}

void render(const Json& record, const stdfs::path& target) {
    const Json& visible = _get(record, "visible_text");
    const Json spec = visible.is_object() ? visible : Json::object();
    const Json& given_title = _get(spec, "title");
    const Json& name = _get(record, "name");
    // The spec's title comes first, then the prop's name, then empty text, which is refused below.
    // The temporary in the last branch makes the expression a copy, and the reference keeps that
    // copy alive.
    const Json& chosen = value::truthy(given_title) ? given_title : value::truthy(name) ? name : Json("");
    const std::string title = text::strip(value::text_or_empty(chosen));
    std::vector<std::string> body;
    std::size_t body_chars = 0;
    if (const Json& lines = _get(spec, "lines"); lines.is_array())
        for (const auto& item : lines) {
            if (!item.is_string()) continue;
            // One entry may hold several lines. Blank ones are dropped and count towards neither
            // limit: "a\n\nb" is two lines and two characters.
            for (const auto& piece : split_lines(item.get<std::string>())) {
                std::string line = text::strip(piece);
                if (line.empty()) continue;
                body_chars += text::length(line);
                body.push_back(std::move(line));
            }
        }
    // An empty body is allowed and gives a titled blank form; an empty title is not. Stripping
    // leaves breaks inside the title, hence the line count.
    if (title.empty() || split_lines(title).size() > 1 || text::length(title) > 32 || body.size() > 8 ||
        body_chars > 240)
        throw ValueError(LIMITS_MESSAGE);

    std::string all = title;
    for (const auto& line : body) all += line;
    const FontChoice choice = _fonts(all);
    Library lib;
    Face body_font, title_font;
    if (!body_font.open(lib.lib, choice, BODY_SIZE) || !title_font.open(lib.lib, choice, TITLE_START))
        throw ValueError(NO_FONT_MESSAGE);
    int title_size = TITLE_START;
    // Shrinks in steps of 2 until the title fits. Ten characters one em wide need 680 at size 68
    // and fit at 66 with 660. At size 24, 27 such characters take 648 and 28 take 672, so a title
    // within the 32-character limit can still be too wide.
    while (title_font.width(title) > TITLE_MAX_WIDTH && title_size > TITLE_MIN) {
        title_size -= 2;
        title_font.size(title_size);
    }
    if (title_font.width(title) > TITLE_MAX_WIDTH) throw ValueError(TITLE_TOO_WIDE_MESSAGE);

    // Rows by characters: every body line starts a row; a row breaks before the
    // character that would take it past the width.
    std::vector<std::pair<std::string, int>> rows;
    // The top of the next free row. After the loop it is the row below the last one, which the
    // overflow check and the ruling both use.
    int y = BODY_TOP;
    for (const auto& line : body) {
        std::string row;
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t start = i;
            text::next_cp(line, i);
            const std::string ch = line.substr(start, i - start);
            // A row takes at least one character, however wide, so no empty row is produced. At 44
            // pixels a character, 15 make exactly 660 and stay, and the 16th starts a new row.
            if (!row.empty() && body_font.width(row + ch) > ROW_MAX_WIDTH) {
                rows.emplace_back(row, y);
                row.clear();
                y += ROW_STEP;
            }
            row += ch;
        }
        rows.emplace_back(row, y);
        y += ROW_STEP;
    }
    // Twelve rows end at 370 + 12 * 62 = 1114 and pass; thirteen end at 1176 and do not. Text
    // within the 240 characters can still wrap into more rows than that.
    if (y > BODY_LIMIT) throw ValueError(OVERFLOW_MESSAGE);

    const std::string layout = text_layout(record);
    const std::string prompt = value::text_or_empty(_get(record, "prompt"));
    // A ledger is always aged; other pages turn aged when the prompt holds one of these words.
    bool aged = layout == "ledger";
    for (const char* w : {"泛黄", "发黄", "做旧", "米黄"}) aged = aged || text::contains(prompt, w);
    const Palette& colours = aged ? AGED : FRESH;

    media::join_qt_pool_at_exit();
    // blend writes QRgb values straight into the scan lines, so the page needs a 32-bit format.
    QImage page(PAGE_WIDTH, PAGE_HEIGHT, QImage::Format_RGB32);
    page.fill(CANVAS.q());
    drop_shadow(page);
    {
        // The block ends the painter before draw_text writes to the same image directly.
        QPainter p(&page);
        p.setRenderHint(QPainter::Antialiasing);
        if (layout == "ledger") {
            rounded(p, box(98, 97, 972, 1320), 18, COVER);
            p.fillRect(box(110, 111, 148, 1307), SPINE.q());
        }
        // Later shapes cover earlier ones. Of the edge colour, only a strip 13 pixels wide on the
        // right and 11 below stays visible beside the paper.
        rounded(p, box(133, 116, 956, 1306), 8, colours.edge);
        rounded(p, box(121, 105, 943, 1295), 8, colours.paper);
        // Clears the brush left by rounded, so that only the outline is drawn.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(colours.edge.q(), 2));
        // A pen 2 wide is centred on its path; moving the path in by 1 keeps the whole stroke on
        // the paper.
        p.drawRoundedRect(box(121, 105, 943, 1295).adjusted(1, 1, -1, -1), 7, 7);
        p.setPen(QPen(colours.ruling.q(), 2, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(QPointF(200, 323), QPointF(864, 323));
        // Empty rows are ruled below the text. With no body, y is still 370, so lines run from 405
        // in steps of 62 to 1149. A ledger with three rows starts at 591.
        if (layout == "ledger" || body.empty())
            for (int ly = y + 35; ly < RULE_LIMIT; ly += ROW_STEP) p.drawLine(QPointF(200, ly), QPointF(864, ly));
    }
    // 532 is the middle of the ruling from 200 to 864. Half of ascender plus descender centres the
    // text box on 253: with 60 and -16 the baseline is 275 and the box runs from 215 to 291.
    const double title_width = title_font.width(title);
    draw_text(page, title_font, title, 532 - title_width / 2,
              253 + (title_font.ascender() + title_font.descender()) / 2, colours.ink);
    // Each row stores its top, and adding the ascender gives the baseline that draw_text expects.
    for (const auto& [row, top] : rows) draw_text(page, body_font, row, BODY_X, top + body_font.ascender(), colours.ink);
    store(page, target);
}

}  // namespace app::prop_typesetting
