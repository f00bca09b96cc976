// The clip list read again after each change: whatever the file went through,
// the records are what parsing the whole file gives, and a file that cannot be
// used leaves them as they were.
#include <gtest/gtest.h>

#include "app/base/fs.h"
#include "app/base/json.h"
#include "desktop/clip_list_read.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;

namespace {

constexpr const char* A = R"({"episode": 1, "clip_id": "E01_C01", "status": "running"})";
constexpr const char* B = R"({"episode": 1, "clip_id": "E01_C02", "status": "pending"})";
constexpr const char* C = R"({"episode": 2, "clip_id": "E02_C01", "status": "completed", "path": "a \"]}\\" })";

std::string list(std::initializer_list<std::string> records, const char* gap = ",\n  ") {
    std::string text = "[\n  ";
    bool first = true;
    for (const auto& r : records) {
        if (!first) text += gap;
        text += r;
        first = false;
    }
    return text + "\n]";
}

// One reader on a clip list file in a folder of its own.
class ClipListRead : public ::testing::Test {
protected:
    test_support::TempDir dir;
    const std::filesystem::path file = dir / "06_video_jobs.json";
    desktop::ClipListRead reading;
    Json records;
};

TEST_F(ClipListRead, FollowsEveryChangeAsAWholeParseWould) {
    // Each text in turn, read after the previous one.
    const std::vector<std::string> texts = {
        list({A, B}),
        list({A, B}),
        // Same length, other status: a length alone must not pass for unchanged.
        list({R"({"episode": 1, "clip_id": "E01_C01", "status": "waiting"})", B}),
        list({R"({"episode": 1, "clip_id": "E01_C01", "status": "completed"})", B, C}),
        list({C}),
        "[]",
        list({"3", "\"x\"", "[1, [2, {\"k\": \"]\"}]]", "null", "NaN", "-Infinity", A}, " ,\t"),
        " \n[ " + std::string(B) + " ] \n",
    };
    for (const auto& text : texts) {
        desktop_fixtures::write(file, text);
        ASSERT_TRUE(reading.refresh(file, records)) << text;
        const Json whole = app::json::parse(text);
        EXPECT_EQ(records.dump(), whole.dump()) << text;
    }
}

// Edits of every kind at random places of a long list, each read after the
// last: the records always come out as a whole parse gives them, and a change
// to one record has only that record parsed again.
TEST_F(ClipListRead, RandomEditsOfALongListReadAsAWholeParse) {
    std::uint32_t seed = 20261219;
    const auto next = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const auto record = [&](int i) {
        const char* states[] = {"pending", "running", "completed", "failed"};
        std::string r = "{\"episode\": " + std::to_string(i / 8 + 1) + ", \"clip_id\": \"E" + std::to_string(i) +
                        "\", \"status\": \"" + states[next(4)] + "\"";
        if (next(3) == 0) r += ", \"note\": \"第" + std::to_string(next(100)) + "段 \\\"]},[\"";
        return r + "}";
    };
    std::vector<std::string> items;
    for (int i = 0; i < 200; ++i) items.push_back(record(i));
    std::vector<const char*> gaps = {",\n  ", ", ", ",", " ,\t"};
    std::string gap = gaps[0], lead = "[\n  ", end = "\n]";
    const auto text = [&] {
        std::string t = lead;
        for (std::size_t i = 0; i < items.size(); ++i) t += (i ? gap : "") + items[i];
        return t + end;
    };
    desktop_fixtures::write(file, text());
    ASSERT_TRUE(reading.refresh(file, records));
    for (int round = 0; round < 300; ++round) {
        const int kind = static_cast<int>(next(9));
        std::size_t at = items.empty() ? 0 : next(static_cast<std::uint32_t>(items.size()));
        if (round % 50 == 0) at = 0;  // the first and last records too
        if (round % 50 == 1 && !items.empty()) at = items.size() - 1;
        bool one_changed = false;
        if (kind <= 3 && !items.empty()) {
            items[at] = record(static_cast<int>(at));
            one_changed = true;
        } else if (kind == 4) {
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(at, items.size())), record(round));
        } else if (kind == 5 && !items.empty()) {
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (kind == 6 && items.size() > 1) {
            std::swap(items[at], items[(at + 1) % items.size()]);
        } else if (kind == 7) {
            gap = gaps[next(4)];
            lead = next(2) ? "[\n  " : " [";
            end = next(2) ? "\n]" : "]\n";
        } else if (round % 60 == 59) {
            items.clear();
        }
        const std::string t = text();
        desktop_fixtures::write(file, t);
        ASSERT_TRUE(reading.refresh(file, records)) << round;
        ASSERT_EQ(records.dump(), app::json::parse(t).dump()) << round;
        if (one_changed) EXPECT_LE(reading.parsed_last(), 1u) << round;
    }
}

TEST_F(ClipListRead, AnUnusableFileLeavesTheRecordsAsTheyWere) {
    desktop_fixtures::write(file, list({A, B}));
    ASSERT_TRUE(reading.refresh(file, records));
    const Json before = records;
    for (const std::string bad : {list({A, "{\"episode\": }"}), list({A, B}) + ",", "[" + std::string(A) + "," + "]",
                                  std::string("{\"not\": \"a list\"}"), "\xEF\xBB\xBF" + list({A, B}),
                                  list({A, "{\"path\": \"\xff\"}"}), list({A, B}, ",\xff "),
                                  std::string()}) {
        desktop_fixtures::write(file, bad);
        EXPECT_FALSE(reading.refresh(file, records)) << bad;
        EXPECT_EQ(records, before) << bad;
    }
    std::filesystem::remove(file);
    EXPECT_FALSE(reading.refresh(file, records));
    EXPECT_EQ(records, before);
    // Readable again: the change since the last good reading shows.
    desktop_fixtures::write(file, list({A, C}));
    ASSERT_TRUE(reading.refresh(file, records));
    EXPECT_EQ(records, app::json::parse(list({A, C})));
}

TEST_F(ClipListRead, RecordsReplacedFromElsewhereAreReadWhole) {
    desktop_fixtures::write(file, list({A, B}));
    ASSERT_TRUE(reading.refresh(file, records));
    // Another list of the same size put in their place, the file unchanged.
    records = app::json::parse(list({C, C}));
    ASSERT_TRUE(reading.refresh(file, records));
    EXPECT_EQ(records, app::json::parse(list({A, B})));
    // The same list changed in place by its holder, who says so.
    records[1] = Json::object();
    reading.forget();
    ASSERT_TRUE(reading.refresh(file, records));
    EXPECT_EQ(records, app::json::parse(list({A, B})));
    // Held records that compare equal to the file's but are of other kinds take the file's.
    const std::string numbers = list({R"({"progress": 1.0, "offset": -0.0, "ids": [1, 2]})", A});
    desktop_fixtures::write(file, numbers);
    records = app::json::parse(list({R"({"progress": 1, "offset": 0.0, "ids": [1, 2.0]})", A}));
    reading.forget();
    ASSERT_TRUE(reading.refresh(file, records));
    EXPECT_EQ(records.dump(), app::json::parse(numbers).dump());
}

}  // namespace
