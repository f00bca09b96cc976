// The outline readers the job's construction needs to keep a resumed project
// at the length of the outline on its disk. They read files and never fail.
#include <cmath>

#include "app/base/value.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"

namespace app::pipeline {

// Reads outline data from disk and decides whether it is a complete run of episodes, with 0 as the
// answer when that cannot be shown. Cards are first taken from a bare array or from an object that
// wraps one, and entries without an episode number are dropped. completed_outline_count then tests
// the numbering and compares the count with the saved plan, or with the job's status when there is
// no plan. The outline step uses the same normalizing and span test to accept its cached files.
Json Pipeline::_normalize_outline(const Json& value) {
    const Json* current = &value;
    if (value.is_object()) {
        for (const char* key : {"episode_cards", "episodes", "outline", "cards", "items"}) {
            auto it = value.find(key);
            if (it != value.end() && it->is_array()) {
                current = &*it;
                break;
            }
        }
    }
    Json cards = Json::array();
    if (!current->is_array()) return cards;
    for (const auto& item : *current) {
        if (!item.is_object()) continue;
        auto it = item.find("episode");
        if (it == item.end() || it->is_null()) continue;
        cards.push_back(item);
    }
    return cards;
}

namespace {

// A whole number, a decimal whole-number text or a number cut toward zero.
std::optional<std::int64_t> episode_int(const Json& v) {
    // Rejected before the conversion, so that a value such as true cannot pass as episode 1.
    if (v.is_boolean() || v.is_null() || v.is_array() || v.is_object()) return std::nullopt;
    return value::to_int(v);
}

}  // namespace

bool Pipeline::_outline_span_matches(const Json& cards, std::int64_t start, std::int64_t count) {
    // Size, order and numbering must all fit: for start 11 and count 10 the cards must read 11 to
    // 20 in sequence, so a gap, a repeat or a swap fails.
    if (!cards.is_array() || static_cast<std::int64_t>(cards.size()) != count) return false;
    for (std::int64_t i = 0; i < count; ++i) {
        const Json& card = cards[static_cast<std::size_t>(i)];
        if (!card.is_object()) return false;
        auto it = card.find("episode");
        if (it == card.end()) return false;
        const auto n = episode_int(*it);
        if (!n || *n != start + i) return false;
    }
    return true;
}

std::int64_t Pipeline::outline_plan_count(const stdfs::path& folder) {
    try {
        const Json plan = storage::read_json(folder / "02_outline_plan.json", Json::object());
        if (!plan.is_object()) return 0;
        const Json raw = plan.value("episode_count", Json());
        if (value::is_empty(raw)) return 0;
        const auto n = episode_int(raw);
        if (!n) return 0;
        // Zero stands for no usable plan, and so does a count outside 1 to 200.
        return (*n >= 1 && *n <= 200) ? *n : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t Pipeline::completed_outline_count(const stdfs::path& folder) {
    try {
        const Json cards = _normalize_outline(storage::read_json(folder / "02_series_outline.json"));
        const auto count = static_cast<std::int64_t>(cards.size());
        if (count < 1 || count > 200 || !_outline_span_matches(cards, 1, count)) return 0;
        const std::int64_t planned = outline_plan_count(folder);
        // When a plan exists it alone decides: 20 cards against a plan of 60 give 0, and the
        // status file is not read.
        if (planned != 0) return count == planned ? count : 0;
        const Json status = storage::read_json(folder / "status.json", Json::object());
        // Without a plan, a job still in the outline stage counts as finished only from progress
        // 22, the value _generate_outline reports at its end. Missing progress counts as 0, and
        // any other stage lets the count stand.
        if (status.is_object() && status.value("stage", Json()) == "全剧大纲") {
            const Json raw = status.value("progress", Json());
            double progress = 0;
            if (!value::is_empty(raw)) {
                const auto number = value::to_float(raw);
                if (!number) return 0;
                progress = *number;
            }
            if (progress < 22) return 0;
        }
        return count;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace app::pipeline
