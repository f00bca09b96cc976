/*
 * Pins the exact text the JSON writer produces, and what the parser accepts, refuses and reports
 * as the place of an error. Writer tests compare whole strings, so a changed space or digit fails
 * them. Several parser tests write the parsed value back and compare that text, so they depend on
 * the writer as well. Objects keep their keys in insertion order throughout, unless sorting is
 * asked for.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"

using app::Json;
namespace json = app::json;

TEST(JsonFormat, DoublesUseShortestRoundTripWithPointOrExponent) {
    // A whole number keeps ".0", so it reads back as a float. Plain notation runs from 0.0001 up
    // to below 1e16: 1e15 is written out, while 1e16 and 1e-05 take an exponent of at least two
    // digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},          {0.5, "0.5"},        {1e-05, "1e-05"},       {0.0001, "0.0001"},
        {1e16, "1e+16"},       {1e15, "1000000000000000.0"}, {123.456, "123.456"}, {-2.5, "-2.5"},
        {3.2, "3.2"},          {0.1 + 0.2, "0.30000000000000004"}, {1.5e-7, "1.5e-07"},
        {2.5e100, "2.5e+100"}, {0.0, "0.0"},        {-0.0, "-0.0"},         {6.55, "6.55"},
    };
    for (const auto& [v, s] : cases) EXPECT_EQ(json::format_double(v), s) << v;
    // These words are not standard JSON, but json::parse reads them back.
    EXPECT_EQ(json::format_double(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(json::format_double(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(JsonFormat, PrettyLayoutIsExact) {
    Json v = Json::object();
    v["标题"] = "短剧";
    v["n"] = 720;
    v["f"] = 4.0;
    v["list"] = Json::array({1, "a\"b\\c\n", nullptr, true});
    v["empty_obj"] = Json::object();
    v["empty_arr"] = Json::array();
    // Pairs that start with a string become an object. "z" stands before "a" to show that the
    // layout does not sort.
    v["nested"] = Json{{"z", 1}, {"a", 2}};
    // Two spaces per level, empty containers closed on the same line, and no line break after the
    // last brace.
    const std::string expected =
        "{\n"
        "  \"标题\": \"短剧\",\n"
        "  \"n\": 720,\n"
        "  \"f\": 4.0,\n"
        "  \"list\": [\n"
        "    1,\n"
        "    \"a\\\"b\\\\c\\n\",\n"
        "    null,\n"
        "    true\n"
        "  ],\n"
        "  \"empty_obj\": {},\n"
        "  \"empty_arr\": [],\n"
        "  \"nested\": {\n"
        "    \"z\": 1,\n"
        "    \"a\": 2\n"
        "  }\n"
        "}";
    EXPECT_EQ(json::dump_pretty(v), expected);
}

TEST(JsonFormat, LineAndCompactForms) {
    Json v = Json{{"b", 1}, {"a", Json::array({1.5, "中"})}};
    EXPECT_EQ(json::dump_line(v), "{\"b\": 1, \"a\": [1.5, \"中\"]}");
    EXPECT_EQ(json::dump_line(v, true), "{\"b\": 1, \"a\": [1.5, \"\\u4e2d\"]}");
    EXPECT_EQ(json::dump_compact(v), "{\"b\":1,\"a\":[1.5,\"中\"]}");
    // In dump_compact the second argument sorts the keys instead; it does not escape, so 中 stays
    // as it is.
    EXPECT_EQ(json::dump_compact(v, true), "{\"a\":[1.5,\"中\"],\"b\":1}");
    // Control characters below 0x20 are escaped, but 0x7f goes out unchanged.
    EXPECT_EQ(json::dump_line(Json("\x01\x7f")), "\"\\u0001\x7f\"");
    // Beyond U+FFFF two escapes are needed: U+1F600 less 0x10000 is 0xF600, whose upper and lower
    // ten bits give d83d and de00.
    EXPECT_EQ(json::dump_line(Json("😀"), true), "\"\\ud83d\\ude00\"");
}

TEST(JsonParse, NumbersKeepTheirKindAndNonFiniteWordsAreRead) {
    Json v = json::parse(" {\"i\": 60, \"f\": 60.0, \"e\": 1e2, \"neg\": -3, \"big\": 18446744073709551615,"
                         " \"nan\": NaN, \"inf\": Infinity, \"ninf\": -Infinity} ");
    EXPECT_TRUE(v["i"].is_number_integer());
    EXPECT_TRUE(v["f"].is_number_float());
    // An exponent alone makes a float, although 1e2 is a whole number.
    EXPECT_TRUE(v["e"].is_number_float());
    EXPECT_EQ(v["neg"].get<int>(), -3);
    // 18446744073709551615 is 2^64 - 1, the largest value an unsigned 64-bit integer holds.
    EXPECT_TRUE(v["big"].is_number_unsigned());
    EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
    EXPECT_EQ(v["inf"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["ninf"].get<double>(), -std::numeric_limits<double>::infinity());
}

TEST(JsonParse, RoundTripKeepsOrderAndText) {
    Json v = Json::object();
    v["z"] = "中文\t\u2028";
    v["a"] = Json::array({0.1, 1e-05, 1e+16, 7});
    v["dup"] = 1;
    const std::string text = json::dump_pretty(v);
    Json back = json::parse(text);
    // Comparing the text rather than the values also catches a changed key order or a 7 that came
    // back as 7.0.
    EXPECT_EQ(json::dump_pretty(back), text);
    EXPECT_EQ(back.begin().key(), "z");
    // Duplicate keys: the last value wins at the first key's place.
    Json d = json::parse("{\"a\": 1, \"b\": 2, \"a\": 3}");
    EXPECT_EQ(json::dump_compact(d), "{\"a\":3,\"b\":2}");
    EXPECT_EQ(json::parse("\"\\ud83d\\ude00\\u00e9\"").get<std::string>(), "😀é");
    // The same rule in a large object, past the point where reading switches to an index.
    std::string big = "{";
    for (int k = 0; k < 100; ++k) big += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
    // 102 members are written but k0 and k64 repeat, so 100 remain; k0 keeps the first place with
    // its new value.
    big += "\"k0\": \"last\", \"k64\": null}";
    Json many = json::parse(big);
    EXPECT_EQ(many.size(), 100u);
    EXPECT_EQ(many.begin().value(), "last");
    EXPECT_TRUE(many["k64"].is_null());
    EXPECT_EQ(std::next(many.begin(), 99).key(), "k99");
}

TEST(JsonParse, MalformedDocumentsFail) {
    // Also refused are a byte order mark, single quotes, a leading zero, a raw line break inside a
    // string and anything after the value.
    for (const char* bad : {"", "   ", "{", "{\"a\": 1,}", "[1 2]", "\xEF\xBB\xBF{}", "{'a': 1}", "nul", "01x",
                            "\"abc", "\"a\nb\"", "{} x", "[1,]", "-", "tru"}) {
        EXPECT_THROW(json::parse(bad), app::JsonParseError) << bad;
    }
    try {
        json::parse("{\n  \"a\": ]");
        FAIL();
    } catch (const app::JsonParseError& e) {
        // Lines count from 1; the stray bracket follows the first line break.
        EXPECT_EQ(e.line(), 2u);
        EXPECT_NE(std::string(e.what()).find("JSON 解析失败"), std::string::npos);
    }
}

TEST(JsonParse, LongStringsNestingAndDecimalsReadExactly) {
    // Strings longer than a scan block, with an escape or a control byte past it.
    const std::string run(40, 'a');
    EXPECT_EQ(json::parse("\"" + run + "\\n" + run + "中\"").get<std::string>(), run + "\n" + run + "中");
    try {
        json::parse("[\n  \"" + run + "\x01\"]");
        FAIL();
    } catch (const app::JsonParseError& e) {
        EXPECT_EQ(e.line(), 2u);
        // The control byte is at offset 45: five bytes come before the 40 letters. Its line starts
        // at offset 2 and columns count from 1, so 45 - 2 + 1 = 44, while pos() counts from 0.
        EXPECT_EQ(e.column(), 44u);
        EXPECT_EQ(e.pos(), 45u);
    }
    // Repeated keys at several depths, with containers as values.
    EXPECT_EQ(json::dump_compact(json::parse(R"({"a": {"x": 1, "x": [2]}, "b": [], "a": [1, {"y": {}, "y": 3}]})")),
              R"({"a":[1,{"y":3}],"b":[]})");
    // The nesting limit.
    EXPECT_NO_THROW(json::parse(std::string(2000, '[') + std::string(2000, ']')));
    try {
        json::parse(std::string(2001, '[') + std::string(2001, ']'));
        FAIL();
    } catch (const app::JsonParseError& e) {
        EXPECT_NE(std::string(e.what()).find("嵌套层数过深"), std::string::npos);
        // 2000 levels are accepted; the error points at the bracket that opens level 2001, which
        // has offset 2000.
        EXPECT_EQ(e.pos(), 2000u);
    }
    // Decimals come out bit for bit as the full conversion gives them.
    for (const std::string text : {"3.1125", "0.1", "-0.0", "0.35e2", "1e22", "1e23", "1E-22", "123456789012345.6",
                                   "1234567890123456.7", "9007199254740993.0", "5e-324", "1.7976931348623157e308",
                                   "2.2250738585072014e-308", "0.000000000000000000000001"}) {
        double want = 0;
        std::from_chars(text.data(), text.data() + text.size(), want);
        const Json got = json::parse(text);
        // ASSERT, because get_ref below throws when the value is not stored as a double.
        ASSERT_TRUE(got.is_number_float()) << text;
        // Compares bytes because == would take -0.0 and 0.0 as equal.
        EXPECT_EQ(std::memcmp(&want, &got.get_ref<const double&>(), sizeof want), 0) << text;
    }
    // Without a point or exponent even a negative zero is an integer, so its sign is lost, unlike
    // "-0.0" above.
    EXPECT_TRUE(json::parse("-0").is_number_integer());
    EXPECT_EQ(json::parse("-123456789012345678").get<std::int64_t>(), -123456789012345678);
    EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    // 2^63 is one too large for a signed 64-bit integer and becomes unsigned; 2^64, on the next
    // line, fits neither and becomes a float.
    EXPECT_TRUE(json::parse("9223372036854775808").is_number_unsigned());
    EXPECT_TRUE(json::parse("18446744073709551616").is_number_float());
}

TEST(JsonParse, RawDecodeStopsAfterOneValue) {
    std::size_t end = 0;
    const std::string text = "xx{\"a\": [1, 2]} and then prose {";
    // Reading starts at offset 2, past "xx", and `end` receives the offset just after the closing
    // brace, here 15. The prose behind it is no error, as it would be for json::parse.
    Json v = json::raw_decode(text, 2, end);
    EXPECT_EQ(v["a"].size(), 2u);
    EXPECT_EQ(text.substr(end), " and then prose {");
    EXPECT_THROW(json::raw_decode(text, 0, end), app::JsonParseError);
}

TEST(JsonFormat, NanRefusedWhenAsked) {
    json::DumpOptions o;
    o.allow_nan = false;
    EXPECT_THROW(json::dump(Json(std::nan("")), o), app::ValueError);
}

// The builder makes the very object that `object[key] = value` makes: a key
// set again keeps its first place and takes the last value; what it builds
// behaves as any object (found by key, grows as usual afterwards).
TEST(JsonKeyed, BuilderAndIndexAgreeWithTheOrderedObject) {
    // Five sets of four distinct keys: the repeated one changes from a number to an object, and
    // the empty string counts as a key like the others.
    const std::vector<std::pair<std::string, Json>> sets = {
        {"2|\"b\"", 1}, {"1|\"a\"", "x"}, {"2|\"b\"", Json::object({{"k", 2}})}, {"", nullptr}, {"3", Json::array()}};
    Json expected = Json::object();
    json::ObjectBuilder builder;
    builder.reserve(2);  // fewer than it gets: it grows past it
    for (const auto& [key, value] : sets) {
        expected[key] = value;
        builder.set(key, value);
    }
    Json built = builder.take();
    EXPECT_EQ(json::dump_compact(built), json::dump_compact(expected));
    EXPECT_EQ(built.size(), 4u);
    EXPECT_EQ(built.find("2|\"b\"")->at("k"), 2);
    built["4"] = 4;
    EXPECT_EQ(built.size(), 5u);

    const json::KeyIndex index(expected);
    // Comparing addresses shows that the index hands out the element inside `expected` and not a
    // copy, so the object has to outlive the index.
    EXPECT_EQ(&index["1|\"a\""], &expected["1|\"a\""]);
    // This key exists and holds null, while the next one is absent: the result alone does not tell
    // the two apart.
    EXPECT_TRUE(index[""].is_null());
    EXPECT_TRUE(index["absent"].is_null());
    EXPECT_TRUE(json::KeyIndex(Json::array({1}))["0"].is_null());
}
