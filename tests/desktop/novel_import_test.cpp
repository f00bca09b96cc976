// Novel files into a project folder: decoders, .docx body paragraphs, natural
// order, merged text and the files the import writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <unicode/translit.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/base/json.h"
#include "app/base/text.h"
#include "app/project/storage.h"
#include "desktop/novel_import.h"
#include "desktop/source_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ni = desktop::novel_import;
using app::Json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// ICU replaces a character the charset lacks with that charset's own substitute and still reports
// success, so the status check here does not catch a lossy conversion. Callers that compare round
// trips must pass text the charset can hold, or filter it through encodable first.
std::string encode(const char* charset, const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // Four output bytes per input byte leaves ample room: an ASCII byte becomes two bytes in
    // UTF-16, and a three-byte ideograph becomes at most four in GB18030. Too small a buffer would
    // give an overflow status, which fails the expectation below.
    std::string out(utf8.size() * 4 + 8, '\0');
    const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    // ucnv_convert returns the length written without a terminator, so this cuts off the zero
    // padding. Left in, the padding would reach the decoders as NUL bytes.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A .docx package written member by member.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    // ZIP_TRUNCATE discards whatever archive already stands at the path, so the package holds
    // exactly the members given.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    // libzip reads the buffers at close: `members` outlives it.
    for (const auto& [name, data] : members) {
        // The last argument, 0, leaves ownership of the buffer with the caller: libzip will not
        // free memory that belongs to the strings in `members`.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // libzip writes the archive to disk at close, so a failure to write shows up here and not at
    // the add calls.
    ASSERT_EQ(zip_close(z), 0);
}

// The local time stamp of a project folder name.
std::string stamp(std::time_t now) {
    // The result depends on the time zone of the machine: 1800000000 gives 20270115_080000 under
    // UTC and other digits elsewhere. Tests therefore build the expected folder name with this
    // function instead of spelling it out.
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

// Goes inside a root element's start tag. The bodies below use these prefixes freely, and a prefix
// without a declaration would be a namespace error in the parsed XML.
const char* W = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" "
                "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
                "xmlns:v=\"urn:schemas-microsoft-com:vml\"";

// The target is a parameter so that a test can move the main part: the default is a path relative
// to the package, while DocxRefusals passes one with a leading slash.
std::string rels(const std::string& target = "word/document.xml") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"" +
           target + "\"/></Relationships>";
}

// The body goes in as raw markup without escaping, so callers must supply well-formed XML and
// escape text themselves.
std::string document(const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + W +
           "><w:body>" + body + "</w:body></w:document>";
}

// The header part carries text of its own on purpose. Tests compare the whole text read, so a
// reader that strayed from the main part into the header would add 页眉文字 and fail.
void write_docx(const fs::path& path, const std::string& body) {
    write_zip(path, {{"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                     {"_rels/.rels", rels()},
                     {"word/document.xml", document(body)},
                     {"word/header1.xml", std::string("<w:hdr ") + W + "><w:p><w:r><w:t>页眉文字</w:t></w:r></w:p></w:hdr>"}});
}

TEST(NovelImport, DecodersTakeTheFirstThatAcceptsEveryByte) {
    // The last character, U+20000, lies beyond the Basic Multilingual Plane: it takes four bytes
    // in UTF-8 and GB18030 and a surrogate pair in UTF-16, so the longest forms are covered too.
    const std::string text = "第一章　雾港\n林舟推开门。𠀀";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // With the byte order named in the charset, ICU writes no byte-order mark. The marked cases
    // below add theirs by hand, and the plain bytes serve as unmarked text.
    const std::string le = encode("UTF-16LE", text), be = encode("UTF-16BE", text);
    // U+8000 puts a 0x80 byte into little-endian UTF-16, which neither UTF-8 nor GB18030 takes.
    const std::string bare = "耀" + text;
    // The expected result is the same string for each case, without U+FEFF at its start: a mark
    // selects the decoder and is not part of the text.
    const Case cases[] = {
        {"utf-8", text},
        {"utf-8 with bom", "\xEF\xBB\xBF" + text},
        {"gb18030", encode("GB18030", text)},
        {"utf-16le bom", "\xFF\xFE" + le},
        {"utf-16be bom", "\xFE\xFF" + be},
    };
    for (const auto& c : cases) {
        const auto decoded = ni::decode_text(c.bytes);
        // An assertion and not an expectation, because the next line dereferences the optional.
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_EQ(*decoded, text) << c.what;
    }
    // No mark here, so the UTF-16 reading has to be reached after the byte-oriented decoders have
    // declined.
    EXPECT_EQ(ni::decode_text(encode("UTF-16LE", bare)).value_or(""), bare);
    EXPECT_EQ(*ni::decode_text(encode("GBK", "林舟推开门")), "林舟推开门");
    // Odd length, not UTF-8, not GB18030: nothing accepts it.
    EXPECT_FALSE(ni::decode_text(std::string("\x80\x80\x80", 3)));
    // A lone surrogate is not UTF-16 either.
    EXPECT_FALSE(ni::decode_text(std::string("\xFF\xFE\x00\xD8\x41\x00", 6)));
}

// `utf8` in `charset`, characters it lacks written as "?" the way a
// converting tool substitutes them.
std::string encode_lossy(const char* charset, const std::string& utf8) {
    // Works on UTF-16 units with an explicit converter, since ucnv_convert offers no way to choose
    // the substitute. The unique_ptr closes the converter on every return.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charset, &status), ucnv_close);
    // One "?" byte per missing character keeps the output plausible as a converted file, and gives
    // encodable a fixed result by which to recognise a character the charset lacks.
    ucnv_setSubstChars(conv.get(), "?", 1, &status);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    std::string out(static_cast<std::size_t>(text.length()) * 4 + 8, '\0');
    const int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()), text.getBuffer(),
                                      text.length(), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Big5 is a charset for traditional characters and lacks many simplified ones. Converting the
// novel first keeps its Big5 form mostly real text and not rows of question marks.
std::string traditional(const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> hant(icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    // Transliterates in place and may change the length, so the UTF-8 is taken from the object
    // afterwards.
    hant->transliterate(text);
    std::string out;
    return text.toUTF8String(out);
}

// The first `n` characters of `utf8`.
std::string first_chars(const std::string& utf8, std::size_t n) {
    // Counting in code points keeps a cut from landing inside a UTF-8 sequence. A text shorter
    // than `n` comes back whole, because substr clamps the count.
    const std::u32string all = app::text::to_u32(utf8);
    return app::text::from_u32(all.substr(0, n));
}

TEST(NovelImport, TextsInOtherCjkEncodingsAreRefusedAndGbTextsNever) {
    TempDir dir;
    const std::string chapter = read_file(fs::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt");
    // Four copies give the longest length more material. If they still hold fewer than 100000
    // characters, first_chars hands back all of them.
    const std::string chapters = chapter + "\n\n" + chapter + "\n\n" + chapter + "\n\n" + chapter;
    struct Length {
        const char* what;
        std::size_t chars;
        // False just for the nine-character line, where a foreign text may still be taken for a GB
        // one. From 30 characters on a refusal is required.
        bool paragraph_or_more;
    };
    const Length lengths[] = {{"line", 9, false},    {"long line", 30, true}, {"paragraph", 120, true},
                              {"chapter", 1200, true}, {"chapters", 100000, true}};
    // The traditional form runs through the same checks, so a GB file in traditional characters
    // must read exactly too and not be refused as Big5.
    for (const std::string& novel : {chapters, traditional(chapters)}) {
        for (const auto& length : lengths) {
            const std::string text = first_chars(novel, length.chars);
            for (const char* charset : {"GB18030", "GBK"}) {
                // Plain encode, not the lossy one: the decoded text must equal the source, so a
                // substituted character would show as a mismatch.
                const std::string bytes = encode(charset, text);
                EXPECT_EQ(ni::decode_text(bytes).value_or("(refused)"), text) << charset << " " << length.what;
            }
            for (const char* charset : {"Big5", "Shift_JIS", "EUC-JP", "EUC-KR"}) {
                // These charsets lack part of the Chinese text, EUC-KR and the Japanese ones
                // especially. The "?" substitutes make the bytes what a converting tool would
                // leave.
                const std::string bytes = encode_lossy(charset, text);
                const auto decoded = ni::decode_text(bytes);
                if (decoded) {
                    // Even for the short line, where a wrong reading is tolerated, the text handed
                    // back must hold no NUL.
                    EXPECT_EQ(decoded->find('\0'), std::string::npos) << charset << " " << length.what;
                }
                if (length.paragraph_or_more) {
                    EXPECT_FALSE(decoded) << charset << " " << length.what << ": " << decoded.value_or("");
                }
            }
        }
    }
    // Native texts of the other encodings, and the refusal as the import says it.
    const std::string japanese =
        "第一章　霧の港\n朝の港は深い霧に包まれていた。林舟は古い宿の扉を押し開け、湿った空気を胸いっぱいに吸い込んだ。"
        "遠くで船の汽笛が低く鳴り、石畳の道には誰の姿も見えない。";
    const std::string korean =
        "제1장 안개 항구\n아침 항구는 짙은 안개에 싸여 있었다. 임주는 낡은 여관의 문을 밀고 나와 축축한 공기를 깊이 "
        "들이마셨다. 멀리서 배의 기적 소리가 낮게 울렸고, 돌길에는 아무도 보이지 않았다.";
    // Each text is paired with a charset made for its language, so the bytes are ordinary text of
    // that encoding and not a lossy conversion as above.
    const std::pair<const char*, std::string> natives[] = {
        {"Shift_JIS", japanese}, {"EUC-JP", japanese}, {"EUC-KR", korean}, {"Big5", traditional(chapter)}};
    for (const auto& [charset, text] : natives) {
        const fs::path path = dir / (std::string(charset) + ".txt");
        write_file(path, encode(charset, text));
        try {
            ni::read_novels({path});
            // ADD_FAILURE records the missing exception and lets the loop try the remaining
            // charsets, where FAIL would end the test at the first.
            ADD_FAILURE() << charset;
        } catch (const ni::ImportError& e) {
            // The message carries the file name alone, without its folder, which matters because
            // this text is shown as the import's error.
            EXPECT_EQ(std::string(e.what()), "无法识别文本编码：" + path.filename().string());
        }
    }
    // A GB18030 novel imports whole.
    write_file(dir / "雨夜.txt", encode("GB18030", chapters));
    // The import trims white space at both ends of a file's text, so the comparison is with the
    // stripped novel and not with the raw one.
    EXPECT_EQ(ni::read_novels({dir / "雨夜.txt"}).front().text, app::text::strip(chapters));
}

TEST(NovelImport, NoDecodingThatHoldsNulIsTaken) {
    // UTF-16 without a byte-order mark: GB18030 and UTF-8 would take these with a NUL after each ASCII byte.
    for (const std::string text : {"第一章 雾港来客\n林舟推开门。", "Chapter 1\nThe door opened.\n"}) {
        // The second text is plain ASCII: every other byte of its UTF-16LE form is NUL, so the
        // bytes are also valid UTF-8. Only the rule against NUL sends the decoder on to UTF-16.
        const auto decoded = ni::decode_text(encode("UTF-16LE", text));
        EXPECT_EQ(decoded.value_or("(refused)"), text);
    }
    // A NUL in the file itself: no decoder takes it.
    EXPECT_FALSE(ni::decode_text(std::string("第一章\0正文", 13)));
    // Six bytes of GB18030 plus two NULs make eight, an even count, so length alone does not rule
    // out UTF-16. Read that way in either byte order, the final unit is U+0000, and the text must
    // still be refused.
    EXPECT_FALSE(ni::decode_text(encode("GB18030", "第一章") + std::string("\0\0", 2)));
    // A UTF-8 text with a stray NUL is no UTF-16 text either, however its bytes pair up.
    for (std::string text : {std::string("第一章 雾港来客\n林舟推开门。") + '\0' + "他说。", std::string("雾港\0来客。", 16)}) {
        // An odd length would already exclude UTF-16 and hide what is tested. The first text has
        // 51 bytes and gets a space to make 52; the second has 16 and stays as it is.
        if (text.size() % 2) text += ' ';
        EXPECT_FALSE(ni::decode_text(text)) << text;
    }
}

// ---- prose that no one here wrote (tests/fixtures/cjk_prose) ----------------

std::string decode_with(const char* charset, const std::string& bytes) {
    UErrorCode status = U_ZERO_ERROR;
    // Three bytes of UTF-8 per input byte is enough: a single-byte half-width katakana needs
    // three, a two-byte ideograph three, and a four-byte GB18030 sequence at most four.
    std::string out(bytes.size() * 3 + 8, '\0');
    const int32_t n = ucnv_convert("UTF-8", charset, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Keeps the charset beside the decoded text, so that a piece cut from the text can be turned back
// into bytes of the file's own encoding.
struct Prose {
    std::string file;     // under tests/fixtures/cjk_prose
    const char* charset;  // the one iconv wrote it in
    std::string text;     // UTF-8
};

// A fixture read in its own encoding. ICU's conversion of it gives back
// iconv's very bytes, so pieces that ICU encodes are what iconv would write.
Prose prose(const std::string& file, const char* charset) {
    const std::string bytes = read_file(fs::path(VNT_FIXTURES_DIR) / "cjk_prose" / file);
    Prose p{file, charset, decode_with(charset, bytes)};
    // A failure here means that the fixture or ICU's table differs from what the later tests
    // assume. Their results for this file would then say little about the decoder under test.
    EXPECT_EQ(encode(charset, p.text), bytes) << file;
    return p;
}

// Up to `count` pieces of the text, spread over it, each from the start of a
// paragraph to the end of the line where it reaches `non_ascii` characters
// beyond ASCII; the text is read round again when one needs more than it has.
// A message catalogue has no empty lines: each of its lines, one message,
// starts a paragraph there.
std::vector<std::string> pieces(const std::string& utf8, std::size_t non_ascii, std::size_t count) {
    // Indexes below are code points, so a start or an end cannot split a character.
    const std::u32string text = app::text::to_u32(utf8);
    std::vector<std::size_t> starts;
    // A start needs a character above the space after an empty line, or the very beginning of the
    // text. U+3000 counts as such a character, so a paragraph indented with full-width spaces
    // starts at its indent.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] > U' ' && (i == 0 || (i >= 2 && text[i - 1] == U'\n' && text[i - 2] == U'\n'))) starts.push_back(i);
    // A single start means that no empty line was found. The second pass begins at 1 because the
    // start at 0 is normally the one already listed.
    if (starts.size() == 1)
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i] > U' ' && text[i - 1] == U'\n') starts.push_back(i);
    std::vector<std::string> out;
    // A text with fewer paragraphs than asked for yields fewer pieces. With no starts at all
    // `taken` is 0, the loop does not run, and nothing is divided by zero.
    const std::size_t taken = std::min(count, starts.size());
    for (std::size_t k = 0; k < taken; ++k) {
        std::u32string piece;
        std::size_t seen = 0;
        // Spaces the picks evenly: 10 starts and 4 pieces choose starts 0, 2, 5 and 7. As `taken`
        // is at most the number of starts, no start is chosen twice.
        std::size_t i = starts[k * starts.size() / taken];
        // Runs until enough characters are seen and the current one is a line end, which is itself
        // left out. With a target of 5, "第一章 雾港来客" goes on to its line end at 7. The text must
        // hold a newline and a character beyond ASCII, or the loop would not end.
        for (; seen < non_ascii || (text[i] != U'\n'); i = (i + 1) % text.size()) {
            // On wrapping round, an empty line separates the end of the text from its beginning. A
            // piece that starts at index 0 is still empty at that point and gets none.
            if (i == 0 && !piece.empty()) piece += U"\n\n";
            piece += text[i];
            seen += text[i] >= 0x80;
        }
        out.push_back(app::text::from_u32(piece));
    }
    return out;
}

// Removes line ends and spaces along with letters and digits. In UTF-16 those characters have a
// NUL byte that betrays the byte order, so what remains has to be ordered by its ideographs and
// punctuation.
std::string without_ascii(const std::string& utf8) {
    std::u32string out;
    for (char32_t c : app::text::to_u32(utf8))
        if (c >= 0x80) out += c;
    return app::text::from_u32(out);
}

// `utf8` with only the characters `charset` holds.
std::string encodable(const char* charset, const std::string& utf8) {
    std::u32string out;
    for (char32_t c : app::text::to_u32(utf8)) {
        // Tests one character at a time, so a "?" in the output can be tied to the character that
        // caused it.
        const std::string one = app::text::from_u32(std::u32string(1, c));
        // A genuine question mark also encodes as "?", hence the second condition; without it,
        // real ones would be dropped from the text.
        if (encode_lossy(charset, one) != "?" || c == U'?') out += c;
    }
    return app::text::from_u32(out);
}

// The Unicode forms a text is read from exactly: UTF-8 with and without a
// byte-order mark, UTF-16 with a mark in either order and without one.
void expect_unicode_forms_read_exactly(const std::string& text, const std::string& what) {
    // Six byte forms of one text with a single expected result. The three marked forms must come
    // back without the mark, and the two unmarked UTF-16 ones must have their byte order worked
    // out from content.
    const std::pair<const char*, std::string> forms[] = {
        {"UTF-8", text},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + text},
        {"UTF-16LE with mark", "\xFF\xFE" + encode("UTF-16LE", text)},
        {"UTF-16BE with mark", "\xFE\xFF" + encode("UTF-16BE", text)},
        {"UTF-16LE", encode("UTF-16LE", text)},
        {"UTF-16BE", encode("UTF-16BE", text)},
    };
    for (const auto& [form, bytes] : forms)
        EXPECT_EQ(ni::decode_text(bytes).value_or("(refused)"), text) << form << " " << what;
}

TEST(NovelImport, KoreanAndJapaneseProseInEucIsRefusedFromAParagraphOn) {
    TempDir dir;
    // Manual pages and message catalogues differ in shape: pieces takes paragraphs from texts with
    // empty lines and single messages from those without.
    const Prose texts[] = {prose("ko_xz_man.euc-kr.txt", "EUC-KR"), prose("ko_apt_messages.euc-kr.txt", "EUC-KR"),
                           prose("ko_gtk20_messages.euc-kr.txt", "EUC-KR"),
                           prose("ja_apt_conf_man.euc-jp.txt", "EUC-JP"),
                           prose("ja_apt_messages.euc-jp.txt", "EUC-JP")};
    // Lengths in characters beyond ASCII: a paragraph, a few, a page, a chapter, a book.
    const std::pair<std::size_t, std::size_t> lengths[] = {{20, 12}, {30, 12}, {100, 10}, {1000, 6}, {10000, 3},
                                                           {100000, 2}};
    for (const Prose& p : texts) {
        for (const auto& [length, count] : lengths) {
            for (const std::string& piece : pieces(p.text, length, count)) {
                const std::string what = p.file + " " + std::to_string(length) + ": " + first_chars(piece, 40);
                EXPECT_FALSE(ni::decode_text(encode(p.charset, piece))) << what;
                // The same piece must read exactly in the Unicode forms. This shows that the
                // refusal above comes from the encoding and not from Korean or Japanese content.
                expect_unicode_forms_read_exactly(piece, what);
            }
        }
        // The whole file as the import says it.
        const fs::path path = dir / p.file;
        // These are the fixture's own bytes again, as the round trip in prose has checked, now
        // passing through a file and read_novels.
        write_file(path, encode(p.charset, p.text));
        try {
            ni::read_novels({path});
            ADD_FAILURE() << p.file;
        } catch (const ni::ImportError& e) {
            EXPECT_EQ(std::string(e.what()), "无法识别文本编码：" + p.file);
        }
    }
}

TEST(NovelImport, RealChineseTextsInGbImportExactly) {
    // Country and keyboard layout names, one a line, give the detector little to go on.
    std::vector<Prose> texts = {prose("zh_man_man.gb18030.txt", "GB18030"),
                                prose("zh_apt_messages.gb18030.txt", "GB18030"),
                                prose("zh_tw_useradd_man.gb18030.txt", "GB18030"),
                                prose("zh_iso_3166_names.gb18030.txt", "GB18030"),
                                prose("zh_xkeyboard_config_messages.gb18030.txt", "GB18030")};
    // This fixture is stored as UTF-8, so it bypasses prose and is read directly; it gets its GB
    // bytes just below, like the others.
    texts.push_back({"adaptation_novel.txt", "UTF-8", read_file(fs::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt")});
    // From a short line, whose reading the order of the decoders decides, to a book.
    const std::pair<std::size_t, std::size_t> lengths[] = {{5, 8},     {9, 8},    {20, 12},  {30, 12},
                                                           {100, 10}, {1000, 6}, {10000, 3}, {100000, 2}};
    for (const Prose& p : texts) {
        // A fixture written in GB18030 can hold characters that GBK lacks. They are removed before
        // cutting pieces, so that the expected text is one GBK can carry unchanged.
        const std::string gbk_text = encodable("GBK", p.text);
        for (const auto& [length, count] : lengths) {
            for (const char* charset : {"GB18030", "GBK"}) {
                // The charset is compared through a string_view because comparing two char
                // pointers would compare addresses.
                for (const std::string& piece :
                     pieces(std::string_view(charset) == "GBK" ? gbk_text : p.text, length, count)) {
                    EXPECT_EQ(ni::decode_text(encode(charset, piece)).value_or("(refused)"), piece)
                        << charset << " " << p.file << " " << length << ": " << first_chars(piece, 40);
                }
            }
        }
    }
    // Chinese prose naming a Japanese work or person, with kana or the
    // middle dot and long-vowel mark of Japanese words.
    const std::string chapter = read_file(fs::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt");
    // Counted cuts of 60 and 20 characters, wherever they fall in a sentence. They surround the
    // Japanese words with differing amounts of Chinese, from a long context to hardly any.
    const std::string paragraph = first_chars(chapter, 60), opening = first_chars(chapter, 20);
    // Kana are evidence for a Japanese encoding, and these texts must not be refused on that
    // account: a few such words within Chinese prose have to leave the GB reading standing.
    const std::string mixed[] = {
        "林舟在书店翻到一本《千と千尋の神隠し》的画册。" + paragraph,
        opening + "山田さん推门进来，手里拿着一杯咖啡。",
        "她在「さくら」咖啡馆等了很久，窗外的雨一直没有停。",
        "老板说这是他从东京带回来的「ありがとう」牌点心，味道很甜。" + paragraph,
        "夜里的卡拉OK・东京ー号包间里，" + opening + "歌声不断。",
        paragraph + "松本・ケイ与田中さん都来了，他们说明天还要回大阪。" + paragraph,
    };
    for (const std::string& all : mixed) {
        // GBK has no katakana middle dot.
        for (const char* charset : {"GB18030", "GBK"}) {
            // The filtered text is both the input and the expected result, so a character dropped
            // for GBK does not count as a decoding error.
            const std::string text = encodable(charset, all);
            EXPECT_EQ(ni::decode_text(encode(charset, text)).value_or("(refused)"), text) << charset << " " << text;
        }
    }
}

TEST(NovelImport, UnicodeTextsWithoutAMarkReadInTheOrderTheirContentShows) {
    std::vector<std::string> novels = {read_file(fs::path(VNT_FIXTURES_DIR) / "adaptation_novel.txt")};
    // Only the decoded text of these fixtures is used; their GB18030 bytes play no part in this
    // test.
    for (const char* file : {"zh_man_man.gb18030.txt", "zh_tw_useradd_man.gb18030.txt"})
        novels.push_back(prose(file, "GB18030").text);
    const std::pair<std::size_t, std::size_t> lengths[] = {{9, 6}, {30, 10}, {100, 8}, {1000, 4}, {100000, 1}};
    for (const std::string& novel : novels) {
        for (const auto& [length, count] : lengths) {
            for (const std::string& piece : pieces(novel, length, count)) {
                // With line ends and spaces, and without any ASCII at all.
                for (const std::string& text : {piece, without_ascii(piece)}) {
                    // Both orders are tried on the same text, so a decoder that simply preferred
                    // one of them would fail half the cases.
                    for (const char* order : {"UTF-16BE", "UTF-16LE"}) {
                        EXPECT_EQ(ni::decode_text(encode(order, text)).value_or("(refused)"), text)
                            << order << " " << length << ": " << first_chars(text, 40);
                    }
                }
            }
        }
    }
    // A heading with a space and a line end, and a text of one ideograph whose
    // code unit ends in a NUL byte (U+4E00, read the other way round an ASCII "N").
    for (const std::string text : {"第一章 雾港来客\n林舟推开门。", "一一一一一，一一一一。"}) {
        for (const char* order : {"UTF-16BE", "UTF-16LE"})
            EXPECT_EQ(ni::decode_text(encode(order, text)).value_or("(refused)"), text) << order << " " << text;
    }
}

TEST(NovelImport, NaturalOrderComparesDigitRunsOfAnyScriptByValue) {
    // Builds keys from the names and compares the keys, the same two steps a sort would use;
    // natural_less further down is checked separately.
    auto less = [](const std::string& a, const std::string& b) {
        return ni::natural_key_less(ni::natural_key(a), ni::natural_key(b));
    };
    EXPECT_TRUE(less("第2章.txt", "第10章.txt"));
    EXPECT_TRUE(less("第２章.txt", "第10章.txt"));     // full-width digit
    EXPECT_TRUE(less("ch٣.txt", "ch12.txt"));          // Arabic-Indic digit
    // Together with the next line this says that neither name sorts before the other: leading
    // zeros do not count, and 007 and 7 have equal keys.
    EXPECT_FALSE(less("007.txt", "7.txt"));
    EXPECT_FALSE(less("7.txt", "007.txt"));
    // With plain byte comparison "B.txt" would sort before "a.txt"; this pair and the next require
    // letter case to be ignored.
    EXPECT_TRUE(less("A.txt", "b.txt"));
    EXPECT_FALSE(less("B.txt", "a.txt"));
    EXPECT_TRUE(less("a", "a1"));                      // a prefix key sorts first
    // These numbers have more digits than the 20 of the largest 64-bit integer. Converting the
    // runs to an integer would overflow, yet the last digit must still decide.
    EXPECT_TRUE(less("99999999999999999999998.txt", "99999999999999999999999.txt"));
    // The folder is dropped, letters are lowered and the name splits where digits begin or end:
    // "vol", "3", "-第", "12", "章.txt". The extension stays in the key.
    const ni::NaturalKey key = ni::natural_key("/x/Vol3-第12章.TXT");
    // Asserted because the lines below index the key up to 4.
    ASSERT_EQ(key.size(), 5u);
    EXPECT_EQ(key[0].text, "vol");
    EXPECT_EQ(key[1].text, "3");
    EXPECT_EQ(key[4].text, "章.txt");
    // The general file-list ordering must agree with the import's on full-width digits, or the
    // same files could appear in two different orders.
    EXPECT_TRUE(desktop::natural_less("第２章.md", "第10章.md"));
}

TEST(NovelImport, DocxBodyParagraphsOnly) {
    TempDir dir;
    const fs::path path = dir / "长篇.docx";
    // The second and third paragraphs, one of spaces and one without runs, leave no line behind,
    // nor does the table. The first keeps its leading full-width space and the space before the
    // run boundary.
    write_docx(path,
               "<w:p><w:r><w:t xml:space=\"preserve\">　第一段 </w:t></w:r><w:r><w:t>续</w:t><w:tab/><w:t>制表</w:t></w:r></w:p>"
               "<w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>"
               "<w:p/>"
               "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>表格文字</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
               "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>链接</w:t></w:r></w:hyperlink><w:r><w:t>之后</w:t>"
               "<w:br/><w:t>换行</w:t><w:br w:type=\"page\"/><w:t>分页</w:t><w:cr/><w:noBreakHyphen/><w:ptab/>"
               "<w:br w:type=\"column\"/></w:r><w:ins><w:r><w:t>修订</w:t></w:r></w:ins></w:p>"
               "<w:sectPr><w:headerReference r:id=\"rId7\"/></w:sectPr>");
    // In the last paragraph a plain break and w:cr give "\n", while page and column breaks give
    // nothing. The no-break hyphen becomes "-" and w:ptab a tab, and the inserted run follows
    // directly: "分页\n-\t修订".
    EXPECT_EQ(ni::read_docx_text(path), "　第一段 续\t制表\n链接之后\n换行分页\n-\t修订");
}

TEST(NovelImport, DocxTextInsideWrappersReadsAsWithChangesAccepted) {
    TempDir dir;
    // Wrapping is by plain concatenation, so the two helpers nest freely; text passed to them must
    // need no XML escaping.
    auto p = [](const std::string& inner) { return "<w:p>" + inner + "</w:p>"; };
    auto r = [](const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; };
    // Holds the same boxed text twice, as a drawing and as the older VML fallback. Reading either
    // branch would put the box's words into the paragraph around it.
    const std::string text_box =
        "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>" + p(r("框内")) +
        "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent>" +
        p(r("框内")) + "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
    struct Case {
        const char* what;
        std::string body;
        std::string text;
    };
    // Deleted and moved-away runs vanish while inserted and moved-to ones stay, so the moved
    // sentence appears once, at its new place. A deleted paragraph mark joins "前半，" to the next
    // paragraph. Ruby gives its base 砚 without the reading yàn, and a field gives its result
    // without its instruction. For alternate content that requires w14 the fallback is read,
    // giving "旧式".
    const Case cases[] = {
        {"tracked insertion", p(r("扑面而来，") + "<w:ins w:id=\"1\" w:author=\"编辑\">" + r("新插入的半句") + "</w:ins>" + r("——他")),
         "扑面而来，新插入的半句——他"},
        {"tracked deletion", p(r("留") + "<w:del w:id=\"2\"><w:r><w:delText>删</w:delText></w:r></w:del>" + r("下")), "留下"},
        {"inserted paragraph", p("<w:pPr><w:rPr><w:ins w:id=\"3\"/></w:rPr></w:pPr><w:ins w:id=\"4\">" + r("整段新插入。") + "</w:ins>"),
         "整段新插入。"},
        {"deleted paragraph", p("<w:pPr><w:rPr><w:del w:id=\"5\"/></w:rPr></w:pPr><w:del w:id=\"6\"><w:r><w:delText>整段删除。</w:delText></w:r></w:del>") +
             p(r("留下的段落。")),
         "留下的段落。"},
        {"deleted paragraph mark joins", p("<w:pPr><w:rPr><w:del w:id=\"7\"/></w:rPr></w:pPr>" + r("前半，")) + p(r("后半。")),
         "前半，后半。"},
        {"tracked move", p("<w:moveFrom w:id=\"8\">" + r("搬动的句子。") + "</w:moveFrom>" + r("其间。") + "<w:moveTo w:id=\"9\">" +
                           r("搬动的句子。") + "</w:moveTo>"),
         "其间。搬动的句子。"},
        {"inline content control", p(r("压得很低，“") + "<w:sdt><w:sdtPr><w:alias w:val=\"地名\"/></w:sdtPr><w:sdtContent>" +
                                     r("船在鹰嘴礁搁浅了") + "</w:sdtContent></w:sdt>" + r("”")),
         "压得很低，“船在鹰嘴礁搁浅了”"},
        {"block content control", "<w:sdt><w:sdtPr/><w:sdtContent>" + p(r("第一章　雾港")) +
                                      "<w:tbl><w:tr><w:tc>" + p(r("表格")) + "</w:tc></w:tr></w:tbl></w:sdtContent></w:sdt>" + p(r("正文")),
         "第一章　雾港\n正文"},
        {"smart tag", p("<w:smartTag w:uri=\"urn:schemas-microsoft-com:office:smarttags\" w:element=\"PersonName\">" + r("林舟") +
                        "</w:smartTag>" + r("推开客栈")),
         "林舟推开客栈"},
        {"simple field", p(r("船在") + "<w:fldSimple w:instr=\" MERGEFIELD 地名 \">" + r("鹰嘴礁") + "</w:fldSimple>" + r("搁浅了")),
         "船在鹰嘴礁搁浅了"},
        {"complex field", p("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> REF 地名 </w:instrText></w:r>"
                            "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + r("鹰嘴礁") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"),
         "鹰嘴礁"},
        {"custom xml", "<w:customXml w:element=\"chapter\">" + p(r("块中段落")) + "</w:customXml>" +
                           p("<w:customXml w:element=\"name\">" + r("沈砚秋") + "</w:customXml>" + r("到了")),
         "块中段落\n沈砚秋到了"},
        {"direction", p("<w:dir w:val=\"rtl\">" + r("甲") + "</w:dir><w:bdo w:val=\"ltr\">" + r("乙") + "</w:bdo>"), "甲乙"},
        {"ruby", p(r("沈") + "<w:r><w:ruby><w:rubyPr/><w:rt>" + r("yàn") + "</w:rt><w:rubyBase>" + r("砚") +
                   "</w:rubyBase></w:ruby></w:r>" + r("秋")),
         "沈砚秋"},
        {"nested wrappers", p("<w:hyperlink r:id=\"rId9\"><w:ins w:id=\"10\"><w:smartTag w:element=\"place\">" + r("港口") +
                              "</w:smartTag></w:ins></w:hyperlink><w:ins w:id=\"11\"><w:del w:id=\"12\"><w:r><w:delText>废</w:delText></w:r></w:del></w:ins>"),
         "港口"},
        {"text box", p(r("雨下了一整夜。") + text_box + "<w:r><w:pict><v:textbox><w:txbxContent>" + p(r("旧框")) +
                       "</w:txbxContent></v:textbox></w:pict></w:r>"),
         "雨下了一整夜。"},
        {"alternate content", p("<mc:AlternateContent><mc:Choice Requires=\"w14\">" + r("新式") + "</mc:Choice><mc:Fallback>" +
                                r("旧式") + "</mc:Fallback></mc:AlternateContent>" + r("之后")),
         "旧式之后"},
    };
    for (const auto& c : cases) {
        // Each case gets a file of its own, named after it, so no document overwrites another.
        const fs::path path = dir / (std::string(c.what) + ".docx");
        write_docx(path, c.body);
        EXPECT_EQ(ni::read_docx_text(path), c.text) << c.what;
    }
}

// Paragraphs of a document as the import reads them.
std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `end` is set in the condition and used again in the step, which moves past the newline just
    // found.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

TEST(NovelImport, DocxFromRealWritersReadParagraphByParagraph) {
    // The expected lists are complete, so a leaked note, header, table cell or box text would show
    // as an extra or altered paragraph.
    const fs::path fixtures = fs::path(VNT_FIXTURES_DIR) / "novel_docx";
    // LibreOffice: tracked changes, ruby, a content control, a footnote, a
    // table, a text box, a header and a footer.
    EXPECT_EQ(paragraphs(ni::read_docx_text(fixtures / "libreoffice.docx")),
              (std::vector<std::string>{"第一章　雾港来客", "海风扑面而来，新插入的半句——他站在码头上。", "整段新插入的段落。",
                                        "沈砚秋走进客栈。", "他压得很低，“船在鹰嘴礁搁浅了”", "林舟推开客栈的门。",
                                        "雨下了一整夜。", "　　最后一段，缩进保留。"}));
    // pandoc: its table of contents is a block-level content control around a field.
    EXPECT_EQ(paragraphs(ni::read_docx_text(fixtures / "pandoc.docx")),
              (std::vector<std::string>{"目录", "第二章　客栈", "林舟推开客栈的门，新插入的半句屋里很暗。",
                                        "掌柜抬起头，看了他一眼。"}));
}

int recorded_xml_errors = 0;
// Has the variadic signature libxml2 requires of a generic error handler. It just counts, so a
// single report during a parse can be noticed.
void record_xml_error(void*, const char*, ...) { ++recorded_xml_errors; }

TEST(NovelImport, DamagedDocxEncodingGivesTheReadersErrorAndNothingOnStandardError) {
    TempDir dir;
    // 0x82 0xA0 is a valid Shift_JIS character, while the 0xFF bytes after it are not. The
    // declaration is accepted and the damage comes up in the middle of the parse.
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><w:document ") + W +
                            "><w:body><w:p><w:r><w:t>\x82\xa0\xff\xfe\xff</w:t></w:r></w:p></w:body></w:document>";
    write_zip(dir / "坏编码.docx", {{"_rels/.rels", rels()}, {"word/document.xml", xml}});
    // Turns the outcome into a string, so the same call can run on another thread and its result
    // be compared after standard error is back.
    auto read = [&] {
        try {
            ni::read_docx_text(dir / "坏编码.docx");
        } catch (const ni::ImportError& e) {
            return std::string(e.what());
        }
        return std::string("(read)");
    };
    const fs::path captured = dir / "stderr.txt";
    // Flushes text buffered earlier, which would otherwise land in the capture file and be blamed
    // on the reader.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, the one way back after descriptor 2
    // is replaced. Both descriptors are asserted before the switch, so a failed open leaves
    // standard error alone.
    const int saved = ::dup(2);
    const int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(sink, 0);
    ::dup2(sink, 2);
    const std::string here = read();
    std::string on_worker;  // the import may run off the GUI thread
    // libxml2 keeps its error handlers per thread, so silence on this thread proves nothing about
    // a new one. The join makes `on_worker` complete before it is read.
    std::thread([&] { on_worker = read(); }).join();
    // Pushes pending output into the capture file while descriptor 2 still points there; after the
    // switch it would escape the check.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(sink);
    EXPECT_EQ(here, "无法读取 Word 文档：坏编码.docx（文档结构已损坏）");
    EXPECT_EQ(on_worker, here);
    EXPECT_EQ(read_file(captured), "");

    // The thread's own handler is back after the reader's parse, and heard nothing of it.
    int context = 0;
    // Installs a handler with a recognisable context, standing for one that other code in the
    // program may have set before calling the reader.
    xmlSetGenericErrorFunc(&context, &record_xml_error);
    EXPECT_EQ(read(), here);
    EXPECT_EQ(xmlGenericError, &record_xml_error);
    EXPECT_EQ(xmlGenericErrorContext, &context);
    EXPECT_EQ(recorded_xml_errors, 0);
    // Passing null restores libxml2's default handler. Without this the thread would keep a
    // pointer to the local `context` after the test has returned.
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

TEST(NovelImport, DocxRefusals) {
    TempDir dir;
    write_file(dir / "假.docx", "this is not a zip archive");
    try {
        ni::read_docx_text(dir / "假.docx");
        FAIL();
    } catch (const ni::ImportError& e) {
        EXPECT_EQ(std::string(e.what()), "无法读取 Word 文档：假.docx（不是有效的 .docx 文件）");
    }
    // The archive itself is valid and its relationships name word/document.xml, but no such member
    // exists.
    write_zip(dir / "空.docx", {{"_rels/.rels", rels()}});
    EXPECT_THROW(ni::read_docx_text(dir / "空.docx"), ni::ImportError);
    // Here the part exists but ends inside its start tag, so the failure comes from the XML parser
    // and not from the archive.
    write_zip(dir / "坏.docx", {{"_rels/.rels", rels()}, {"word/document.xml", "<w:document"}});
    EXPECT_THROW(ni::read_docx_text(dir / "坏.docx"), ni::ImportError);

    // An external entity is neither fetched nor expanded.
    write_file(dir / "secret.txt", "机密内容");
    // Two entities are declared, one pointing to a file on disk and one defined inline. Both
    // disappear from the text and the rest is still read, giving "前后" and not an error.
    const std::string xxe = std::string("<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY x SYSTEM \"file://") +
                            (dir / "secret.txt").string() + "\"><!ENTITY y \"内部实体\">]><w:document " + W +
                            "><w:body><w:p><w:r><w:t>前&x;&y;后</w:t></w:r></w:p></w:body></w:document>";
    write_zip(dir / "实体.docx", {{"_rels/.rels", rels()}, {"word/document.xml", xxe}});
    const std::string text = ni::read_docx_text(dir / "实体.docx");
    EXPECT_EQ(text.find("机密"), std::string::npos);
    EXPECT_EQ(text.find("内部实体"), std::string::npos);
    EXPECT_EQ(text, "前后");

    // A part that inflates past the limit is refused while reading, whatever its size.
    const std::string big = document("<w:p><w:r><w:t>" + std::string(3u * 1024 * 1024, 'a') + "</w:t></w:r></w:p>");
    write_zip(dir / "炸弹.docx", {{"_rels/.rels", rels()}, {"word/document.xml", big}});
    EXPECT_LT(fs::file_size(dir / "炸弹.docx"), 64u * 1024u);
    // Under the default limit the same file reads completely, which shows that the refusal below
    // comes from the limit passed and from nothing else in the document.
    EXPECT_EQ(ni::read_docx_text(dir / "炸弹.docx").size(), 3u * 1024 * 1024);
    try {
        ni::read_docx_text(dir / "炸弹.docx", 2u * 1024 * 1024);
        FAIL();
    } catch (const ni::ImportError& e) {
        EXPECT_EQ(std::string(e.what()), "Word 文档过大，已拒绝导入：炸弹.docx（正文解压后超过 2 MB）");
    }
    // The main part named by the package relationships is the one read.
    write_zip(dir / "别处.docx", {{"_rels/.rels", rels("/word/main.xml")},
                                  {"word/main.xml", document("<w:p><w:r><w:t>正文</w:t></w:r></w:p>")}});
    EXPECT_EQ(ni::read_docx_text(dir / "别处.docx"), "正文");
}

TEST(NovelImport, ImportWritesTheProjectFolder) {
    TempDir dir;
    const fs::path in = dir / "in";
    // The three usable files differ in encoding, line ends and extension case. The other two must
    // drop out for different reasons: an unsupported type, and a text of nothing but white space.
    write_file(in / "第10章.txt", encode("GB18030", "第十章正文\r\n结尾　"));
    write_file(in / "第2章.TXT", "\xEF\xBB\xBF　　第二章\n\n　　缩进段落\n");
    write_file(in / "第1章.md", "# 第一章");
    write_file(in / "说明.pdf", "%PDF");
    write_file(in / "空白.txt", " \n　\t");
    ::chmod((in / "第1章.md").c_str(), 0640);
    // The first entry is the access time and the second the modification time. The 123 nanoseconds
    // reveal a copy that keeps whole seconds only.
    const timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123}};
    ::utimensat(AT_FDCWD, (in / "第1章.md").c_str(), times, 0);

    // Values chosen to need correction: the minimum exceeds the maximum, the episode count is too
    // high, and the aspect ratio carries a label before the figures.
    Json state = {{"episode_seconds_min", 100}, {"episode_seconds_max", 70}, {"episode_count", 500},
                  {"generation_mode", "full"}, {"video_aspect_ratio", "横屏 16:9"}};
    const std::time_t now = 1'800'000'000;
    // The files are given out of order and 第10章.txt twice. The repeat must not be merged a second
    // time, so six paths yield three sources.
    const auto result = ni::import_novels(
        {in / "第10章.txt", in / "说明.pdf", in / "第2章.TXT", in / "第1章.md", in / "第10章.txt", in / "空白.txt"},
        state, dir / "projects", now);
    // The title comes from the first file in natural order, not the first one passed in, followed
    // by the number of files merged.
    EXPECT_EQ(result.folder, dir / "projects" / ("第1章_等3份_" + stamp(now)));
    EXPECT_EQ(result.files, 3u);

    const std::string source = read_file(result.folder / "source.txt");
    // Each text is trimmed at its ends only: the indent before 第二章 goes, while the one before 缩进段落
    // stays. The byte-order mark is gone, and the "\r\n" inside the last text is kept as it was.
    const std::string expected = "===== 来源：第1章.md =====\n\n# 第一章\n\n"
                                 "===== 来源：第2章.TXT =====\n\n第二章\n\n　　缩进段落\n\n"
                                 "===== 来源：第10章.txt =====\n\n第十章正文\r\n结尾";
    EXPECT_EQ(source, expected);
    // Counted in characters, not bytes, and over the whole merged text, so the source headings are
    // included.
    EXPECT_EQ(result.characters, app::text::length(expected));
    EXPECT_EQ(ni::success_message(result),
              "已合并 3 个文件\n正文字符数：" + std::to_string(app::text::length(expected)) +
                  "\n\n下一步请选择 Kimi、GPT 或 DeepSeek 整理小说。");

    const std::string cfg_text = read_file(result.folder / "config.json");
    EXPECT_NE(cfg_text.back(), '\n');
    EXPECT_NE(cfg_text.find("\"title\": \"第1章_等3份\""), std::string::npos);
    const Json cfg = app::json::parse(cfg_text);
    std::vector<std::string> keys;
    // The vector keeps the order in which the file lists its keys, so the comparison fixes that
    // order as well as the set of keys.
    for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "source_files", "merge_order", "adaptation_strength",
                                              "generation_mode", "visual_style", "video_resolution",
                                              "video_aspect_ratio", "video_concurrency", "episode_count",
                                              "episode_seconds_min", "episode_seconds_max", "episode_seconds"}));
    EXPECT_EQ(cfg["source_files"], Json::array({"第1章.md", "第2章.TXT", "第10章.txt"}));
    EXPECT_EQ(cfg["merge_order"], cfg["source_files"]);
    EXPECT_EQ(cfg["generation_mode"], "full");
    EXPECT_EQ(cfg["video_aspect_ratio"], "16:9");
    // The requested 500 is brought down to 200.
    EXPECT_EQ(cfg["episode_count"], 200);
    // The reversed bounds of 100 and 70 are swapped, and episode_seconds is their midpoint: (70 +
    // 100) / 2 = 85.
    EXPECT_EQ(cfg["episode_seconds_min"], 70);
    EXPECT_EQ(cfg["episode_seconds_max"], 100);
    EXPECT_EQ(cfg["episode_seconds"], 85);
    EXPECT_EQ(read_file(result.folder / "status.json"),
              "{\n  \"state\": \"ready\",\n  \"stage\": \"小说导入\",\n  \"progress\": 0,\n  \"message\": "
              "\"小说已导入，等待配置剧本模型\"\n}");

    std::vector<std::string> originals;
    for (const auto& e : fs::directory_iterator(result.folder / "originals")) originals.push_back(e.path().filename());
    // A directory iterator returns entries in no particular order. This sort is by bytes, not
    // natural order, so 第10章 comes before 第1章: "0" is a smaller byte than the first one of 章.
    std::sort(originals.begin(), originals.end());
    EXPECT_EQ(originals, (std::vector<std::string>{"第10章.txt", "第1章.md", "第2章.TXT"}));
    struct stat st {};
    ASSERT_EQ(::stat((result.folder / "originals" / "第1章.md").c_str(), &st), 0);
    // The copy keeps the mode and modification time of the user's file, not those of a newly
    // created one.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123);
    // The copy is byte for byte: still GB18030, although source.txt holds the same chapter as
    // UTF-8.
    EXPECT_EQ(read_file(result.folder / "originals" / "第10章.txt"), read_file(in / "第10章.txt"));

    // The same name within the same second: refused, the first project untouched.
    try {
        // The same three files at the same `now` lead to the same title and stamp, and therefore
        // to the folder that already exists.
        ni::import_novels({in / "第1章.md", in / "第2章.TXT", in / "第10章.txt"}, state, dir / "projects", now);
        FAIL();
    } catch (const ni::ImportError& e) {
        EXPECT_TRUE(app::text::starts_with(e.what(), "项目文件夹已存在：")) << e.what();
    }
    EXPECT_EQ(read_file(result.folder / "source.txt"), expected);
}

TEST(NovelImport, DefaultsSingleFileAndRefusals) {
    TempDir dir;
    write_file(dir / "样本小说.txt", "\xEF\xBB\xBF雾港的清晨。");
    // An empty state object makes each setting below fall back to its default.
    const auto one = ni::import_novels({dir / "样本小说.txt"}, Json::object(), dir / "p", 1'800'000'000);
    EXPECT_TRUE(app::text::starts_with(one.folder.filename().string(), "样本小说_"));
    // A single file gets its source heading too, so source.txt has one format whatever the number
    // of files.
    EXPECT_EQ(read_file(one.folder / "source.txt"), "===== 来源：样本小说.txt =====\n\n雾港的清晨。");
    const Json cfg = app::storage::read_json(one.folder / "config.json");
    EXPECT_EQ(cfg["title"], "样本小说");
    EXPECT_EQ(cfg["adaptation_strength"], 50);
    EXPECT_EQ(cfg["generation_mode"], "sample");
    EXPECT_EQ(cfg["visual_style"], "真人影视级实拍");
    EXPECT_EQ(cfg["video_resolution"], "720p");
    EXPECT_EQ(cfg["video_aspect_ratio"], "9:16");
    EXPECT_EQ(cfg["video_concurrency"], 2);
    EXPECT_EQ(cfg["episode_count"], 48);
    EXPECT_EQ(cfg["episode_seconds_min"], 60);
    EXPECT_EQ(cfg["episode_seconds_max"], 90);
    // The midpoint of the default bounds: (60 + 90) / 2.
    EXPECT_EQ(cfg["episode_seconds"], 75);

    write_file(dir / "乱码.txt", std::string("\x80\x80\x80", 3));
    // These bytes are U+3000, the full-width space, and a line end. The file decodes properly but
    // counts as having no text.
    write_file(dir / "空白.md", "\xE3\x80\x80\n");
    write_file(dir / "a.pdf", "x");
    struct Case {
        std::vector<fs::path> paths;
        std::string message;
    };
    // The first case pairs an unreadable file with a good one: the import fails as a whole and
    // names the bad file, instead of merging the rest without it.
    const Case cases[] = {
        {{dir / "乱码.txt", dir / "样本小说.txt"}, "无法识别文本编码：乱码.txt"},
        {{}, "所选文件中没有可用正文"},
        {{dir / "a.pdf"}, "所选文件中没有可用正文"},
        {{dir / "空白.md", dir / "a.pdf"}, "所选文件中没有可用正文"},
    };
    for (const auto& c : cases) {
        try {
            ni::import_novels(c.paths, Json::object(), dir / "refused", 1'800'000'000);
            ADD_FAILURE() << c.message;
        } catch (const ni::ImportError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Not even the parent folder may appear, so reading and checking the files has to be
        // finished before anything is created.
        EXPECT_FALSE(fs::exists(dir / "refused"));
    }
    // A refused .docx leaves no folder either.
    write_file(dir / "坏.docx", "PK");
    EXPECT_THROW(ni::import_novels({dir / "坏.docx"}, Json::object(), dir / "refused", 1'800'000'000),
                 ni::ImportError);
    EXPECT_FALSE(fs::exists(dir / "refused"));
}

TEST(NovelImport, FailureAfterTheFolderExistsNamesIt) {
    TempDir dir;
    write_file(dir / "章.txt", "正文");
    const fs::path projects = dir / "p";
    // A folder that cannot take the copy: originals is made read-only by a
    // directory in the way of the source file name.
    const std::time_t now = 1'800'000'000;
    // Worked out beforehand from the title of the single file and the fixed time. It must match
    // the name the import builds, or the obstacle would sit in a folder the import never touches.
    const fs::path folder = projects / ("章_" + stamp(now));
    fs::create_directories(folder / "source.txt");  // source.txt cannot be written over a folder
    try {
        ni::import_novels({dir / "章.txt"}, Json::object(), projects, now);
        FAIL();
    } catch (const ni::ImportError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(app::text::starts_with(text, "无法写入项目文件：")) << text;
        // The user is told where the unfinished folder lies, since it stays on disk after the
        // failure.
        EXPECT_NE(text.find("未完成的项目文件夹已留在：" + folder.string()), std::string::npos) << text;
    }
    // The failure at source.txt stops the import before config.json is written, so the leftover
    // folder has no configuration.
    EXPECT_FALSE(fs::exists(folder / "config.json"));
}

}  // namespace
