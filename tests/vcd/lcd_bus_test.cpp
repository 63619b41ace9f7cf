// The LCD's lines in the waveforms, read by sigrok-cli's parallel decoder clocked on E's falling
// edge (where the HD44780 takes a nibble), against what the display model itself received.
#include <gtest/gtest.h>

#include <fstream>

#include "board/arm_board.h"
#include "board/vcd_writer.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "vcd_support.h"

namespace vcd_test {
namespace {

using sim::Hd44780Controller;

// A nibble on the bus as the decoder's word: DB4-DB7 in bits 0-3, RS in bit 4, RW in bit 5.
constexpr unsigned kRs = 0x10, kRw = 0x20;

// The nibbles behind the display's record of transfers: one per E pulse. The interface takes
// one nibble a transfer until a function set selects 4 bits (DL = 0), two after; a nibble it
// did not take is recorded alone.
std::vector<unsigned> nibbles_of(const std::deque<Hd44780Controller::Transfer>& transfers) {
  using Kind = Hd44780Controller::TransferKind;
  std::vector<unsigned> out;
  bool four_bit = false;
  for (const auto& t : transfers) {
    const bool rs = t.kind == Kind::kData || t.kind == Kind::kDataRead;
    const bool rw = t.kind == Kind::kStatusRead || t.kind == Kind::kDataRead;
    const unsigned lines = (rs ? kRs : 0u) | (rw ? kRw : 0u);
    if (!t.accepted) {
      out.push_back(lines | (t.value & 0xFu));
      continue;
    }
    out.push_back(lines | (t.value >> 4));
    if (four_bit) out.push_back(lines | (t.value & 0xFu));
    if (t.kind == Kind::kInstruction && (t.value & 0xE0u) == 0x20u) four_bit = (t.value & 0x10u) == 0;
  }
  return out;
}

TEST(LcdWaveforms, ParallelDecoderGivesTheNibblesTheDisplayReceived) {
  sim::ArmBoard board;
  sim::Emulator emulator(board.chip(), QUILMOR_IMAGE);
  sim::scenario::EmulatorExecutor executor(emulator);
  sim::scenario::ScenarioRunner runner(board, executor);
  const std::string path = temp_path("lcd.vcd");
  std::ofstream file(path, std::ios::binary);
  sim::VcdWriter vcd(file, board, sim::default_vcd_pins());
  // The start-up, the off prompt and its blinking: every kind of transfer the firmware makes.
  sim::scenario::RunOptions options;
  options.until = sim::ms(1500);
  runner.run(sim::scenario::parse_scenario("0 stick 128 128\n", "lcd"), options);
  ASSERT_TRUE(vcd.finish());
  file.close();

  const auto expected = nibbles_of(board.lcd().transfers());
  ASSERT_GT(expected.size(), 100u);
  std::vector<unsigned> decoded;
  for (const auto& line : sigrok(path,
                                 "-P parallel:clk=PD4:d0=PD1:d1=PD3:d2=PD5:d3=PD7:d4=PD0:d5=PD2:clock_edge=falling "
                                 "-A parallel=items"))
    decoded.push_back(std::stoul(line.substr(line.find(": ") + 2), nullptr, 16));
  // The decoder shows an item when the next clock edge ends it: the last nibble has none.
  auto shown = expected;
  shown.pop_back();
  EXPECT_EQ(decoded, shown);
}

}  // namespace
}  // namespace vcd_test
