// The Nunchuk model's timing: the conversion after a request, and the stricter figures (power-up
// before the handshake, writes right after a report read) that only some units show. First on
// the firmware's own driver with the gaps set by the test, then the image under each setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "devices/nunchuk.h"
#include "nunchuk.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "tests/support/board_test.h"
#include "tests/support/findings.h"
#include "vorn_stm32f4_i2c.h"

namespace {

using Report = sim::Nunchuk::Report;
constexpr uint8_t kAddressByte = 0x52 << 1;
constexpr Report kFirst = {10, 20, 30, 40, 50, 0x2B}, kSecond = {60, 70, 80, 90, 100, 0x2B};
constexpr Report kAllHigh = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct GapCase {
  const char* name;
  bool strict;
  sim::Picos power_to_handshake;  // the Nunchuk's power comes on with the board
  sim::Picos read_to_request;     // the first report read to the request for the second
  sim::Picos request_to_read;     // that request to the second read
  Report second_read;             // what the second read gets
  const char* finding;            // a word of the one diagnostic expected, or nullptr
};

class NunchukGaps : public ::testing::TestWithParam<GapCase>, protected test_support::ClockedBoard {};

TEST_P(NunchukGaps, EachGapGetsWhatTheNunchukWouldAnswer) {
  const GapCase& c = GetParam();
  sim::Nunchuk nunchuk(board.clock(), board.diagnostics());
  nunchuk.set_strict_timing(c.strict);
  board.i2c(1).wire(port('B'), 6, port('B'), 7);
  board.i2c(1).attach(sim::Nunchuk::kAddress, nunchuk);
  std::array<uint8_t, 6> bytes{};
  auto read = [&] {
    VORN_I2C_ReadMultiNoRegister(I2C1, kAddressByte, bytes.data(), 6);
    run_for(sim::us(20));
    return Report(bytes);
  };
  auto request = [&] {
    nunchuk_SendZero();
    run_for(sim::us(20));
  };

  run_for(c.power_to_handshake);
  nunchuk_Init(I2C1, kAddressByte, VORN_I2C_PinsPack_1, 100000);
  run_for(sim::us(20));
  nunchuk.set_report(kFirst);
  request();
  run_for(sim::ms(2));
  const Report first = read();
  run_for(c.read_to_request);
  nunchuk.set_report(kSecond);
  request();
  run_for(c.request_to_read);
  EXPECT_EQ(read(), c.second_read);

  // The pins' own pull-ups give the one wiring finding such a board carries; the rest is the
  // Nunchuk's.
  const std::vector<sim::Finding> findings = test_support::apart_from_wiring(board.diagnostics());
  if (c.finding == nullptr) {
    EXPECT_EQ(first, kFirst);
    EXPECT_TRUE(findings.empty()) << board.diagnostics().describe();
  } else {
    ASSERT_EQ(findings.size(), 1u) << board.diagnostics().describe();
    EXPECT_EQ(findings[0].source, "Nunchuk");
    EXPECT_NE(findings[0].message.find(c.finding), std::string::npos) << findings[0].message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timing, NunchukGaps,
    ::testing::Values(
        // The usual figures take what the control loop does: the handshake at once, the request
        // right after a read, the confirming read 2 ms after its request.
        GapCase{"UsualTakesTheLoopsTiming", false, 0, 0, sim::ms(2), kSecond, nullptr},
        GapCase{"UsualReadBeforeTheConversionGetsTheReportBefore", false, 0, 0, sim::us(500), kFirst, "conversion"},
        GapCase{"StrictWithRoomEverywhere", true, sim::ms(25), sim::ms(6), sim::ms(2), kSecond, nullptr},
        GapCase{"StrictReadBeforeTheConversion", true, sim::ms(25), sim::ms(6), sim::us(500), kFirst, "conversion"},
        // Too soon after power-up the handshake is not taken: every byte reads high.
        GapCase{"StrictHandshakeTooSoonAfterPowerUp", true, sim::ms(2), sim::ms(6), sim::ms(2), kAllHigh, "power-up"},
        // A request right after a read is missed: the read goes on from where the pointer
        // stood, past the report, where nothing is stored.
        GapCase{"StrictRequestTooSoonAfterARead", true, sim::ms(25), sim::ms(1), sim::ms(2), kAllHigh, "misses writes"}),
    [](const auto& test_param) { return std::string(test_param.param.name); });

using NunchukTiming = test_support::BoardTest<>;

TEST_F(NunchukTiming, WithoutAClockItAnswersAtOnceAndChecksNothing) {
  sim::Nunchuk nunchuk;
  nunchuk.set_strict_timing(true);
  board.i2c(1).attach(sim::Nunchuk::kAddress, nunchuk);
  nunchuk_Init(I2C1, kAddressByte, VORN_I2C_PinsPack_1, 100000);
  nunchuk.set_report(kSecond);
  nunchuk_SendZero();
  EXPECT_EQ(nunchuk_Update(), 1);
  EXPECT_EQ(nunchuk_GetJoystickX(), 60 - 124);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

TEST_F(NunchukTiming, BothHandshakesAreTakenAndTheOldSetUpStillEncrypts) {
  for (uint8_t init_value : {0x00, 0x01}) {
    test_support::ClockedBoard fresh;  // a board and a Nunchuk for each handshake
    sim::Nunchuk nunchuk(fresh.board.clock(), fresh.board.diagnostics());
    nunchuk.set_strict_timing(true);
    fresh.board.i2c(1).attach(sim::Nunchuk::kAddress, nunchuk);
    fresh.run_for(sim::ms(20));
    VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
    for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{0xF0, 0x55}, {0xFB, init_value}}) {
      VORN_I2C_Start(I2C1, kAddressByte, 0, 0);
      VORN_I2C_WriteData(I2C1, reg);
      VORN_I2C_WriteData(I2C1, value);
      VORN_I2C_Stop(I2C1);
      fresh.run_for(sim::us(20));  // no pause between the two writes
    }
    EXPECT_TRUE(nunchuk.initialised()) << int(init_value);
    EXPECT_FALSE(nunchuk.encrypted());
    EXPECT_TRUE(fresh.board.diagnostics().empty()) << fresh.board.diagnostics().describe();
  }
}

// The image through power-up, the gesture and a few seconds of steering, with the Nunchuk
// given time (the arm's board leaves that to the lead's wiring): the usual figures find nothing;
// the strict ones are printed, a finding about the firmware rather than a test of it.
struct TimedRun {
  std::vector<sim::Finding> findings;
  std::vector<std::string> last_screen;
};
TimedRun run_with_timing(bool strict) {
  sim::ArmBoard arm;
  arm.nunchuk().connect(arm.clock(), arm.chip().diagnostics());
  arm.nunchuk().set_strict_timing(strict);
  sim::Emulator emulator(arm.chip(), QUILMOR_IMAGE);
  sim::scenario::ScenarioRunner runner(arm, emulator);
  const auto trace = runner.run(sim::scenario::load_scenario(std::string(QUILMOR_TEST_DIR) + "/../e2e/power_on.scn"));
  EXPECT_EQ(trace.fault(), nullptr);
  TimedRun out{arm.chip().diagnostics().findings(), {}};
  const auto screens = trace.all<sim::scenario::LcdEvent>();
  if (!screens.empty()) out.last_screen = {screens.back().rows[0], screens.back().rows[1]};
  return out;
}

TEST(NunchukTimingOnTheImage, TheUsualFiguresFindNothingInTheFirmware) {
  const TimedRun run = run_with_timing(false);
  EXPECT_EQ(run.last_screen, (std::vector<std::string>{"X:0    Y:0    C0", "R:0    P:0    Z0"}));
  for (const auto& f : run.findings)
    if (!sim::is_wiring_finding(f)) ADD_FAILURE() << f.source << " at " << sim::to_ms(f.when) << " ms: " << f.message;
}

TEST(NunchukTimingOnTheImage, TheStrictFiguresFindings) {
  const TimedRun run = run_with_timing(true);
  for (const auto& f : run.findings) {
    std::printf("strict Nunchuk timing: %s at %.3f ms: %s\n", f.source.c_str(), sim::to_ms(f.when), f.message.c_str());
  }
  if (run.last_screen.size() == 2) {
    std::printf("strict Nunchuk timing: last screen \"%s\" / \"%s\"\n", run.last_screen[0].c_str(), run.last_screen[1].c_str());
  }
}

}  // namespace
