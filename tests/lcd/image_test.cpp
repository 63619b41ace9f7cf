// The driver as built into the image, on the emulated core at 168 MHz: what the display shows,
// and the bus timing as the display's pins see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "board/arm_board.h"
#include "board/lcd_wiring.h"
#include "board/stm32f407.h"
#include "cpu/emulator.h"
#include "devices/hd44780.h"

namespace lcdtest {
namespace {

using sim::Arg;
constexpr uint32_t kGpiodIdr = 0x40020C10u;

// The shortest of each interval, over every E pulse the firmware makes.
class BusTiming {
 public:
  explicit BusTiming(sim::Stm32f407& chip) : clock_(chip.clock()) {
    sim::Gpio& d = chip.gpio(sim::kLcdPort);
    d.pin(sim::kLcdPins.e).subscribe([this, &d](bool high) {
      const sim::Picos now = clock_.now();
      if (high) {
        if (rise_) min_cycle = std::min(min_cycle, now - *rise_);
        min_setup = std::min(min_setup, now - control_at_);
        rise_ = now;
        reading_ = d.level(sim::kLcdPins.rw);
        reads_.clear();
      } else if (rise_) {
        min_high = std::min(min_high, now - *rise_);
        ++pulses;
        // A nibble read samples the four data lines last, after its wait (which reads too).
        if (reading_ && reads_.size() >= 4) min_sample_delay = std::min(min_sample_delay, reads_[reads_.size() - 4] - *rise_);
      }
      e_high_ = high;
    });
    for (int pin : {sim::kLcdPins.rs, sim::kLcdPins.rw}) d.pin(pin).subscribe([this](bool) { control_at_ = clock_.now(); });
    chip.bus().set_observer([this](const sim::BusAccess& a) {
      if (!a.write && a.address == kGpiodIdr && e_high_) reads_.push_back(a.when);
    });
  }
  std::string figures() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "E high >= %.0f ns, E cycle >= %.0f ns, RS/RW set-up >= %.0f ns, read sampled >= %.0f ns after E rose",
                  sim::to_us(min_high) * 1e3, sim::to_us(min_cycle) * 1e3, sim::to_us(min_setup) * 1e3,
                  sim::to_us(min_sample_delay) * 1e3);
    return buf;
  }

  static constexpr sim::Picos kNone = std::numeric_limits<sim::Picos>::max();
  sim::Picos min_high = kNone, min_cycle = kNone, min_setup = kNone, min_sample_delay = kNone;
  uint64_t pulses = 0;

 private:
  sim::Clock& clock_;
  std::optional<sim::Picos> rise_;
  sim::Picos control_at_ = 0;
  bool e_high_ = false;
  bool reading_ = false;  // RW was high when E rose
  std::vector<sim::Picos> reads_;  // of the input register while E is high
};

struct ImageBoard {
  explicit ImageBoard(sim::Hd44780::Attachment wiring = sim::Hd44780::Attachment::kConnected)
      : lcd(chip.gpio(sim::kLcdPort), sim::kLcdPins, chip.clock(), chip.diagnostics(), wiring) {
    const sim::RunResult r = cpu.run_to("main", sim::ms(100));
    EXPECT_EQ(r.reason, sim::StopReason::kBreakpoint) << (cpu.fault() ? cpu.fault()->describe() : "");
  }
  void call(const char* function, const std::vector<Arg>& args = {}) {
    const sim::CallResult r = cpu.call(function, args, sim::ms(200));
    ASSERT_TRUE(r.ok) << function << ": " << r.error;
  }
  uint32_t string(const char* s) {
    const uint32_t at = cpu.scratch_alloc(std::strlen(s) + 1);
    cpu.write_bytes(at, s, std::strlen(s) + 1);
    return at;
  }
  void strxy(const char* s, unsigned x, unsigned y) { call("lcd_strxy", {Arg::ptr(string(s)), Arg::u32(x), Arg::u32(y)}); }
  void intxy(int n, unsigned x, unsigned y) { call("lcd_intxy", {Arg::i32(n), Arg::u32(x), Arg::u32(y)}); }

  sim::Stm32f407 chip;
  sim::Hd44780 lcd;
  BusTiming timing{chip};
  sim::Emulator cpu{chip, QUILMOR_IMAGE};
};

