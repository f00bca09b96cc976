#include "desktop/novel_import.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/globals.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/utf16.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "app/base/fields.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/models.h"
#include "app/project/storage.h"
#include "app/project/visual_style.h"
#include "app/story/adaptation.h"
#include "desktop/constants.h"
#include "desktop/setting_rules.h"

namespace desktop::novel_import {

namespace fs = std::filesystem;
using app::Json;
using app::fields::_get;

namespace {

std::string file_name(const fs::path& p) { return p.filename().string(); }

std::string lower_suffix(const fs::path& p) { return app::text::ascii_lower(p.extension().string()); }

std::string errno_text(int code) { return app::system_error_text(code); }

// ---- text decoding --------------------------------------------------------

// UTF-16 code units to strict UTF-8; nothing for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(const std::u16string& units) {
    std::string out(units.size() * 3 + 1, '\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, units.data(),
                static_cast<std::int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Conversion with ICU that stops at the first invalid sequence; `whole` also
// refuses a sequence cut off at the end (a sample may end inside one).
std::optional<std::u16string> icu_units(const char* charset, std::string_view bytes, bool whole) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charset, &status), ucnv_close);
    if (U_FAILURE(status)) return std::nullopt;
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // None of the charsets read here yields more code units than input bytes.
    std::u16string units(bytes.size() + 1, u'\0');
    UChar* target = reinterpret_cast<UChar*>(units.data());
    UChar* const target_start = target;
    const char* source = bytes.data();
    ucnv_toUnicode(conv.get(), &target, target_start + units.size(), &source, bytes.data() + bytes.size(), nullptr,
                   whole, &status);
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(target - target_start));
    return units;
}

// A decoding that holds U+0000 is not the file's: no novel holds NUL, while
// UTF-16 read as a byte encoding puts one after every ASCII character.
std::optional<std::u16string> text_units(const char* charset, std::string_view bytes, bool whole) {
    auto units = icu_units(charset, bytes, whole);
    if (units && units->find(u'\0') != std::u16string::npos) return std::nullopt;
    return units;
}

std::optional<std::string> icu_decode(const char* charset, std::string_view bytes) {
    const auto units = text_units(charset, bytes, true);
    if (!units) return std::nullopt;
    return utf16_to_utf8(*units);
}

// ---- telling a foreign encoding ---------------------------------------------

// GB18030, and UTF-16 without a byte-order mark, take almost any bytes, so a
// Big5, Shift_JIS, EUC-JP or EUC-KR text passes them as nonsense.
constexpr const char* OTHER_CJK[] = {"Big5", "Shift_JIS", "EUC-JP", "EUC-KR"};
// Enough of a file to judge it by.
constexpr std::size_t SAMPLE_BYTES = 64 * 1024;
// Confidences (0-100): the detector's naming counts from SURE on, a reading as
// Chinese from READS_AS_CHINESE on, each only with the accepted encoding at
// least FAR below. Real GB texts of a line or more score 95-100 for GB18030 on
// both counts, while any other encoding reaches at most about 80 by the
// detector and 50 by reading; texts of a few words give every encoding 10, so
// for them the order of the decoders stands.
constexpr int SURE = 50;
constexpr int READS_AS_CHINESE = 60;
constexpr int FAR = 30;

// Confidence of the charset detector for each encoding it names.
std::map<std::string, int> detector_confidences(std::string_view bytes) {
    std::map<std::string, int> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> detector(ucsdet_open(&status), ucsdet_close);
    if (U_FAILURE(status)) return out;
    ucsdet_setText(detector.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    std::int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || !matches) return out;
    for (std::int32_t i = 0; i < count; ++i) {
        UErrorCode s = U_ZERO_ERROR;
        const char* name = ucsdet_getName(matches[i], &s);
        const std::int32_t confidence = ucsdet_getConfidence(matches[i], &s);
        if (U_SUCCESS(s) && name) out.emplace(name, confidence);  // the first, best match of a name
    }
    return out;
}

int confidence_of(const std::map<std::string, int>& confidences, const char* charset) {
    const auto it = confidences.find(charset);
    return it == confidences.end() ? 0 : it->second;
}

