#pragma once
// A small deterministic generator, so every benchmark run measures the same data.
#include <cstdint>
#include <vector>

struct Rng {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[next() % items.size()]; }
};
