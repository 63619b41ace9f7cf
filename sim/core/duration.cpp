#include "duration.h"

#include <charconv>

namespace sim {

std::optional<Picos> parse_duration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    Picos scale;
  };
  // Longest suffix first: "ms" and "us" also end in "s".
  static constexpr Unit kUnits[] = {{"ms", ms(1)}, {"us", us(1)}, {"s", kPicosPerSecond}};
  Picos scale = 0;
  for (const auto& unit : kUnits) {
    if (text.ends_with(unit.suffix)) {
      scale = unit.scale;
      text.remove_suffix(unit.suffix.size());
      break;
    }
  }
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty())) return std::nullopt;
  for (const char c : text)
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  if (fraction.find('.') != std::string_view::npos) return std::nullopt;

  uint64_t integer = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), integer);
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  if (scale == 0) {
    // Only zero needs no unit: "250" could mean anything.
    if (integer != 0 || fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    return Picos{0};
  }
  // A day of virtual time is far beyond any run; it keeps the products below 2^64.
  constexpr uint64_t kMaxSeconds = 86'400;
  if (integer > kMaxSeconds * kPicosPerSecond / scale) return std::nullopt;
  Picos result = integer * scale;
  Picos digit_scale = scale;
  for (const char c : fraction) {
    digit_scale /= 10;
    if (digit_scale == 0) {
      if (c != '0') return std::nullopt;  // finer than a picosecond
      continue;
    }
    result += static_cast<Picos>(c - '0') * digit_scale;
  }
  return result;
}

}  // namespace sim
