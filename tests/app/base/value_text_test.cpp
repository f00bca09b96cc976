/*
 * Pins how loosely typed JSON values and UTF-8 text are converted, rounded, sliced, decoded and
 * matched against patterns. Most tests are tables of input and wanted result, with the row
 * streamed into the failure message so that a broken one can be told from its neighbours. The
 * tests share no state and can run in any order. The white space set is checked twice, through
 * is_space and inside a Regex character class, because the two have to agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"

using app::Json;
namespace value = app::value;
namespace text = app::text;

// The forms follow Python's str(): a float keeps its .0, and strings are quoted only inside a
// container. So "720p" comes out bare, while "a" in an array becomes 'a'.
TEST(Value, TextFormFollowsPlainValueSemantics) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {true, "True"}, {false, "False"}, {nullptr, "None"}, {4.0, "4.0"}, {720, "720"},
        {"720p", "720p"}, {0.5, "0.5"}, {Json::array({"a", 1}), "['a', 1]"},
        {Json{{"k", "v"}}, "{'k': 'v'}"}, {-3, "-3"},
    };
    for (const auto& [v, s] : cases) EXPECT_EQ(value::text_form(v), s) << v.dump();
}

TEST(Value, EmptinessCoversEveryEmptyKind) {
    for (const Json& v : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_TRUE(value::is_empty(v)) << v.dump();
    // Emptiness looks at the value itself, not at what it holds: [0] and {"a": null} are filled.
    // So is a single space, since nothing is stripped first.
    for (const Json& v : {Json(true), Json(1), Json(-0.5), Json(" "), Json::array({0}), Json{{"a", nullptr}}})
        EXPECT_FALSE(value::is_empty(v)) << v.dump();
}

// Numbers are cut towards zero, so -49.9 gives -49, but text must spell a whole number: "50.5" and
// even "4.0" are refused.
TEST(Value, LenientIntegerReading) {
    EXPECT_EQ(value::to_int(Json(" 60 ")), 60);
    EXPECT_EQ(value::to_int(Json("-7")), -7);
    EXPECT_EQ(value::to_int(Json("+7")), 7);
    EXPECT_EQ(value::to_int(Json(49.9)), 49);
    EXPECT_EQ(value::to_int(Json(-49.9)), -49);
    EXPECT_EQ(value::to_int(Json(true)), 1);
    EXPECT_EQ(value::to_int(Json("1_000")), 1000);
    // NaN has no integer value and 1e300 is out of range. They have to be refused before a cast,
    // because C++ leaves such a conversion undefined.
    for (const Json& bad : {Json("50.5"), Json("abc"), Json(""), Json(), Json(NAN), Json::array(), Json("4.0"),
                            Json(1e300), Json(18446744073709551615ULL)})
        EXPECT_FALSE(value::to_int(bad).has_value()) << bad.dump();
    EXPECT_THROW(value::to_int_or_throw(Json("x")), app::ValueError);
}

TEST(Value, FloatReading) {
    EXPECT_DOUBLE_EQ(*value::to_float(Json(" 3.2 ")), 3.2);
    EXPECT_DOUBLE_EQ(*value::to_float(Json("1e3")), 1000.0);
    // "nan" and "-inf" are read as numbers, so a caller that needs a finite value must check for
    // that itself.
    EXPECT_TRUE(std::isnan(*value::to_float(Json("nan"))));
    EXPECT_TRUE(std::isinf(*value::to_float(Json("-inf"))));
    EXPECT_FALSE(value::to_float(Json("3,2")).has_value());
    EXPECT_FALSE(value::to_float(Json()).has_value());
}

// Ties go to the even neighbour, judged on the stored double. Scaling first would break this:
// 12.35 is stored slightly low, but 12.35 * 10 gives exactly 123.5 and would round to 12.4 instead
// of 12.3.
TEST(Value, RoundHalfEvenOnTheExactBinaryValue) {
    const std::vector<std::tuple<double, int, double>> cases = {
        {2.5, 0, 2.0},   {3.5, 0, 4.0},   {-2.5, 0, -2.0}, {0.125, 2, 0.12}, {0.375, 2, 0.38},
        {2.675, 2, 2.67},  // 2.675 is slightly below in binary
        {12.25, 1, 12.2}, {12.35, 1, 12.3}, {99.95, 1, 100.0}, {1234.5, -1, 1230.0},
    };
    for (const auto& [x, n, want] : cases) EXPECT_DOUBLE_EQ(value::round_half_even(x, n), want) << x << " " << n;
}

TEST(Text, CodePointsNotBytes) {
    const std::string s = "短剧ab😀";
    EXPECT_EQ(text::length(s), 5u);
    // The third argument is a count, not an end: three code points from index 1 give 剧ab, where an
    // end of 3 would give 剧a.
    EXPECT_EQ(text::substr(s, 1, 3), "剧ab");
    EXPECT_EQ(text::left(s, 2), "短剧");
    EXPECT_EQ(text::right(s, 1), "😀");
    EXPECT_EQ(text::from_u32(text::to_u32(s)), s);
}

TEST(Text, WhiteSpaceSetIsTheRulesSet) {
    for (char32_t c : {U'\t', U'\n', U'\x0b', U'\x0c', U'\r', U'\x1c', U'\x1f', U' ', U'\x85', U'\xa0', U'\u1680',
                       U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
        EXPECT_TRUE(text::is_space(c)) << static_cast<unsigned>(c);
    // The zero width space and the byte order mark are invisible but stay outside the set, so they
    // are not stripped as blanks.
    for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'_', U'\u3001'}) EXPECT_FALSE(text::is_space(c));
    EXPECT_EQ(text::strip("\u3000 短剧\u00a0\n"), "短剧");
    EXPECT_EQ(text::split_ws(" a\u3000\u3000b\tc "), (std::vector<std::string>{"a", "b", "c"}));
    // The same set works inside patterns.
    app::Regex ws(std::string("[") + text::WS_CLASS + "]+");
    EXPECT_EQ(ws.replace("a\x1c\u3000b\u2028c", "_"), "a_b_c");
}

TEST(Text, ValidationAndNewlines) {
    EXPECT_TRUE(text::valid_utf8("中文"));
    EXPECT_FALSE(text::valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(text::valid_utf8("\xE4\xB8"));          // truncated
    // CR LF has to be taken as a pair; replacing each carriage return by itself would make two
    // line ends out of one.
    EXPECT_EQ(text::normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_EQ(text::lower("ÀB1080P"), "àb1080p");
    // The full mapping can lengthen a text; the simple one cannot.
    EXPECT_EQ(text::lower_full("İSTANBUL 担架 ÀB"), "i\u0307stanbul 担架 àb");
    EXPECT_EQ(text::lower("İ"), "i");
    EXPECT_EQ(text::lower_full(""), "");
}

TEST(Text, DecodingReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\uFFFD";
    // E5 89 can still begin a character, so the pair gives one mark. E0 80 cannot, so each byte
    // gives its own. The literal "\xE5" "b" is split because b is a hex digit and would join the
    // escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"中文 ok \U0001F600", "中文 ok \U0001F600"},
        {"\xE5\x89x", R + "x"},                    // a character cut short: one
        {"\xE5\x89\xE5\x89", R + R},
        {"\xF0\x9F\x98", R},
        {"a中\xE5" "b", "a中" + R + "b"},
        {"\xFF\xFE", R + R},                       // stray bytes: one each
        {"\xC0\x80", R + R},                       // overlong lead
        {"\xE0\x80\xAF", R + R + R},              // overlong second byte
        {"\xED\xA0\x80", R + R + R},              // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},     // above U+10FFFF
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        const std::string got = text::decode_utf8_replacing(in);
        EXPECT_EQ(got, want) << text::to_valid_utf8(in);
        EXPECT_TRUE(text::valid_utf8(got));
    }
}

TEST(Regex, LeftmostFirstAlternativeAndCodePointAwareness) {
    // Alternatives are tried in written order, so the longer word stands first; 先|先生 would stop at
    // 先.
    app::Regex alt("先生|先");
    auto m = alt.search("王先生好");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "先生");
    app::Regex dot("^.{2}$");
    EXPECT_TRUE(dot.test("短剧"));
    app::Regex word("\\w+");
    EXPECT_EQ(word.search("——你好abc")->str(), "你好abc");
    app::Regex ci("abc", app::Regex::IGNORECASE);
    EXPECT_TRUE(ci.fullmatch("ABC"));
    EXPECT_FALSE(ci.fullmatch("ABCD"));
}

TEST(Regex, FindAllReplaceSplitAndGroups) {
    app::Regex num("(\\d+)万");
    auto all = num.find_all("5万和26万");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].str(1), "26");
    // sub() reads \1 and \g<1> as group references, while replace() inserts its text as it stands.
    EXPECT_EQ(num.sub("5万和26万", "\\1千"), "5千和26千");
    EXPECT_EQ(num.sub("5万", "<\\g<1>>"), "<5>");
    EXPECT_EQ(num.sub("5万", "\\g<1"), "\\g<1");  // an unclosed reference stays text
    EXPECT_EQ(num.replace("5万", [](const app::Regex::Match& mm) { return "[" + mm.str(1) + "]"; }), "[5]");
    // Literal replacement: backslashes and group syntax are not interpreted.
    EXPECT_EQ(num.replace("5万", "\\1$0"), "\\1$0");
    app::Regex empty("x*");
    // x* matches the empty text before a, b and c and at the end, hence four dashes. After an
    // empty match the search must step on by a character, or it would not end.
    EXPECT_EQ(empty.replace("abc", "-"), "-a-b-c-");
    app::Regex comma("[，,]");
    EXPECT_EQ(comma.split("a，b,c"), (std::vector<std::string>{"a", "b", "c"}));
    app::Regex named("(?<who>[^：]+)：");
    EXPECT_EQ(named.search("林晚：你来了")->named("who"), "林晚");
    EXPECT_THROW(app::Regex("(unclosed"), app::ValueError);
    EXPECT_TRUE(app::Regex(app::Regex::escape("a.b*(c)")).fullmatch("a.b*(c)"));
}

TEST(Regex, LongTextsStillMatchBeyondTheJitStack) {
    // Whole novels run through the text rules; a repeated group over 600,000
    // characters outgrows the compiled matcher's stack and must not read as "no match".
    std::string novel;
    for (int i = 0; i < 200000; ++i) novel += "你好，";
    app::Regex run("(?:你|好|，)+");
    const auto m = run.search(novel);
    ASSERT_TRUE(m);
    // size() counts bytes, so match positions are byte offsets: 600,000 characters of three bytes
    // make 1,800,000.
    EXPECT_EQ(m->end() - m->start(), novel.size());
    app::Regex tail("(你|好|，)*$");
    EXPECT_TRUE(tail.fullmatch(novel));
    EXPECT_EQ(app::Regex("((?:你好)|，)+").find_all(novel).size(), 1u);
}

// Single quotes are the default. Double quotes are used when the text has a single quote and no
// double one; with both present, the single quote is escaped.
TEST(ValueRepr, TextsAreQuotedAndEscaped) {
    // The control character row passes its length, 19, because a plain C string would end at the
    // NUL after "nul".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"back\\slash", "'back\\\\slash'"},
        {"line\nfeed\ttab\rret", "'line\\nfeed\\ttab\\rret'"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "'nul\\x00bell\\x07 esc\\x1b del\\x7f'"},
        {"中文", "'中文'"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(app::value::repr(app::Json(text)), shown) << shown;
}