// How much a decoded text reads as Chinese: its ideographs alone, in GB18030,
// scored by the detector's GB18030 statistics. Punctuation is left out because
// Big5, EUC-JP and EUC-KR share its bytes with GB18030: a wrong reading keeps
// it and would score on it.
int chinese_score(const std::u16string& text) {
    std::u16string ideographs;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) ideographs.append(text, start, i - start);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> gb(ucnv_open("GB18030", &status), ucnv_close);
    if (U_FAILURE(status)) return 0;
    std::string bytes(ideographs.size() * 4 + 4, '\0');
    const std::int32_t n = ucnv_fromUChars(gb.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                           reinterpret_cast<const UChar*>(ideographs.data()),
                                           static_cast<std::int32_t>(ideographs.size()), &status);
    if (U_FAILURE(status)) return 0;
    bytes.resize(static_cast<std::size_t>(n));
    return confidence_of(detector_confidences(bytes), "GB18030");
}

// The letters of a decoding by script, as far as telling Korean and Japanese
// from Chinese needs them.
struct Scripts {
    std::size_t non_ascii = 0;
    std::size_t hangul = 0;     // Hangul syllables
    std::size_t han = 0;        // ideographs
    std::size_t kana = 0;       // hiragana and katakana letters; the middle dot and the long-vowel mark
                                // are punctuation Chinese texts use too
    std::size_t okurigana = 0;  // hiragana right after an ideograph: inflections and particles
};

Scripts scripts_of(const std::u16string& text) {
    Scripts s;
    bool after_han = false;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        const bool han = u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC);
        const bool hiragana = c >= 0x3041 && c <= 0x3096;
        if (c >= 0x80) ++s.non_ascii;
        if (c >= 0xAC00 && c <= 0xD7A3) ++s.hangul;
        if (han) ++s.han;
        if (hiragana || (c >= 0x30A1 && c <= 0x30FA)) ++s.kana;
        if (after_han && hiragana) ++s.okurigana;
        after_han = han;
    }
    return s;
}

// From a paragraph on (this many characters beyond ASCII) a decoding's script
// tells Korean and Japanese; below it, the order of the decoders stands.
constexpr std::size_t PARAGRAPH = 20;
// The detector's EUC-KR confidence for real Korean text of a paragraph or
// more; Chinese texts reach it now and then, but not together with a reading
// that is almost all Hangul.
constexpr int SURE_KOREAN = 85;

// Korean in EUC-KR: the EUC-KR reading is Hangul nearly throughout, and the
// detector rates EUC-KR far above the accepted encoding, or is sure of it and
// rates it at least as high. GB18030 reads its Hangul as common Chinese
// characters.
bool korean(const Scripts& s, int named, int accepted_confidence) {
    const std::size_t letters = s.hangul + s.han + s.kana;
    return s.non_ascii >= PARAGRAPH && letters > 0 && s.hangul * 10 >= letters * 9 &&
           (accepted_confidence + FAR <= named || (named >= SURE_KOREAN && named >= accepted_confidence));
}

// Whether an EUC-KR reading is of one script nearly throughout: Hangul, or
// ideographs (a Chinese text written in EUC-KR). EUC-KR's Hangul rows are
// GB2312's rows of the characters read "a" to "san", so GB18030 text read as
// EUC-KR mixes Hangul with ideographs; for a short list of names sorted by
// their sound the detector may still favour EUC-KR, or the few ideographs of
// the reading score as Chinese. Only a reading of one script counts.
bool one_script(const Scripts& s) {
    const std::size_t letters = s.hangul + s.han + s.kana;
    return letters > 0 && (s.hangul * 10 >= letters * 9 || s.han * 10 >= letters * 9);
}

// Japanese in EUC-JP: kana beside the kanji, a good share of the letters, and
// hiragana following kanji as Japanese inflects them (or kana make up much
// of the text), with the detector rating EUC-JP at least as high as the
// accepted encoding. GB18030 shares the kana rows, so its misreading keeps
// them; a Chinese text quoting a Japanese name or title has a few kana in
// one place, not this.
bool japanese(const Scripts& s, int named, int accepted_confidence) {
    const std::size_t letters = s.han + s.kana;
    if (s.non_ascii < PARAGRAPH || letters == 0 || named < accepted_confidence) return false;
    return s.kana * 5 >= letters * 2 || (s.kana * 5 >= letters && s.okurigana >= 3);
}

