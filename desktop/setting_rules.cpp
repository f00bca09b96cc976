/*
 * Settings arrive as JSON of uncertain type and leave as values within the controls' ranges.
 * Integers pass through `read_int`, and each rule picks its own default when that yields nothing.
 */
#include "desktop/setting_rules.h"

#include <algorithm>
#include <cstdlib>

#include "app/base/value.h"
#include "app/project/models.h"
#include "desktop/constants.h"

namespace desktop {

namespace {

// Folds both ways a conversion can fail, an empty result and an exception, into nullopt.
std::optional<std::int64_t> read_int(const app::Json& v) {
    try {
        return app::value::to_int(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int nearest_strength_tier(const app::Json& value) {
    const auto v = read_int(value);
    if (!v) return 50;
    int best = STRENGTH_TIERS().front().first;
    // -1 marks that no tier has been measured yet. The strict comparison keeps the earlier tier on
    // a tie: if 40 and 60 were listed in that order, 50 would give 40.
    std::int64_t best_distance = -1;
    for (const auto& [tier, face] : STRENGTH_TIERS()) {
        const std::int64_t d = std::llabs(tier - *v);
        if (best_distance < 0 || d < best_distance) {
            best = tier;
            best_distance = d;
        }
    }
    return best;
}

int duration_preset_index(const app::Json& low, const app::Json& high) {
    // The index one past the last preset stands for a custom range, and is also the answer when
    // either bound is unreadable.
    const int custom = static_cast<int>(DURATION_PRESETS().size());
    const auto lo = read_int(low), hi = read_int(high);
    if (!lo || !hi) return custom;
    for (std::size_t i = 0; i < DURATION_PRESETS().size(); ++i)
        if (DURATION_PRESETS()[i].first == *lo && DURATION_PRESETS()[i].second == *hi) return static_cast<int>(i);
    return custom;
}

std::tuple<int, int, int> coerce_episode_shape(const app::Json& count, const app::Json& low, const app::Json& high) {
    using namespace app::models;
    const std::int64_t c = read_int(count).value_or(DEFAULT_EPISODE_COUNT);
    auto lo = read_int(low), hi = read_int(high);
    std::int64_t a = DEFAULT_EPISODE_SECONDS_MIN, b = DEFAULT_EPISODE_SECONDS_MAX;
    // The bounds are taken as a pair; one unreadable bound sends both back to the defaults.
    if (lo && hi) {
        a = *lo;
        b = *hi;
    }
    // Swapping first is enough to keep shortest <= longest, since clamping both to the same range
    // cannot reverse them.
    if (a > b) std::swap(a, b);
    auto clamp = [](std::int64_t v, std::int64_t floor, std::int64_t ceil) { return std::max(floor, std::min(ceil, v)); };
    return {static_cast<int>(clamp(c, 1, 200)), static_cast<int>(clamp(a, EPISODE_SECONDS_FLOOR, EPISODE_SECONDS_CEIL)),
            static_cast<int>(clamp(b, EPISODE_SECONDS_FLOOR, EPISODE_SECONDS_CEIL))};
}

std::string generation_mode_of(const app::Json& value) {
    if (app::value::is_empty(value)) return "sample";
    const std::string mode = app::value::text_form(value);
    const auto& modes = GENERATION_MODES();
    return std::find(modes.begin(), modes.end(), mode) != modes.end() ? mode : "sample";
}

std::int64_t pilot_episode_count_of(const app::Json& config) {
    std::int64_t n = 2;
    if (config.is_object()) {
        const auto it = config.find("pilot_episodes");
        if (it != config.end() && app::value::truthy(*it)) n = read_int(*it).value_or(2);
    }
    // Negative counts rise to 1; zero never gets here, as the truthy test above leaves it at the
    // default 2.
    return std::max<std::int64_t>(1, n);
}

}  // namespace desktop
