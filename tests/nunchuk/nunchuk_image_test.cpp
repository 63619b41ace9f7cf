// The Nunchuk driver as built into the firmware image, run by the emulated core on the board
// models with the Nunchuk on I2C1: the bus traffic and the readings a person would get, and
// the angles of the target's own double-precision arithmetic against the host build's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "devices/nunchuk.h"
#include "nunchuk.h"
#include "stm32f4xx.h"
#include "periph/i2c_bus.h"
#include "tests/support/findings.h"
#include "tests/support/i2c_devices.h"

namespace {

using test_support::transcript;
using Lines = std::vector<std::string>;
using sim::Arg;

constexpr uint32_t kAddressByte = 0x52 << 1;

class NunchukImage : public ::testing::Test {
 protected:
  NunchukImage() : cpu(arm.chip(), QUILMOR_IMAGE) {}
  void SetUp() override {
    // Reset, data and clock set-up as on the board, up to the controller's entry.
    const auto run = cpu.run_to("main", sim::ms(500));
    ASSERT_EQ(run.reason, sim::StopReason::kBreakpoint) << (cpu.fault() ? cpu.fault()->describe() : "");
  }
  int call(const char* function, const std::vector<Arg>& args = {}) {
    const sim::CallResult r = cpu.call(function, args);
    EXPECT_TRUE(r.ok) << function << ": " << r.error;
    return r.i32();
  }
  void init() {
    call("nunchuk_Init", {Arg::u32(I2C1_BASE), Arg::u32(kAddressByte), Arg::u32(0), Arg::u32(100000)});
  }
  sim::I2c& bus() { return arm.nunchuk_bus(); }

  sim::ArmBoard arm;  // the Nunchuk on I2C1, PB6/PB7
  sim::Stm32f407& chip = arm.chip();
  sim::Nunchuk& nunchuk = arm.nunchuk();
  sim::Emulator cpu;
};

TEST_F(NunchukImage, InitThenUpdateGivesWhatTheNunchukSensesWithExactlyTheExpectedTraffic) {
  init();
  nunchuk.set_stick(30, 250);  // JX -94, JY 118
  nunchuk.set_accel(460, 540, 660);  // AX -50, AY 50, AZ 200: roll -14, pitch 11
  nunchuk.set_buttons(false, true);  // (C alone would make byte 5 read 0x01 here)
  call("nunchuk_SendZero");
  // The control loop reads 50 ms (the gesture's confirmation 2 ms) after its request: the
  // Nunchuk's conversion is over by then.
  chip.clock().advance_to(chip.clock().now() + sim::ms(2));
  EXPECT_EQ(call("nunchuk_Update"), 1);
  cpu.run_for(sim::us(50));

  Lines expected{"START", "ADDR 0x52 W ACK", "0xF0 ACK", "0x55 ACK", "STOP",  //
                 "START", "ADDR 0x52 W ACK", "0xFB ACK", "0x01 ACK", "STOP",  //
                 "START", "ADDR 0x52 W ACK", "0x00 ACK", "STOP",              //
                 "START", "ADDR 0x52 R ACK"};
  const auto& r = nunchuk.state();
  for (size_t i = 0; i < r.size(); ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "0x%02X %s", r[i], i + 1 < r.size() ? "ACK" : "NACK");
    expected.push_back(line);
  }
  expected.push_back("STOP");
  EXPECT_EQ(transcript(bus()), expected);

  EXPECT_EQ(call("nunchuk_GetJoystickX"), -94);
  EXPECT_EQ(call("nunchuk_GetJoystickY"), 118);
  EXPECT_EQ(call("nunchuk_GetPitch"), 11);
  EXPECT_EQ(call("nunchuk_GetRoll"), -14);
  EXPECT_EQ(call("nunchuk_GetC"), 0);
  EXPECT_EQ(call("nunchuk_GetZ"), 1);
  // Only the wiring's finding (the pins' own pull-ups rise too slowly) may be there.
  EXPECT_TRUE(test_support::clean_apart_from_wiring(chip.diagnostics()))
      << chip.diagnostics().describe();
}

TEST_F(NunchukImage, WithNoNunchukEveryWaitRunsOutAndTheReportIsInvalid) {
  bus().detach(sim::Nunchuk::kAddress);
  init();
  bus().clear_events();
  const sim::Picos before = chip.clock().now();
  EXPECT_EQ(call("nunchuk_Update"), 0);
  const sim::Picos spent = chip.clock().now() - before;
  cpu.run_for(sim::us(50));
  EXPECT_EQ(transcript(bus()), (Lines{"RESTART", "ADDR 0x52 R NACK", "STOP"}));
  EXPECT_EQ(call("nunchuk_GetC"), 1);
  EXPECT_EQ(call("nunchuk_GetJoystickY"), -123);
  // Seven waits of 20000 passes: milliseconds, not a hang.
  EXPECT_GT(spent, sim::ms(1));
  EXPECT_LT(spent, sim::ms(100));
  std::printf("absent Nunchuk: one nunchuk_Update takes %.2f ms\n", sim::to_ms(spent));
}

