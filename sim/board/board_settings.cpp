#include "board_settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "../core/duration.h"
#include "../core/input_file.h"

namespace sim {
namespace {

// Ranges a setting may take: wide enough for any part a builder could fit, narrow enough that
// a typo (a unit left off) is caught.
constexpr Picos kMaxStartup = ms(1000);
constexpr double kMinLcdOscHz = 50e3, kMaxLcdOscHz = 1e6;
constexpr double kMinPullupOhms = 100.0, kMaxPullupOhms = 1e6;
constexpr double kMinCapacitancePf = 1.0, kMaxCapacitancePf = 4000.0;

struct Scaled {
  std::string_view suffix;
  double scale;
};

// A decimal number with one of `units` after it (or none, when `bare` is allowed): "4.7k",
// "270kHz", "100pF". Returns nullopt for anything else.
std::optional<double> parse_scaled(std::string_view text, std::initializer_list<Scaled> units, bool bare) {
  double scale = 0;
  for (const auto& unit : units) {
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      scale = unit.scale;
      text.remove_suffix(unit.suffix.size());
      break;
    }
  }
  if (scale == 0) {
    if (!bare) return std::nullopt;
    scale = 1;
  }
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  for (const char c : text)
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value * scale;
}

// A time in the units people write it in: "2ms", "500us", "1.5ms".
std::string duration(Picos t) {
  if (t % ms(1) == 0) return std::to_string(t / ms(1)) + "ms";
  if (t % us(1) == 0) return std::to_string(t / us(1)) + "us";
  return std::to_string(t / ns(1)) + "ns";
}

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

}  // namespace

std::string board_setting_keys() {
  return "hse-startup, hse, pll-lock, lcd-osc, i2c-pullup, i2c-capacitance, nunchuk-timing";
}

std::optional<std::string> BoardSettings::apply(std::string_view key_value) {
  const size_t eq = key_value.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return "board setting '" + printable(key_value) + "' is not KEY=VALUE (keys: " + board_setting_keys() + ")";
  const std::string_view key = key_value.substr(0, eq);
  const std::string_view value = key_value.substr(eq + 1);
  const std::string what = "board setting " + printable(key) + ": ";
  auto duration = [&](Picos& field, const char* example) -> std::optional<std::string> {
    const auto t = parse_duration(value);
    if (!t || *t > kMaxStartup)
      return what + "'" + printable(value) + "' is not a time up to 1s (write " + example + ")";
    field = *t;
    return std::nullopt;
  };
  // One of two words: `on` sets `field`, `off` clears it.
  auto either = [&](bool& field, const char* off, const char* on) -> std::optional<std::string> {
    if (value == on) field = true;
    else if (value == off) field = false;
    else return what + "'" + printable(value) + "' is neither '" + off + "' nor '" + on + "'";
    return std::nullopt;
  };
  if (key == "hse-startup") return duration(hse_startup, "2ms, 500us");
  if (key == "pll-lock") return duration(pll_lock, "100us");
  if (key == "hse") return either(hse_present, "absent", "present");
  if (key == "lcd-osc") {
    const auto hz = parse_scaled(value, {{"MHz", 1e6}, {"kHz", 1e3}, {"Hz", 1.0}}, false);
    if (!hz || *hz < kMinLcdOscHz || *hz > kMaxLcdOscHz)
      return what + "'" + printable(value) + "' is not a frequency from 50kHz to 1MHz (write 190kHz, 270kHz)";
    lcd_osc_hz = *hz;
    return std::nullopt;
  }
  if (key == "i2c-pullup") {
    if (value == "internal") {
      i2c_pullup_ohms.reset();
      return std::nullopt;
    }
    const auto ohms = parse_scaled(value, {{"kohm", 1e3}, {"ohm", 1.0}, {"k", 1e3}, {"M", 1e6}}, true);
    if (!ohms || *ohms < kMinPullupOhms || *ohms > kMaxPullupOhms)
      return what + "'" + printable(value) + "' is neither 'internal' nor a resistance from 100 to 1M (write 4.7k, 2200)";
    i2c_pullup_ohms = *ohms;
    return std::nullopt;
  }
  if (key == "nunchuk-timing") return either(nunchuk_strict_timing, "typical", "strict");
  if (key == "i2c-capacitance") {
    const auto pf = parse_scaled(value, {{"pF", 1.0}}, true);
    if (!pf || *pf < kMinCapacitancePf || *pf > kMaxCapacitancePf)
      return what + "'" + printable(value) + "' is not a capacitance from 1 to 4000 pF (write 100pF)";
    i2c_capacitance_pf = *pf;
    return std::nullopt;
  }
  return "unknown board setting '" + printable(key) + "' (keys: " + board_setting_keys() + ")";
}

std::vector<std::string> BoardSettings::describe() const {
  return {
      "hse-startup=" + duration(hse_startup),
      std::string("hse=") + (hse_present ? "present" : "absent"),
      "pll-lock=" + duration(pll_lock),
      "lcd-osc=" + number(lcd_osc_hz / 1e3) + "kHz",
      "i2c-pullup=" + (i2c_pullup_ohms ? number(*i2c_pullup_ohms) : std::string("internal")),
      "i2c-capacitance=" + number(i2c_capacitance_pf) + "pF",
      std::string("nunchuk-timing=") + (nunchuk_strict_timing ? "strict" : "typical"),
  };
}

}  // namespace sim
