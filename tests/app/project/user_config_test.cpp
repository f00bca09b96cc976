// Setting values in the user configuration: only what differs is written, a
// missing file is created only on request, and a file that is not a JSON
// object is never replaced.
#include <gtest/gtest.h>

#include "app/project/user_config.h"
#include "tests/support/temp_dir.h"

using app::Json;
namespace uc = app::user_config;

TEST(UserConfig, AssignValuesKeepsOrderAndComparesPlainly) {
    Json object = {{"b", 1}, {"a", "50"}, {"c", 75.0}};
    EXPECT_FALSE(uc::assign_values(object, {{"c", 75}}));  // 75.0 equals 75
    EXPECT_TRUE(uc::assign_values(object, {{"a", 50}, {"d", "新"}}));  // the text "50" differs from 50
    EXPECT_EQ(object.dump(), R"({"b":1,"a":50,"c":75.0,"d":"新"})");
}

TEST(UserConfig, SetValuesByTheFileFound) {
    test_support::TempDir dir;
    const auto file = dir.path() / "desktop_config.json";
    EXPECT_EQ(uc::set_values({{"k", 1}}, false, file), uc::SetOutcome::missing);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(uc::set_values({{"k", 1}}, true, file), uc::SetOutcome::written);
    EXPECT_EQ(test_support::read_file(file), "{\n  \"k\": 1\n}");
    EXPECT_EQ(uc::set_values({{"k", 1}}, true, file), uc::SetOutcome::unchanged);
    for (const std::string bytes : {"[1]", "not json", "\"视频\"", "\xff"}) {
        test_support::write_file(file, bytes);
        EXPECT_EQ(uc::set_values({{"k", 2}}, true, file), uc::SetOutcome::not_object) << bytes;
        EXPECT_EQ(test_support::read_file(file), bytes);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no backup copies either
}