// Every acceleration the Nunchuk can report gives the same whole-degree angle on the target
// (single-precision FPU, newlib's acos/atan2) as on the host.
TEST_F(NunchukImage, PitchAndRollAgreeWithTheHostBuildOverTheWholeRange) {
  for (int count = 0; count < 1024; ++count) {
    const float ay = static_cast<float>(count) - 490.0f;
    ASSERT_EQ(call("nunchuk_PitchOf", {Arg::f32(ay)}), nunchuk_PitchOf(ay)) << "AY " << ay;
  }
  // The table's points, where truncation meets whole degrees, then a grid over all counts.
  const std::vector<std::pair<float, float>> points{{0, 100}, {100, 100}, {100, 0}, {0, -100}, {0, 0}, {-50, 200}};
  for (const auto& [ax, az] : points) {
    EXPECT_EQ(call("nunchuk_RollOf", {Arg::f32(ax), Arg::f32(az)}), nunchuk_RollOf(ax, az)) << ax << "," << az;
  }
  EXPECT_EQ(call("nunchuk_RollOf", {Arg::f32(100), Arg::f32(100)}), 45);
  EXPECT_EQ(call("nunchuk_RollOf", {Arg::f32(-50), Arg::f32(200)}), -14);
  for (int x = 0; x < 1024; x += 7) {
    for (int z = 0; z < 1024; z += 7) {
      const float ax = static_cast<float>(x) - 510.0f, az = static_cast<float>(z) - 460.0f;
      ASSERT_EQ(call("nunchuk_RollOf", {Arg::f32(ax), Arg::f32(az)}), nunchuk_RollOf(ax, az))
          << "AX " << ax << " AZ " << az;
    }
  }
}

// Start-up with the Nunchuk still holding SDA low from a transmission that a reset cut short:
// the image frees the bus with SCL clocks and a STOP at standard-mode timing (NXP UM10204,
// table 10), before the peripheral takes the pins for the handshake.
TEST_F(NunchukImage, AHeldBusIsClockedFreeAtStandardModeTimingBeforeTheHandshake) {
  constexpr int kScl = 6, kSda = 7, kReleaseAfter = 3;
  struct Edge {
    sim::Picos t;
    int pin;
    bool level;
  };
  std::vector<Edge> edges;
  sim::Gpio& port_b = chip.gpio(1);
  // A device on the SDA wire holds it low; the pins read the wires.
  sim::OpenDrainLine& sda_line = chip.i2c(1).lines().sda();
  const int holder = sda_line.add_driver();
  int falls = 0;
  sda_line.pull_low(holder, true);
  port_b.pin(kScl).subscribe([&](bool level) {
    edges.push_back({chip.clock().now(), kScl, level});
    if (!level && ++falls == kReleaseAfter) sda_line.pull_low(holder, false);
  });
  port_b.pin(kSda).subscribe([&](bool level) { edges.push_back({chip.clock().now(), kSda, level}); });

  call("VORN_DELAY_Init");  // as main does before the Nunchuk's set-up: Delay is calibrated
  edges.clear();            // from the pull-ups switched on here, the recovery proper
  init();
  cpu.run_for(sim::us(50));

  // SCL low and high phases: tLOW >= 4.7 us, tHIGH >= 4.0 us. SDA's release by the device
  // comes in the third low phase; the STOP's SDA rise comes >= 4.0 us (tSU;STO) after SCL rose.
  std::optional<sim::Picos> scl_fell, scl_rose;
  std::optional<sim::Picos> stop_at;
  sim::Picos shortest_low = sim::ms(1), shortest_high = sim::ms(1);
  int scl_falls = 0;
  for (const Edge& e : edges) {
    if (stop_at) break;  // the recovery is over; the peripheral's handshake follows on the same wires
    if (e.pin == kScl && !e.level) {
      ++scl_falls;
      if (scl_rose) {
        EXPECT_GE(e.t - *scl_rose, sim::ns(4000)) << "SCL high before fall " << scl_falls;
        shortest_high = std::min(shortest_high, e.t - *scl_rose);
      }
      scl_fell = e.t;
    } else if (e.pin == kScl && e.level) {
      if (scl_fell) {
        EXPECT_GE(e.t - *scl_fell, sim::ns(4700)) << "SCL low before rise " << scl_falls;
        shortest_low = std::min(shortest_low, e.t - *scl_fell);
      }
      scl_rose = e.t;
    } else if (e.pin == kSda && e.level && scl_falls > kReleaseAfter) {
      ASSERT_TRUE(scl_rose && scl_fell && *scl_rose > *scl_fell) << "SDA rose while SCL was low";
      EXPECT_GE(e.t - *scl_rose, sim::ns(4000)) << "STOP set-up";
      stop_at = e.t;
    }
  }
  std::printf("bus recovery: SCL low >= %.2f us, high >= %.2f us\n", sim::to_us(shortest_low), sim::to_us(shortest_high));
  // Three clocks to free SDA, and the STOP's own fall of SCL.
  EXPECT_EQ(scl_falls, kReleaseAfter + 1);
  ASSERT_TRUE(stop_at.has_value());
  // Bus free time before the handshake's START: tBUF >= 4.7 us.
  ASSERT_FALSE(bus().events().empty());
  EXPECT_GE(bus().events().front().when - *stop_at, sim::ns(4700));
  EXPECT_EQ(transcript(bus())[1], "ADDR 0x52 W ACK");
  EXPECT_TRUE(nunchuk.initialised());
  EXPECT_TRUE(test_support::clean_apart_from_wiring(chip.diagnostics()))
      << chip.diagnostics().describe();
}

}  // namespace