// The times between the first write nibbles the display latches after power-on: the waits of
// the initialisation by instruction, as a logic analyser on E would show them.
class StartUpWaits {
 public:
  explicit StartUpWaits(sim::Stm32f407& chip) : clock_(chip.clock()), port_(chip.gpio(sim::kLcdPort)) {
    port_.pin(sim::kLcdPins.e).subscribe([this](bool high) {
      if (!high && !port_.level(sim::kLcdPins.rw) && falls_.size() < kWaits) falls_.push_back(clock_.now());
    });
  }
  // Power-on to the first 0x3, between the three, to the 4-bit switch, to the first command.
  static constexpr size_t kWaits = 5;
  std::vector<sim::Picos> waits() const {
    std::vector<sim::Picos> out;
    for (size_t i = 0; i < falls_.size(); ++i) out.push_back(falls_[i] - (i == 0 ? 0 : falls_[i - 1]));
    return out;
  }
  std::string figures() const {
    std::string out;
    for (sim::Picos w : waits()) out += (out.empty() ? "" : " / ") + std::to_string(sim::to_ms(w)) + " ms";
    return out;
  }

 private:
  sim::Clock& clock_;
  sim::Gpio& port_;
  std::vector<sim::Picos> falls_;
};

class AtEachOscillator : public ::testing::TestWithParam<double> {};

TEST_P(AtEachOscillator, FromResetTheOffPromptAppearsWithNothingTheDisplayObjectsTo) {
  // The whole start-up of main, with the display powered up together with the board.
  sim::ArmBoard arm;
  arm.lcd().set_oscillator_hz(GetParam());
  BusTiming timing(arm.chip());
  StartUpWaits waits(arm.chip());
  sim::Emulator cpu(arm.chip(), QUILMOR_IMAGE);
  const sim::RunResult r = cpu.run_for(sim::ms(300));
  ASSERT_TRUE(r.ok()) << cpu.fault()->describe();
  EXPECT_EQ(arm.lcd().rows(), (std::array<std::string, 2>{"System OFF Press", "C+Z 2s to Start "}));
  EXPECT_TRUE(arm.lcd().display_on() && arm.lcd().four_bit() && arm.lcd().two_lines());
  for (const sim::Finding& f : arm.chip().diagnostics().findings()) {
    EXPECT_NE(f.source, "HD44780") << f.message;
  }
  EXPECT_GE(timing.min_high, sim::ns(450)) << timing.figures();
  EXPECT_GE(timing.min_cycle, sim::ns(1000)) << timing.figures();

  // More than 40 ms, 4.1 ms and 100 us; after the third set and the 4-bit switch, more than a
  // function set's execution at this oscillator (37 us at 270 kHz).
  std::printf("start-up waits at %.0f kHz: %s\n", GetParam() / 1e3, waits.figures().c_str());
  const std::vector<sim::Picos> measured = waits.waits();
  ASSERT_EQ(measured.size(), StartUpWaits::kWaits);
  const auto execution = static_cast<sim::Picos>(37e6 * 270e3 / GetParam());
  const sim::Picos needed[StartUpWaits::kWaits] = {sim::ms(40), sim::us(4100), sim::us(100), execution, execution};
  for (size_t i = 0; i < StartUpWaits::kWaits; ++i) EXPECT_GT(measured[i], needed[i]) << "wait " << i << ": " << waits.figures();
}

INSTANTIATE_TEST_SUITE_P(Lcd, AtEachOscillator, ::testing::Values(190e3, 270e3, 350e3),
                         [](const auto& param_info) { return std::to_string(static_cast<int>(param_info.param / 1e3)) + "kHz"; });

// After a reset of the MCU alone the display keeps what it held, half a byte included, and
// the driver's start-up runs again on it: at the slowest oscillator, for every half an
// instruction that can be left, the prompt must land in two-line mode.
TEST(LcdOnTheImage, TheStartUpBringsADisplayLeftHalfwayThroughAByteIntoStepAtTheSlowOscillator) {
  constexpr uint32_t kGpiodBsrr = 0x40020C18u;
  for (uint32_t nibble = 0; nibble < 16; ++nibble) {
    SCOPED_TRACE(nibble);
    ImageBoard b;
    b.lcd.set_oscillator_hz(190e3);
    b.call("lcd_init");
    b.strxy("X:-123 Y:123  C1", 0, 0);
    b.cpu.write_u32(kGpiodBsrr, (1u << sim::kLcdPins.rs | 1u << sim::kLcdPins.rw) << 16);  // RS, RW low
    b.call("lcd_writenibble", {Arg::u32(nibble)});
    ASSERT_TRUE(b.lcd.holds_half_byte());
    b.chip.diagnostics().clear();

    b.call("lcd_init");
    b.strxy("System OFF Press", 0, 0);
    b.strxy("C+Z 2s to Start", 0, 1);
    EXPECT_EQ(b.lcd.rows(), (std::array<std::string, 2>{"System OFF Press", "C+Z 2s to Start "}));
    EXPECT_TRUE(b.lcd.two_lines() && b.lcd.four_bit());
    EXPECT_TRUE(b.chip.diagnostics().empty()) << b.chip.diagnostics().describe();
  }
}