// Whether bytes that `accepted` took are in fact a text in one of OTHER_CJK:
// the detector names that encoding far above the accepted one, that
// encoding's reading of them is Chinese far more than the accepted reading,
// or it is Korean or Japanese by its script; for EUC-KR each of these only
// with a reading of one script.
bool foreign_cjk(std::string_view bytes, const char* accepted) {
    const std::string_view sample = bytes.substr(0, SAMPLE_BYTES);
    const auto confidences = detector_confidences(sample);
    const int accepted_confidence = confidence_of(confidences, accepted);
    const auto accepted_units = text_units(accepted, sample, false);
    const int accepted_score = accepted_units ? chinese_score(*accepted_units) : 0;
    for (const char* charset : OTHER_CJK) {
        const std::string_view name = charset;
        const int named = confidence_of(confidences, charset);
        const auto units = text_units(charset, sample, false);
        const Scripts scripts = units ? scripts_of(*units) : Scripts{};
        if (name == "EUC-KR" && (!units || !one_script(scripts))) continue;
        if (named >= SURE && accepted_confidence + FAR <= named) return true;
        if (!units) continue;
        if (name == "EUC-KR" && korean(scripts, named, accepted_confidence)) return true;
        if (name == "EUC-JP" && japanese(scripts, named, accepted_confidence)) return true;
        const int score = chinese_score(*units);
        if (score >= READS_AS_CHINESE && accepted_score + FAR <= score) return true;
    }
    return false;
}

// ---- UTF-16 without a byte-order mark ---------------------------------------

// Characters a Chinese or Japanese text is made of: ideographs, CJK
// punctuation, kana, full-width forms and the dashes, quotation marks,
// bullet, ellipsis and middle dot it takes from other blocks.
bool cjk_char(UChar32 c) {
    switch (c) {
        case 0x00B7: case 0x2010: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2018: case 0x2019:
        case 0x201C: case 0x201D: case 0x2022: case 0x2026:
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC) || (c >= 0x3000 && c <= 0x30FF) ||
                   (c >= 0xFF00 && c <= 0xFFEF);
    }
}

// A reading of the sample in one byte order, and how well it reads as text:
// its ASCII characters (in the right order each one's NUL stands on its own
// side of the pair) and its Chinese, Japanese or Korean ones. The other order
// turns these into scattered letters of unrelated scripts. Score -1 when that
// order does not decode at all.
struct OrderReading {
    std::optional<std::u16string> units;
    std::ptrdiff_t score = -1;
    std::size_t chars = 0;
    std::size_t syllabic = 0;  // kana and Hangul syllables
};

OrderReading read_in_order(const char* order, std::string_view sample) {
    OrderReading r{text_units(order, sample, false)};
    if (!r.units) return r;
    r.score = 0;
    for (std::size_t i = 0; i < r.units->size(); ++r.chars) {
        UChar32 c;
        U16_NEXT(r.units->data(), i, r.units->size(), c);
        const bool syllabic = (c >= 0x3041 && c <= 0x30FA) || (c >= 0xAC00 && c <= 0xD7A3);
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F) || cjk_char(c) || syllabic) ++r.score;
        r.syllabic += syllabic;
    }
    return r;
}

// Kana or Hangul make up a fair share of the reading, and the other reading
// has far fewer: the other order makes a syllable of a character only now
// and then (U+4E30 丰 the wrong way round is the kana U+304E).
bool more_syllabic(const OrderReading& a, const OrderReading& b) {
    return a.syllabic * 5 >= a.chars && a.syllabic > b.syllabic * 2;
}

// The byte order of UTF-16 without a mark, judged on the first 64 KB: the
// order whose reading is text. Ideographs and kana alone read as ideographs
// the other way round too; then the order whose reading holds the kana, or
// else whose ideographs are Chinese text (common characters), is taken;
// little-endian when nothing tells them apart.
const char* utf16_order(std::string_view bytes) {
    const std::string_view sample = bytes.substr(0, SAMPLE_BYTES);
    const OrderReading be = read_in_order("UTF-16BE", sample), le = read_in_order("UTF-16LE", sample);
    if (be.score * 10 > le.score * 11) return "UTF-16BE";
    if (le.score * 10 > be.score * 11 || !be.units || !le.units) return "UTF-16LE";
    if (more_syllabic(be, le)) return "UTF-16BE";
    if (more_syllabic(le, be)) return "UTF-16LE";
    return chinese_score(*be.units) > chinese_score(*le.units) ? "UTF-16BE" : "UTF-16LE";
}

