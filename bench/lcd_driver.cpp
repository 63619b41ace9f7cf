// The display driver of the firmware image on the emulated core at 168 MHz: what a byte costs
// (time and busy polls), the shortest E pulse and E cycle it makes, and whether the display
// model found anything wanting, at the display oscillator's corners (190, 270, 350 kHz).
//
//   build/bin/bench_lcd_driver [image.elf]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "board/lcd_wiring.h"
#include "board/stm32f407.h"
#include "cpu/emulator.h"
#include "devices/hd44780.h"

namespace {

using sim::Arg;

// The widest status screen the arm shows, written as the control loop writes it.
constexpr const char* kRow0 = "X:-123 Y:-123 C1";
constexpr const char* kRow1 = "P:-65 R:-65  Z1 ";
constexpr int kScreens = 20;
// The HD44780's execution time of a character write or cursor move at 270 kHz (37 us), the
// floor of a byte; and the timing minimums of its slower (2.7-4.5 V) column.
constexpr double kByteFloorUs = 37.0;
constexpr double kAddressUpdateUs = 4.0;  // tADD after a character write
constexpr sim::Picos kEnableHighMin = sim::ns(450), kEnableCycleMin = sim::ns(1000);

// The shortest E pulse and E cycle over every pulse the driver makes.
class EnableTiming {
 public:
  explicit EnableTiming(sim::Stm32f407& chip) : clock_(chip.clock()) {
    chip.gpio(sim::kLcdPort).pin(sim::kLcdPins.e).subscribe([this](bool high) {
      const sim::Picos now = clock_.now();
      if (high) {
        if (rise_) min_cycle = std::min(min_cycle, now - *rise_);
        rise_ = now;
      } else if (rise_) {
        min_high = std::min(min_high, now - *rise_);
      }
    });
  }
  sim::Picos min_high = std::numeric_limits<sim::Picos>::max();
  sim::Picos min_cycle = std::numeric_limits<sim::Picos>::max();

 private:
  sim::Clock& clock_;
  std::optional<sim::Picos> rise_;
};

struct Figures {
  double us_per_byte = 0, polls_per_byte = 0, e_high_ns = 0, e_cycle_ns = 0;
  size_t findings = 0;
  std::string first_finding;
  bool ok = false;
};

Figures measure(const std::string& image, double oscillator_hz) {
  Figures f;
  sim::Stm32f407 chip;
  sim::Hd44780 lcd(chip.gpio(sim::kLcdPort), sim::kLcdPins, chip.clock(), chip.diagnostics());
  lcd.set_oscillator_hz(oscillator_hz);
  EnableTiming timing(chip);
  sim::Emulator cpu(chip, image);
  if (cpu.run_to("main", sim::ms(100)).reason != sim::StopReason::kBreakpoint) return f;
  if (!cpu.call("lcd_init", {}, sim::ms(200)).ok) return f;
  const auto text = [&cpu](const char* s) {
    const uint32_t at = cpu.scratch_alloc(std::strlen(s) + 1);
    cpu.write_bytes(at, s, std::strlen(s) + 1);
    return at;
  };
  const uint32_t row0 = text(kRow0), row1 = text(kRow1);
  const uint64_t bytes0 = lcd.bytes_written(), polls0 = lcd.status_reads();
  const sim::Picos t0 = chip.clock().now();
  for (int i = 0; i < kScreens; ++i) {
    if (!cpu.call("lcd_strxy", {Arg::ptr(row0), Arg::u32(0), Arg::u32(0)}).ok) return f;
    if (!cpu.call("lcd_strxy", {Arg::ptr(row1), Arg::u32(0), Arg::u32(1)}).ok) return f;
  }
  const double bytes = static_cast<double>(lcd.bytes_written() - bytes0);
  f.us_per_byte = sim::to_us(chip.clock().now() - t0) / bytes;
  f.polls_per_byte = static_cast<double>(lcd.status_reads() - polls0) / bytes;
  f.e_high_ns = sim::to_us(timing.min_high) * 1e3;
  f.e_cycle_ns = sim::to_us(timing.min_cycle) * 1e3;
  for (const sim::Finding& finding : chip.diagnostics().findings()) {
    if (finding.source != "HD44780") continue;
    if (f.findings++ == 0) f.first_finding = finding.message;
  }
  f.ok = lcd.rows()[0] == kRow0 && lcd.rows()[1] == kRow1;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : QUILMOR_IMAGE;
  std::printf("Quilmor display driver on the virtual board at 168 MHz (%s)\n", image.c_str());
  std::printf("  %d status screens of 34 bytes each (two cursor moves, 32 characters)\n\n", kScreens);
  std::printf("  %-10s %10s %10s %10s %10s %9s\n", "oscillator", "us/byte", "polls/byte", "E high ns", "E cycle ns",
              "findings");
  bool all_ok = true;
  for (double hz : {190e3, 270e3, 350e3}) {
    const Figures f = measure(image, hz);
    all_ok = all_ok && f.ok && f.findings == 0;
    std::printf("  %7.0f kHz %10.1f %10.2f %10.0f %10.0f %9zu  %s\n", hz / 1e3, f.us_per_byte, f.polls_per_byte,
                f.e_high_ns, f.e_cycle_ns, f.findings,
                !f.ok ? "(the screen does not show the text)" : f.first_finding.c_str());
  }
  std::printf("\n  goals: a byte at 270 kHz near what the controller needs (%.0f us an instruction, %.0f us a character\n"
              "  with the address update that the busy flag covers), E high >= %.0f ns, E cycle >= %.0f ns,\n",
              kByteFloorUs, kByteFloorUs + kAddressUpdateUs, sim::to_us(kEnableHighMin) * 1e3,
              sim::to_us(kEnableCycleMin) * 1e3);
  std::printf("  no finding from the display at any oscillator: %s\n", all_ok ? "met" : "NOT MET");
  return 0;
}