// The core alone restarts from its reset vector while the display holds half a byte, at
// points spread over the driver's commands and the off prompt (40 bytes after the four start-up
// nibbles), at the slowest oscillator. (The other peripheral models keep their registers here,
// as they do not on NRST.)
TEST(LcdOnTheImage, ARestartOfTheCoreHalfwayThroughAByteEndsWithTheOffPrompt) {
  for (uint64_t point = 0; point < 12; ++point) {
    const uint64_t bytes = 4 + 1 + 3 * point;
    SCOPED_TRACE("after byte " + std::to_string(bytes));
    sim::ArmBoard arm;
    arm.lcd().set_oscillator_hz(190e3);
    sim::Emulator cpu(arm.chip(), QUILMOR_IMAGE);
    while (arm.lcd().bytes_written() < bytes && arm.clock().now() < sim::ms(300)) ASSERT_TRUE(cpu.run_for(sim::us(20)).ok());
    for (int step = 0; step < 5000 && !arm.lcd().holds_half_byte(); ++step) ASSERT_TRUE(cpu.run_for(sim::ns(200)).ok());
    ASSERT_TRUE(arm.lcd().holds_half_byte());
    cpu.reset();
    ASSERT_TRUE(cpu.run_for(sim::ms(400)).ok()) << cpu.fault()->describe();
    EXPECT_EQ(arm.lcd().rows(), (std::array<std::string, 2>{"System OFF Press", "C+Z 2s to Start "}));
    EXPECT_TRUE(arm.lcd().two_lines() && arm.lcd().four_bit());
    // A restart in the middle of a read makes the data lines outputs while the display still
    // drives them, as on silicon; nothing of the start-up itself may be found wanting.
    for (const sim::Finding& f : arm.chip().diagnostics().findings()) {
      for (const char* start_up : {"after power-on", "function set", "busy", "out of step"}) {
        EXPECT_TRUE(f.message.find(start_up) == std::string::npos) << f.message;
      }
    }
  }
}

// Nunchuk reports read a second by the switched-on arm (C and Z held from the start), over ten
// seconds: a one-second window counts 16 to 19 passes depending on where it starts.
double reads_per_second_when_on(bool display_present) {
  sim::ArmBoard arm;
  if (!display_present) arm.lcd().disconnect();  // before power-up: no module on the connector
  arm.nunchuk().set_stick(128, 128);
  arm.nunchuk().set_accel(512, 512, 716);
  arm.nunchuk().set_buttons(true, true);
  sim::Emulator cpu(arm.chip(), QUILMOR_IMAGE);
  // Start-up, the gesture, six seconds of blinking, then the status screen on every pass.
  EXPECT_TRUE(cpu.run_for(sim::ms(7500)).ok()) << cpu.fault()->describe();
  const uint64_t before = arm.nunchuk().report_reads();
  constexpr int kSeconds = 10;
  EXPECT_TRUE(cpu.run_for(sim::ms(1000 * kSeconds)).ok()) << cpu.fault()->describe();
  if (display_present) {
    EXPECT_EQ(arm.lcd().rows()[0].substr(0, 2), "X:");
  }
  return static_cast<double>(arm.nunchuk().report_reads() - before) / kSeconds;
}

TEST(LcdOnTheImage, WithoutItsDisplayTheArmKeepsItsPace) {
  const double with_display = reads_per_second_when_on(true);
  const double without = reads_per_second_when_on(false);
  std::printf("passes a second with the status screen: %.1f with the display, %.1f without\n", with_display, without);
  EXPECT_GE(with_display, 17.0);
  // Each of the pass's some 40 bytes costs a short bounded busy wait without the display.
  EXPECT_GE(without, 0.85 * with_display);
}