// Whether a UTF-16 reading is Chinese or Japanese characters almost
// throughout. A GB18030, Big5 or EUC text read so is not: its two-byte
// characters turn into Hangul, Yi or private-use units, its spaces and
// digits into punctuation of other blocks. (Shift_JIS can be, which is why
// GB18030's reading must also show the ASCII of UTF-16 before it gives way.)
bool cjk_throughout(const std::u16string& units) {
    std::size_t chars = 0, cjk = 0;
    for (std::size_t i = 0; i < units.size(); ++chars) {
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        cjk += cjk_char(c);
    }
    return chars >= 4 && cjk * 20 >= chars * 19;
}

// Whether bytes GB18030 accepted are mark-less UTF-16 Chinese or Japanese
// without any ASCII (so without the NULs that keep GB18030 away): read in
// their order they are CJK characters throughout, while GB18030 makes a mix
// of ASCII letters and ideographs of them. A GB18030 text has ASCII only
// where its writer put some.
const char* utf16_beneath_gb(std::string_view bytes, const std::u16string& gb_units) {
    if (bytes.size() % 2 != 0) return nullptr;
    const char* order = utf16_order(bytes);
    const auto units = text_units(order, bytes.substr(0, SAMPLE_BYTES), false);
    if (!units || !cjk_throughout(*units)) return nullptr;
    std::size_t gb_chars = 0, gb_ascii = 0;
    for (std::size_t i = 0; i < gb_units.size() && i < SAMPLE_BYTES; ++gb_chars) {
        UChar32 c;
        U16_NEXT(gb_units.data(), i, gb_units.size(), c);
        gb_ascii += c < 0x80;
    }
    return gb_ascii * 5 >= gb_chars ? order : nullptr;
}

// ---- .docx ----------------------------------------------------------------

constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006";

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// One archive member, read whole; refused past `limit` bytes whatever the
// archive's directory claims.
std::optional<std::string> read_member(zip_t* archive, const char* member, const std::string& name,
                                       std::uint64_t limit) {
    const zip_int64_t index = zip_name_locate(archive, member, 0);
    if (index < 0) return std::nullopt;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) throw ImportError("无法读取 Word 文档：" + name + "（文档内容已损坏）");
    std::string data;
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            zip_fclose(file);
            throw ImportError("无法读取 Word 文档：" + name + "（文档内容已损坏）");
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::uint64_t>(n) > limit) {
            zip_fclose(file);
            throw ImportError("Word 文档过大，已拒绝导入：" + name + "（正文解压后超过 " +
                              std::to_string((limit + 1024 * 1024 - 1) / (1024 * 1024)) + " MB）");
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return data;
}

// libxml2 reports some failures, bad bytes for a declared encoding among them,
// through its error handlers whatever the parse options say. These handlers
// belong to the calling thread (libxml2 keeps them per thread), so for the
// guard's lifetime that thread's reports go nowhere; the previous ones come
// back after.
class QuietXmlErrors {
public:
    QuietXmlErrors()
        : generic_(xmlGenericError), generic_context_(xmlGenericErrorContext), structured_(xmlStructuredError),
          structured_context_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, &quiet_generic);
        xmlSetStructuredErrorFunc(nullptr, quiet_structured());
    }
    ~QuietXmlErrors() {
        xmlSetGenericErrorFunc(generic_context_, generic_);
        xmlSetStructuredErrorFunc(structured_context_, structured_);
    }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

private:
    static void quiet_generic(void*, const char*, ...) {}
    // The structured handler's error argument lost its const-ness between
    // libxml2 versions; a generic lambda fits either.
    static xmlStructuredErrorFunc quiet_structured() {
        return [](void*, auto) {};
    }
    xmlGenericErrorFunc generic_;
    void* generic_context_;
    xmlStructuredErrorFunc structured_;
    void* structured_context_;
};

// Untrusted XML: no network, no DTD loading, no entity substitution.
std::unique_ptr<xmlDoc, DocFree> parse_xml(const std::string& data, const std::string& name) {
    // The first initialisation of libxml2 is not safe from two threads at once.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;
    const QuietXmlErrors quiet;
    xmlDoc* doc = xmlReadMemory(data.data(), static_cast<int>(data.size()), "document.xml", nullptr, options);
    if (!doc) throw ImportError("无法读取 Word 文档：" + name + "（文档结构已损坏）");
    return std::unique_ptr<xmlDoc, DocFree>(doc);
}

