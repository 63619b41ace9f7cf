// The models' declarations of what their events reach (core/peripheral.h, clause 4), held to
// what the events do on the image: at every event declared narrow, every register outside its
// reach reads the same just after it as just before, nothing becomes pending, and nothing it
// leads to comes sooner than its lead allowed; and the trace is the same whether the loops are
// jumped on the strength of the declarations or not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"

namespace sim {
namespace {

using namespace scenario;

// A block's registers that can be read without changing anything, and its reach bit.
struct Block {
  std::string name;
  Reach reach;
  std::function<std::vector<uint32_t>()> read;
};

std::vector<uint32_t> words(Peripheral& model, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t offset = 0; offset <= last; offset += 4) v.push_back(model.read(offset, 4));
  return v;
}

std::vector<Block> readable_blocks(Stm32f407& chip) {
  std::vector<Block> out;
  for (int port = 0; port < Stm32f407::kGpioPorts; ++port) {
    Gpio& g = chip.gpio(port);
    out.push_back({g.name(), g.reach(), [&g] { return words(g, 0x24); }});  // MODER..AFRH
  }
  for (int n = 1; n <= Stm32f407::kTimers; ++n) {
    Timer& t = chip.tim(n);
    out.push_back({t.name(), t.reach(), [&t] { return words(t, 0x50); }});  // CR1..OR
  }
  for (int n = 1; n <= 3; ++n) {
    I2c& i = chip.i2c(n);  // SR1 and DR reads are half a clearing sequence: their values as kept
    out.push_back({i.name(), i.reach(), [&i] {
                     return std::vector<uint32_t>{i.cr1(), i.cr2(), i.oar1(), i.ccr(), i.trise(), i.sr1(), i.sr2()};
                   }});
  }
  SysTickTimer& systick = chip.systick();
  out.push_back({"SysTick", systick.reach(), [&systick] {
                   return std::vector<uint32_t>{systick.ctrl(), systick.load(), systick.current()};
                 }});
  // The core: what is pending, and the clock it runs on.
  Nvic& nvic = chip.nvic();
  Clock& clock = chip.clock();
  out.push_back({"core", kReachCore, [&nvic, &clock] {
                   std::vector<uint32_t> v{clock.core_hz()};
                   for (int e = 1; e < Nvic::kExceptions; ++e) v.push_back(nvic.pending(e));
                   return v;
                 }});
  return out;
}

// Boot, the power-on gesture, then the stick swept to and fro: the Nunchuk read all along, the
// display rewritten, the servos pulsing and moving.
constexpr const char* kSteered =
    "0 stick 128 128\n0 accel 510 510 710\n0 buttons c z\n2500ms buttons none\n"
    "9s stick 0 128\n+700ms stick 255 128\n+700ms stick 128 255\n+700ms stick 128 0\n"
    "+700ms buttons c\n+700ms buttons none\n+700ms stick 40 200\n+700ms stick 128 128\n";

struct Checked {
  uint64_t narrow = 0, i2c_lines = 0, lcd_data = 0, timer_matches = 0;
  uint64_t wrong = 0;
};

Checked check_declarations(const std::vector<std::string>& board_settings) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  EmulatorExecutor executor(emulator);
  ScenarioRunner runner(board, executor);
  Stm32f407& chip = board.chip();
  const std::vector<Block> blocks = readable_blocks(chip);
  std::vector<std::vector<uint32_t>> before(blocks.size());
  Checked c;
  chip.clock().watch_events([&](Reach reach, bool after) {
    if (reach == kReachEverything) return;
    if (!after) {
      ++c.narrow;
      c.i2c_lines += reach == chip.gpio(1).reach();  // SCL and SDA on PB6/PB7
      c.lcd_data += reach == chip.gpio(3).reach();   // the display's data lines on port D
      c.timer_matches += (reach & chip.tim(4).reach()) != 0;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      if ((blocks[i].reach & reach) != 0) continue;
      if (!after) {
        before[i] = blocks[i].read();
      } else if (blocks[i].read() != before[i] && ++c.wrong <= 5) {
        ADD_FAILURE() << "an event declared to reach " << std::hex << reach << " changed " << blocks[i].name
                      << " at " << std::dec << to_ms(chip.clock().now()) << " ms";
      }
    }
  });
  RunOptions options;
  options.board = board_settings;
  options.until = ms(12'000);
  runner.run(parse_scenario(kSteered, "steered.scn"), options);
  chip.clock().watch_events(nullptr);
  EXPECT_EQ(chip.clock().broken_promises(), 0u) << "an event came sooner than the lead of the one that led to it";
  return c;
}

// The typical board, slow lines (the capacitance corner) and fast ones (external pull-ups, whose
// rises end long before the next step).
TEST(Reach, NarrowEventsChangeNothingOutsideTheirReach) {
  for (const std::vector<std::string>& settings : std::vector<std::vector<std::string>>{
           {}, {"i2c-capacitance=100pF"}, {"i2c-pullup=2200"}}) {
    const std::string corner = settings.empty() ? "typical" : settings[0];
    const Checked c = check_declarations(settings);
    EXPECT_EQ(c.wrong, 0u) << corner;
    // Each kind of narrow event was met, many times.
    EXPECT_GT(c.i2c_lines, 10000u) << corner;
    EXPECT_GT(c.lcd_data, 1000u) << corner;
    EXPECT_GT(c.timer_matches, 100u) << corner;
  }
}

std::string steered_trace(bool fast_forward, bool narrowing) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  emulator.set_fast_forward(fast_forward);
  board.clock().set_narrowing(narrowing);
  EmulatorExecutor executor(emulator);
  ScenarioRunner runner(board, executor);
  RunOptions options;
  options.bus_events = true;
  options.until = ms(12'000);
  const Trace trace = runner.run(parse_scenario(kSteered, "steered.scn"), options);
  return trace.json_lines(false);
}

// The loops jumped across narrow events give what executing every instruction gives, and what
// jumping them only up to the next event gives: the same LCD texts, pulses and bus bytes at the
// same times.
TEST(Reach, JumpingAcrossNarrowEventsLeavesTheTraceAsItIs) {
  const std::string narrowed = steered_trace(true, true);
  EXPECT_NE(narrowed.find("\"event\":\"i2c\""), std::string::npos);
  EXPECT_NE(narrowed.find("\"event\":\"pulse\""), std::string::npos);
  EXPECT_EQ(narrowed, steered_trace(true, false)) << "against every event reaching everything";
  EXPECT_EQ(narrowed, steered_trace(false, true)) << "against every instruction executed";
}

}  // namespace
}  // namespace sim