TEST(LcdOnTheImage, ShowsWhatItWasToldWithinTheControllerTimingAt168MHz) {
  ImageBoard b;
  ASSERT_EQ(b.chip.clock().core_hz(), 168'000'000u);
  b.call("lcd_init");
  EXPECT_TRUE(b.lcd.display_on() && b.lcd.four_bit() && b.lcd.two_lines());
  EXPECT_EQ(b.lcd.rows(), (std::array<std::string, 2>{std::string(16, ' '), std::string(16, ' ')}));

  b.strxy("System OFF Press", 0, 0);
  b.strxy("C+Z 2s to Start", 0, 1);
  EXPECT_EQ(b.lcd.rows(), (std::array<std::string, 2>{"System OFF Press", "C+Z 2s to Start "}));

  b.call("lcd_cls");
  b.intxy(INT_MIN, 2, 2);  // row 2 lands on row 0
  b.intxy(-123, 0, 1);
  b.intxy(1234567890, 7, 3);
  b.intxy(0, 15, 1);
  EXPECT_EQ(b.lcd.rows(), (std::array<std::string, 2>{"  -21474836     ", "-123   123456780"}));

  // Every byte of the 4-bit interface is followed by a status read that found it ready.
  const auto& log = b.lcd.transfers();
  for (size_t i = 4; i < log.size(); ++i) {
    if (log[i].kind == sim::Hd44780::TransferKind::kStatusRead) continue;
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1].kind, sim::Hd44780::TransferKind::kStatusRead) << i;
  }
  EXPECT_TRUE(b.chip.diagnostics().empty()) << b.chip.diagnostics().describe();

  std::printf("%s over %llu pulses\n", b.timing.figures().c_str(), static_cast<unsigned long long>(b.timing.pulses));
  EXPECT_GE(b.timing.min_high, sim::ns(450)) << b.timing.figures();
  EXPECT_GE(b.timing.min_cycle, sim::ns(1000)) << b.timing.figures();
  EXPECT_GE(b.timing.min_setup, sim::ns(60)) << b.timing.figures();
  EXPECT_GE(b.timing.min_sample_delay, sim::ns(360)) << b.timing.figures();
}

// The first status read after a byte comes once the controller's usual execution time has
// passed, so at the nominal oscillator and above it finds the controller ready: one poll a byte,
// not a string of them. A slow controller is still waited for, poll by poll.
TEST(LcdOnTheImage, TheFirstStatusReadAfterAByteFindsAControllerAtItsUsualSpeedReady) {
  const struct {
    double oscillator_hz;
    bool one_poll_a_byte;
  } cases[] = {{270e3, true}, {350e3, true}, {190e3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oscillator_hz);
    ImageBoard b;
    b.lcd.set_oscillator_hz(c.oscillator_hz);
    b.call("lcd_init");
    b.call("lcd_cls");
    b.lcd.clear_transfers();
    const uint64_t bytes = b.lcd.bytes_written(), polls = b.lcd.status_reads();
    b.strxy("X:-123 Y:123  C1", 0, 0);
    b.intxy(-65, 2, 1);
    EXPECT_EQ(b.lcd.rows(), (std::array<std::string, 2>{"X:-123 Y:123  C1", "  -65           "}));
    const uint64_t written = b.lcd.bytes_written() - bytes, read = b.lcd.status_reads() - polls;
    EXPECT_EQ(written, 1u + 16u + 1u + 3u);
    if (c.one_poll_a_byte) {
      EXPECT_EQ(read, written);
      for (const auto& t : b.lcd.transfers()) {
        if (t.kind == sim::Hd44780::TransferKind::kStatusRead) {
          EXPECT_EQ(t.value & 0x80, 0);
        }
      }
    } else {
      EXPECT_GT(read, written);
    }
    EXPECT_TRUE(b.chip.diagnostics().empty()) << b.chip.diagnostics().describe();
  }
}

TEST(LcdOnTheImage, AMissingDisplayCostsOneBoundedWaitAndNoHang) {
  ImageBoard b(sim::Hd44780::Attachment::kMissing);
  sim::Clock& clock = b.chip.clock();
  sim::Picos start = clock.now();
  b.call("lcd_init");
  const sim::Picos init = clock.now() - start;
  start = clock.now();
  b.strxy("System OFF Press", 0, 0);
  b.strxy("C+Z 2s to Start", 0, 1);
  const sim::Picos prompt = clock.now() - start;
  std::printf("missing display: lcd_init %.2f ms, the two prompt lines %.2f ms\n", sim::to_ms(init), sim::to_ms(prompt));
  // The counted start-up waits (some 70 ms at 168 MHz), one bounded busy wait (at most 16 ms)
  // and four short retries.
  EXPECT_LT(init, sim::ms(90));
  EXPECT_LT(prompt, sim::ms(10)) << "33 bytes";
}

TEST(LcdOnTheImage, ACableComingLooseIsGivenUpOnWithinAFewMilliseconds) {
  ImageBoard b;
  b.call("lcd_init");
  b.lcd.disconnect();
  sim::Clock& clock = b.chip.clock();
  const sim::Picos start = clock.now();
  b.call("lcd_writecommand", {Arg::u32(0x01)});
  const sim::Picos wait = clock.now() - start;
  std::printf("bounded busy wait on the image: %.2f ms\n", sim::to_ms(wait));
  EXPECT_GE(wait, sim::us(2160)) << "a slow controller's clear must not be cut short";
  EXPECT_LE(wait, sim::ms(16)) << "a clear's usual 1.52 ms, then 1200 polls of some 5 us at 168 MHz";
}

}  // namespace
}  // namespace lcdtest