bool is_w(const xmlNode* node, const char* local) {
    return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), W_NS) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0;
}

std::string attribute(const xmlNode* node, const char* local, const char* ns) {
    xmlChar* value = xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(local), reinterpret_cast<const xmlChar*>(ns));
    if (!value) return {};
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

bool is_ns(const xmlNode* node, const char* ns, const char* local) {
    return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0;
}

// The one branch of an mc:AlternateContent a reader of the main markup takes:
// the first mc:Choice that requires no other namespace, else mc:Fallback.
const xmlNode* chosen_branch(const xmlNode* alternate) {
    const xmlNode* fallback = nullptr;
    for (const xmlNode* c = alternate->children; c; c = c->next) {
        if (is_ns(c, MC_NS, "Choice")) {
            bool understood = true;
            std::istringstream prefixes(attribute(c, "Requires", nullptr));
            for (std::string prefix; prefixes >> prefix;) {
                const xmlNs* ns = xmlSearchNs(c->doc, const_cast<xmlNode*>(c), reinterpret_cast<const xmlChar*>(prefix.c_str()));
                if (!ns || !ns->href || std::strcmp(reinterpret_cast<const char*>(ns->href), W_NS) != 0) understood = false;
            }
            if (understood) return c;
        } else if (is_ns(c, MC_NS, "Fallback") && !fallback) {
            fallback = c;
        }
    }
    return fallback;
}

void append_inline(const xmlNode* parent, std::string& out);

// A run's own text. Deleted text, field instructions, drawings and text boxes
// are other children of the run and give nothing.
void append_run(const xmlNode* run, std::string& out) {
    for (const xmlNode* c = run->children; c; c = c->next) {
        if (is_w(c, "t")) {
            for (const xmlNode* t = c->children; t; t = t->next)
                if ((t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE) && t->content)
                    out += reinterpret_cast<const char*>(t->content);
        } else if (is_w(c, "tab") || is_w(c, "ptab")) {
            out += '\t';
        } else if (is_w(c, "br")) {
            const std::string type = attribute(c, "type", W_NS);
            if (type.empty() || type == "textWrapping") out += '\n';  // page and column breaks give nothing
        } else if (is_w(c, "cr")) {
            out += '\n';
        } else if (is_w(c, "noBreakHyphen")) {
            out += '-';
        } else if (is_w(c, "ruby")) {
            // The base text reads in the line; the annotation (w:rt) above it does not.
            for (const xmlNode* r = c->children; r; r = r->next)
                if (is_w(r, "rubyBase")) append_inline(r, out);
        } else if (is_ns(c, MC_NS, "AlternateContent")) {
            if (const xmlNode* branch = chosen_branch(c)) append_run(branch, out);
        }
    }
}

// The runs of a paragraph wherever they stand inside the elements that wrap
// them, in document order, as the text reads with its tracked changes
// accepted: insertions and moved-here text count, deletions and moved-away
// text do not.
void append_inline(const xmlNode* parent, std::string& out) {
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (is_w(c, "r")) {
            append_run(c, out);
        } else if (is_w(c, "hyperlink") || is_w(c, "ins") || is_w(c, "moveTo") || is_w(c, "smartTag") ||
                   is_w(c, "fldSimple") || is_w(c, "customXml") || is_w(c, "dir") || is_w(c, "bdo")) {
            append_inline(c, out);
        } else if (is_w(c, "sdt")) {
            for (const xmlNode* part = c->children; part; part = part->next)
                if (is_w(part, "sdtContent")) append_inline(part, out);
        } else if (is_ns(c, MC_NS, "AlternateContent")) {
            if (const xmlNode* branch = chosen_branch(c)) append_inline(branch, out);
        }
    }
}

// Whether accepting the tracked changes removes the paragraph's own mark, which
// joins its text to the next paragraph's.
bool mark_deleted(const xmlNode* p) {
    for (const xmlNode* c = p->children; c; c = c->next) {
        if (!is_w(c, "pPr")) continue;
        for (const xmlNode* r = c->children; r; r = r->next) {
            if (!is_w(r, "rPr")) continue;
            for (const xmlNode* m = r->children; m; m = m->next)
                if (is_w(m, "del") || is_w(m, "moveFrom")) return true;
        }
    }
    return false;
}

