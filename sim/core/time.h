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
// A count short enough for the product to fit 64 bits (some 18 million periods) takes a 64-bit
// division; the 128-bit one is a library call.
constexpr Picos periods(uint64_t count, uint64_t hz) {
  if (count <= UINT64_MAX / kPicosPerSecond) return count * kPicosPerSecond / hz;
  return static_cast<Picos>((static_cast<unsigned __int128>(count) * kPicosPerSecond) / hz);
}

// Whole periods of a clock of `hz` in `t`: floor(t * hz / 10^12), cut to 64 bits. 10^12 is
// 2^12 * 5^12: while t * hz / 2^12 fits 64 bits (hours of time at the core's rates) the 128-bit
// division is a shift and a 64-bit division by a constant, which compiles to a multiplication.
constexpr uint64_t whole_periods(Picos t, uint64_t hz) {
  constexpr uint64_t kFivePow12 = 244'140'625ull;
  static_assert(kPicosPerSecond == (uint64_t{1} << 12) * kFivePow12);
  const auto product = static_cast<unsigned __int128>(t) * hz;
  const auto quarter = product >> 12;
  if ((quarter >> 64) == 0) return static_cast<uint64_t>(quarter) / kFivePow12;
  return static_cast<uint64_t>(product / kPicosPerSecond);
}

}  // namespace sim
