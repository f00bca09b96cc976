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