// The body paragraphs in document order, also those inside block-level
// content controls and custom XML; tables and everything else stay out.
void collect_paragraphs(const xmlNode* parent, std::vector<std::string>& paragraphs, bool& joined) {
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (is_w(c, "p")) {
            std::string text;
            append_inline(c, text);
            if (joined && !paragraphs.empty())
                paragraphs.back() += text;
            else
                paragraphs.push_back(std::move(text));
            joined = mark_deleted(c);
        } else if (is_w(c, "sdt")) {
            for (const xmlNode* part = c->children; part; part = part->next)
                if (is_w(part, "sdtContent")) collect_paragraphs(part, paragraphs, joined);
        } else if (is_w(c, "customXml")) {
            collect_paragraphs(c, paragraphs, joined);
        } else if (is_ns(c, MC_NS, "AlternateContent")) {
            if (const xmlNode* branch = chosen_branch(c)) collect_paragraphs(branch, paragraphs, joined);
        }
    }
}

// The main document part named by the package relationships.
std::string main_part(zip_t* archive, const std::string& name, std::uint64_t limit) {
    const auto rels = read_member(archive, "_rels/.rels", name, limit);
    if (rels) {
        const auto doc = parse_xml(*rels, name);
        for (const xmlNode* r = xmlDocGetRootElement(doc.get()) ? xmlDocGetRootElement(doc.get())->children : nullptr; r;
             r = r->next) {
            if (r->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(r->name), "Relationship") != 0)
                continue;
            if (!r->ns || std::strcmp(reinterpret_cast<const char*>(r->ns->href), REL_NS) != 0) continue;
            const std::string type = attribute(r, "Type", nullptr);
            if (!app::text::ends_with(type, "/officeDocument")) continue;
            std::string target = attribute(r, "Target", nullptr);
            while (!target.empty() && target.front() == '/') target.erase(0, 1);
            if (!target.empty()) return target;
        }
    }
    return "word/document.xml";
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImportError("无法读取文件：" + path.string() + "（" + errno_text(errno) + "）");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ImportError("无法读取文件：" + path.string());
    return data;
}

// Copy with content, permission bits and access/modification times.
void copy_original(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) throw ImportError("无法复制原文件：" + file_name(from) + "（" + app::system_error_text(ec) + "）");
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) throw ImportError("无法复制原文件：" + file_name(from) + "（" + errno_text(errno) + "）");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        throw ImportError("无法复制原文件：" + file_name(from) + "（" + errno_text(errno) + "）");
}

std::string local_stamp(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
    return buffer;
}

Json member_or_absent(const Json& state, const char* key) { return _get(state, key); }

}  // namespace

// ---- order ----------------------------------------------------------------

NaturalKey natural_key(const fs::path& path) {
    const std::u32string name = app::text::to_u32(file_name(path));
    NaturalKey key;
    std::u32string text;
    std::string digits;
    bool in_digits = false;
    auto close_text = [&] { key.push_back({false, app::text::lower(app::text::from_u32(text))}); text.clear(); };
    auto close_digits = [&] {
        const std::size_t nz = digits.find_first_not_of('0');
        key.push_back({true, nz == std::string::npos ? "0" : digits.substr(nz)});
        digits.clear();
    };
    for (char32_t c : name) {
        const std::int32_t value = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER
                                       ? u_charDigitValue(static_cast<UChar32>(c))
                                       : -1;
        if (value >= 0) {
            if (!in_digits) close_text();
            in_digits = true;
            digits.push_back(static_cast<char>('0' + value));
        } else {
            if (in_digits) close_digits();
            in_digits = false;
            text.push_back(c);
        }
    }
    if (in_digits) close_digits();
    close_text();
    return key;
}

bool natural_key_less(const NaturalKey& a, const NaturalKey& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const KeyRun& x = a[i];
        const KeyRun& y = b[i];
        if (x.number && y.number) {
            if (x.text.size() != y.text.size()) return x.text.size() < y.text.size();
            if (x.text != y.text) return x.text < y.text;
        } else if (x.text != y.text) {
            // UTF-8 byte order is code point order.
            return x.text < y.text;
        }
    }
    return a.size() < b.size();
}

// ---- reading --------------------------------------------------------------

