/*
 * Pins how loosely written episode values become whole numbers, with 0 where none is found.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/base/fields.h"

using app::Json;

TEST(Fields, EpisodeNumberReader) {
    // Fractions are cut towards zero. Text gives its first run of digits, so "第3-4集" is 3 and "-2"
    // loses its sign.
    const std::vector<std::pair<Json, long long>> cases = {
        {true, 0}, {false, 0}, {3, 3}, {2.9, 2}, {-2.9, -2}, {"第3集", 3}, {"3", 3}, {"ep3", 3}, {"E03", 3},
        {"第12集", 12}, {"第3-4集", 3}, {"-2", 2}, {"第三集", 0}, {"首集", 0}, {Json(), 0}, {"第３集", 3}, {Json::array({7}), 7},
    };
    for (const auto& [v, n] : cases) EXPECT_EQ(app::fields::_episode_number(v), n) << v.dump();
}
