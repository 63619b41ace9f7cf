// Virtual time: picoseconds since reset. Every model schedules in these units, whatever the
// core clock runs at.
#pragma once

#include <cstdint>

namespace sim {

using Picos = uint64_t;

constexpr Picos kPicosPerSecond = 1'000'000'000'000ull;
constexpr Picos ns(uint64_t n) { return n * 1'000ull; }
constexpr Picos us(uint64_t n) { return n * 1'000'000ull; }
constexpr Picos ms(uint64_t n) { return n * 1'000'000'000ull; }
constexpr double to_ms(Picos t) { return static_cast<double>(t) / 1e9; }
constexpr double to_us(Picos t) { return static_cast<double>(t) / 1e6; }

// Duration of `count` periods of a clock of `hz`, exact to the picosecond (no drift over
// long counts, since it is one division of the whole product).
constexpr Picos periods(uint64_t count, uint64_t hz) {
  return static_cast<Picos>((static_cast<unsigned __int128>(count) * kPicosPerSecond) / hz);
}

}  // namespace sim