namespace {

// Whether bytes that also read as UTF-8 have the shape of UTF-16 text in
// `order`: the NUL each ASCII character brings on its side of the pair, in
// many of those bytes. A stray NUL in a UTF-8 text is no such thing, and its
// UTF-16 reading is nonsense.
bool utf16_shaped(std::string_view bytes, const char* order) {
    std::size_t nuls = 0;
    const std::size_t first = std::string_view(order) == "UTF-16LE" ? 1 : 0;
    for (std::size_t i = first; i < bytes.size(); i += 2) nuls += bytes[i] == '\0';
    return nuls * 8 >= bytes.size();
}

}  // namespace

std::optional<std::string> decode_text(std::string_view bytes) {
    if (app::text::valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos) {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        return std::string(bytes);
    }
    if (const auto gb = text_units("GB18030", bytes, true)) {
        if (const char* order = utf16_beneath_gb(bytes, *gb)) {
            if (auto text = icu_decode(order, bytes)) return text;
        }
        // Refused outright: the UTF-16 reading of such bytes is nonsense too.
        if (foreign_cjk(bytes, "GB18030")) return std::nullopt;
        return utf16_to_utf8(*gb);
    }
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFE && b1 == 0xFF) return icu_decode("UTF-16BE", bytes.substr(2));
        if (b0 == 0xFF && b1 == 0xFE) return icu_decode("UTF-16LE", bytes.substr(2));
    }
    const char* order = utf16_order(bytes);
    if (app::text::valid_utf8(bytes) && !utf16_shaped(bytes, order)) return std::nullopt;
    const auto units = text_units(order, bytes, true);
    if (!units) return std::nullopt;
    // Big5, Shift_JIS and the EUC encodings never hold a NUL byte, while the
    // ASCII characters of UTF-16 bring one each; nor do they read as CJK
    // characters throughout. Only a text that shows neither can be one of them.
    if (bytes.find('\0') == std::string_view::npos &&
        !cjk_throughout(units->substr(0, SAMPLE_BYTES / 2)) && foreign_cjk(bytes, order))
        return std::nullopt;
    return utf16_to_utf8(*units);
}

std::string read_docx_text(const fs::path& path, std::uint64_t part_limit) {
    const std::string name = file_name(path);
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_NOENT)
            throw ImportError("无法读取文件：" + path.string() + "（" + errno_text(errno ? errno : EIO) + "）");
        throw ImportError("无法读取 Word 文档：" + name + "（不是有效的 .docx 文件）");
    }
    const std::string part = main_part(archive.get(), name, part_limit);
    const auto data = read_member(archive.get(), part.c_str(), name, part_limit);
    if (!data) throw ImportError("无法读取 Word 文档：" + name + "（缺少正文部分）");
    const auto doc = parse_xml(*data, name);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    const xmlNode* body = nullptr;
    for (const xmlNode* c = root ? root->children : nullptr; c && !body; c = c->next)
        if (is_w(c, "body")) body = c;
    if (!root || !is_w(root, "document") || !body) throw ImportError("无法读取 Word 文档：" + name + "（缺少正文部分）");
    std::vector<std::string> paragraphs;
    bool joined = false;
    collect_paragraphs(body, paragraphs, joined);
    std::string out;
    bool first = true;
    for (const std::string& text : paragraphs) {
        if (app::text::strip(text).empty()) continue;
        if (!first) out += '\n';
        out += text;
        first = false;
    }
    return out;
}

std::vector<KeptFile> read_novels(const std::vector<fs::path>& paths) {
    std::vector<fs::path> distinct;
    std::set<fs::path> seen;
    for (const auto& p : paths)
        if (seen.insert(p).second) distinct.push_back(p);
    std::vector<std::pair<NaturalKey, fs::path>> ordered;
    ordered.reserve(distinct.size());
    for (const auto& p : distinct) ordered.emplace_back(natural_key(p), p);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return natural_key_less(a.first, b.first); });
    std::vector<KeptFile> kept;
    for (const auto& [key, path] : ordered) {
        const std::string suffix = lower_suffix(path);
        std::string text;
        if (suffix == ".txt" || suffix == ".md") {
            auto decoded = decode_text(read_bytes(path));
            if (!decoded) throw ImportError("无法识别文本编码：" + file_name(path));
            text = std::move(*decoded);
        } else if (suffix == ".docx") {
            text = read_docx_text(path);
        } else {
            continue;
        }
        std::string trimmed = app::text::strip(text);
        if (trimmed.empty()) continue;
        kept.push_back({path, file_name(path), std::move(trimmed)});
    }
    if (kept.empty()) throw ImportError("所选文件中没有可用正文");
    return kept;
}

// ---- the project ----------------------------------------------------------

std::string merged_source(const std::vector<KeptFile>& files) {
    std::string merged;
    for (const auto& f : files) merged += "\n\n===== 来源：" + f.name + " =====\n\n" + f.text;
    return app::text::strip(merged);
}

std::string project_name(const std::vector<KeptFile>& files) {
    if (files.empty()) return {};
    const std::string stem = files.front().path.stem().string();
    if (files.size() == 1) return stem;
    return stem + "_等" + std::to_string(files.size()) + "份";
}

Json import_config(const std::vector<KeptFile>& files, const Json& state) {
    Json names = Json::array();
    for (const auto& f : files) names.push_back(f.name);
    const std::string mode = app::value::text_or_empty(_get(state, "generation_mode"));
    const auto& modes = GENERATION_MODES();
    const auto [count, low, high] =
        coerce_episode_shape(member_or_absent(state, "episode_count"), member_or_absent(state, "episode_seconds_min"),
                             member_or_absent(state, "episode_seconds_max"));
    Json cfg = Json::object();
    cfg["title"] = project_name(files);
    cfg["source_files"] = names;
    cfg["merge_order"] = names;
    cfg["adaptation_strength"] = app::adaptation::normalize_strength(member_or_absent(state, "adaptation_strength"));
    cfg["generation_mode"] = std::find(modes.begin(), modes.end(), mode) != modes.end() ? mode : "sample";
    cfg["visual_style"] = app::visual_style::normalize(member_or_absent(state, "visual_style"));
    cfg["video_resolution"] = app::models::normalize_video_resolution(member_or_absent(state, "video_resolution"));
    cfg["video_aspect_ratio"] = app::models::normalize_video_aspect_ratio(member_or_absent(state, "video_aspect_ratio"));
    cfg["video_concurrency"] = app::models::normalize_video_concurrency(member_or_absent(state, "video_concurrency"));
    cfg["episode_count"] = count;
    cfg["episode_seconds_min"] = low;
    cfg["episode_seconds_max"] = high;
    cfg["episode_seconds"] = (low + high) / 2;
    return cfg;
}

Json import_status() {
    Json status = Json::object();
    status["state"] = "ready";
    status["stage"] = "小说导入";
    status["progress"] = 0;
    status["message"] = "小说已导入，等待配置剧本模型";
    return status;
}

ImportResult import_novels(const std::vector<fs::path>& paths, const Json& state, const fs::path& projects_dir,
                           std::time_t now) {
    const std::vector<KeptFile> files = read_novels(paths);
    const std::string merged = merged_source(files);
    const fs::path folder = projects_dir / (project_name(files) + "_" + local_stamp(now));
    const fs::path originals = folder / "originals";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw ImportError("无法创建项目文件夹：" + folder.string() + "（" + app::system_error_text(ec) + "）");
    // Two imports of one name within the same second must not mix their files.
    if (!fs::create_directory(originals, ec)) {
        throw ImportError("项目文件夹已存在：" + folder.string() +
                          (ec ? "（" + app::system_error_text(ec) + "）" : std::string("（同名项目刚刚导入过，请稍后再试）")));
    }
    try {
        std::set<std::string> used;
        for (const auto& f : files) {
            fs::path target = originals / f.name;
            // The same name from two folders: the later copy gets a free sibling name.
            if (!used.insert(f.name).second) target = app::storage::unique_path(target);
            copy_original(f.path, target);
        }
        try {
            app::storage::write_text(folder / "source.txt", merged);
            app::storage::write_json(folder / "config.json", import_config(files, state));
            app::storage::write_json(folder / "status.json", import_status());
        } catch (const std::exception& e) {
            throw ImportError(std::string("无法写入项目文件：") + app::error_text(e));
        }
    } catch (const ImportError& e) {
        throw ImportError(std::string(e.what()) + "\n未完成的项目文件夹已留在：" + folder.string());
    }
    return {folder, files.size(), app::text::length(merged)};
}

std::string success_message(const ImportResult& result) {
    return "已合并 " + std::to_string(result.files) + " 个文件\n正文字符数：" + std::to_string(result.characters) +
           "\n\n下一步请选择 Kimi、GPT 或 DeepSeek 整理小说。";
}

}  // namespace desktop::novel_import
