// The Nunchuk driver on the I2C model with the Nunchuk model on I2C1 (PB6/PB7): the bytes of
// the handshake, the request and the report, the decoding of what the Nunchuk senses, and a
// Nunchuk that is absent, pulled out or reached through the wrong pins.
#include "nunchuk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/nunchuk.h"
#include "tests/support/attached_board.h"
#include "tests/support/findings.h"
#include "tests/support/i2c_devices.h"
#include "vorn_stm32f4_delay.h"

namespace {

using test_support::transcript;
using Lines = std::vector<std::string>;
using Report = sim::Nunchuk::Report;

constexpr uint8_t kAddressByte = 0x52 << 1;

std::string byte_line(uint8_t value, bool ack) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X %s", value, ack ? "ACK" : "NACK");
  return buf;
}

// The report read as it must look on the bus: five bytes acknowledged, the last not, STOP.
Lines report_read(const Report& bytes) {
  Lines lines{"START", "ADDR 0x52 R ACK"};
  for (size_t i = 0; i < bytes.size(); ++i) lines.push_back(byte_line(bytes[i], i + 1 < bytes.size()));
  lines.push_back("STOP");
  return lines;
}

class NunchukOnI2c1 : public ::testing::Test, protected test_support::ClockedBoard {
 protected:
  explicit NunchukOnI2c1(bool connected = true) {
    // As on the arm: PB6 SCL, PB7 SDA.
    bus().wire(port('B'), 6, port('B'), 7);
    if (connected) bus().attach(sim::Nunchuk::kAddress, nunchuk);
  }
  sim::I2c& bus() { return board.i2c(1); }
  void init(VORN_I2C_PinsPack_t pack = VORN_I2C_PinsPack_1) {
    nunchuk_Init(I2C1, kAddressByte, pack, 100000);
    settle();
  }
  // Lets the STOP that the firmware requested last go out on the bus.
  void settle() { run_for(sim::us(20)); }
  const sim::Diagnostics& diagnostics() { return board.diagnostics(); }

  sim::Nunchuk nunchuk;
};

TEST_F(NunchukOnI2c1, HandshakeRequestAndReportAreTheBytesOnTheBus) {
  init();
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W ACK", "0xF0 ACK", "0x55 ACK", "STOP",  //
                                      "START", "ADDR 0x52 W ACK", "0xFB ACK", "0x01 ACK", "STOP"}));
  EXPECT_TRUE(nunchuk.initialised());
  EXPECT_FALSE(nunchuk.encrypted());

  nunchuk.set_stick(200, 40);
  nunchuk.set_buttons(false, true);
  bus().clear_events();
  nunchuk_SendZero();
  EXPECT_EQ(nunchuk_Update(), 1);
  settle();

  Lines expected{"START", "ADDR 0x52 W ACK", "0x00 ACK", "STOP"};
  for (const auto& line : report_read(nunchuk.state())) expected.push_back(line);
  EXPECT_EQ(transcript(bus()), expected);
  EXPECT_EQ(nunchuk_GetJoystickX(), 200 - 124);
  EXPECT_EQ(nunchuk_GetJoystickY(), 40 - 132);
  EXPECT_EQ(nunchuk_GetC(), 0);
  EXPECT_EQ(nunchuk_GetZ(), 1);
  EXPECT_EQ(nunchuk.report_reads(), 1u);
  EXPECT_TRUE(test_support::clean_apart_from_wiring(diagnostics())) << diagnostics().describe();
}

TEST_F(NunchukOnI2c1, AReportReadIsCountedAndAnnouncedOnceItHasBeenAnswered) {
  std::vector<uint64_t> announced;
  nunchuk.on_report_read([&](uint64_t n) {
    announced.push_back(n);
    nunchuk.set_stick(static_cast<uint8_t>(124 + 10 * n), 132);  // seen from the next request on
  });
  init();
  // Straight after the handshake the register pointer stands past 0xFB: not a report.
  nunchuk_Update();
  EXPECT_EQ(nunchuk.report_reads(), 0u);
  for (int i = 0; i < 3; ++i) {
    nunchuk_SendZero();
    ASSERT_EQ(nunchuk_Update(), 1);
    settle();
    EXPECT_EQ(nunchuk_GetJoystickX(), 10 * i);
  }
  EXPECT_EQ(announced, (std::vector<uint64_t>{1, 2, 3}));
}

// What the Nunchuk senses, and what the driver must make of it.
struct DecodeCase {
  const char* name;
  std::function<void(sim::Nunchuk&)> sense;
  int valid;
  std::optional<int> jx, jy, pitch, roll, c, z;
};

Report raw(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5) { return {b0, b1, b2, b3, b4, b5}; }
auto report(Report r) {
  return [r](sim::Nunchuk& n) { n.set_report(r); };
}
// Acceleration counts with AY = y - 490, AX = x - 510, AZ = z - 460.
auto accel(uint16_t x, uint16_t y, uint16_t z) {
  return [=](sim::Nunchuk& n) { n.set_accel(x, y, z); };
}
auto buttons(bool c, bool z) {
  return [=](sim::Nunchuk& n) { n.set_buttons(c, z); };
}

class NunchukDecoding : public NunchukOnI2c1, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(NunchukDecoding, ReadingsFollowFromWhatTheNunchukSenses) {
  const DecodeCase& c = GetParam();
  init();
  c.sense(nunchuk);
  nunchuk_SendZero();
  EXPECT_EQ(nunchuk_Update(), c.valid);
  auto check = [](const char* what, std::optional<int> expected, int actual) {
    if (expected) {
      EXPECT_EQ(actual, *expected) << what;
    }
  };
  check("joystick X", c.jx, nunchuk_GetJoystickX());
  check("joystick Y", c.jy, nunchuk_GetJoystickY());
  check("pitch", c.pitch, nunchuk_GetPitch());
  check("roll", c.roll, nunchuk_GetRoll());
  check("C", c.c, nunchuk_GetC());
  check("Z", c.z, nunchuk_GetZ());
  EXPECT_TRUE(test_support::clean_apart_from_wiring(diagnostics())) << diagnostics().describe();
}

constexpr std::nullopt_t _ = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Reports, NunchukDecoding,
    ::testing::Values(
        // Validity: a 1 in bytes 1 to 5 is the mark of a timed-out read; byte 0 is not looked at.
        DecodeCase{"CHeldAloneLooksLikeATimeout", report(raw(124, 132, 127, 122, 140, 0x01)), 0, 0, 0, _, _, 1, 0},
        DecodeCase{"StickFullyLeftReadingOneIsValid", report(raw(1, 132, 127, 122, 140, 0x2B)), 1, -123, 0, _, _, 0, 0},
        DecodeCase{"AllOnesDecodeAsCHeldAndStickDownLeft", report(raw(1, 1, 1, 1, 1, 1)), 0, -123, -123, _, _, 1, 0},
        // A Nunchuk that lost power and missed its handshake answers with every line high.
        DecodeCase{"AllLinesHighIsNoReport", report(raw(255, 255, 255, 255, 255, 255)), 0, 123, 123, _, _, 0, 0},
        DecodeCase{"OneByteBelowAllHighIsAReport", report(raw(255, 255, 255, 255, 255, 0xFE)), 1, 123, 123, _, _, _, _},
        // Joystick: byte minus its centre, clamped to +-123.
        DecodeCase{"StickAtZeroClampsLow", report(raw(0, 0, 127, 122, 140, 0x2B)), 1, -123, -123, _, _, _, _},
        DecodeCase{"StickAtFullClampsHigh", report(raw(255, 255, 127, 122, 140, 0x2B)), 1, 123, 123, _, _, _, _},
        DecodeCase{"StickCentred", report(raw(124, 132, 127, 122, 140, 0x2B)), 1, 0, 0, _, _, _, _},
        // Buttons: 0 = held on the wire.
        DecodeCase{"BothButtonsHeld", buttons(true, true), 1, _, _, _, _, 1, 1},
        DecodeCase{"OnlyZHeld", buttons(false, true), 1, _, _, _, _, 0, 1},
        // Pitch: acos(AY / 210) in degrees, minus 65, clamped to +-65; no angle beyond 1 g.
        DecodeCase{"PitchLevel", accel(510, 490, 560), 1, _, _, 25, _, _, _},
        DecodeCase{"PitchAY50", accel(510, 540, 560), 1, _, _, 11, _, _, _},
        DecodeCase{"PitchAYMinus50", accel(510, 440, 560), 1, _, _, 38, _, _, _},
        DecodeCase{"PitchAY210", accel(510, 700, 560), 1, _, _, -65, _, _, _},
        DecodeCase{"PitchAYMinus210Clamped", accel(510, 280, 560), 1, _, _, 65, _, _, _},
        DecodeCase{"PitchAY211HasNoAngle", accel(510, 701, 560), 1, _, _, -65, _, _, _},
        DecodeCase{"PitchAYMinus211HasNoAngle", accel(510, 279, 560), 1, _, _, -65, _, _, _},
        // Roll: atan2(AX, AZ) in degrees, truncated toward zero, clamped to +-65.
        DecodeCase{"RollFlat", accel(510, 490, 560), 1, _, _, _, 0, _, _},
        DecodeCase{"Roll45", accel(610, 490, 560), 1, _, _, _, 45, _, _},
        DecodeCase{"Roll90Clamped", accel(610, 490, 460), 1, _, _, _, 65, _, _},
        DecodeCase{"Roll180Clamped", accel(510, 490, 360), 1, _, _, _, 65, _, _},
        DecodeCase{"RollNoAcceleration", accel(510, 490, 460), 1, _, _, _, 0, _, _},
        DecodeCase{"RollMinus14TruncatedTowardZero", accel(460, 490, 660), 1, _, _, _, -14, _, _},
        // The two low bits of X sit in byte 5 bits 3-2: 127 * 4 + 2 = 510 is AX 0, + 0 is AX -2.
        DecodeCase{"LowBitsOfXCount", report(raw(124, 132, 127, 122, 140, 0x2B)), 1, _, _, _, 0, _, _},
        DecodeCase{"LowBitsOfXMissing", report(raw(124, 132, 127, 122, 140, 0x23)), 1, _, _, _, -1, _, _}),
    [](const auto& test_param) { return std::string(test_param.param.name); });

TEST_F(NunchukOnI2c1, PulledOutItNacksAndPluggedBackItSendsNoReportUntilItsHandshake) {
  init();
  nunchuk_SendZero();
  ASSERT_EQ(nunchuk_Update(), 1);
  settle();

  nunchuk.unplug();
  bus().clear_events();
  nunchuk_SendZero();
  EXPECT_EQ(nunchuk_Update(), 0);
  settle();
  // The request's Start runs out and leaves the bus held; the read restarts and ends with STOP.
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W NACK", "RESTART", "ADDR 0x52 R NACK", "STOP"}));
  EXPECT_FALSE(bus().master());

  // Powered up afresh, it answers but has nothing to report: the lines stay high. The driver
  // sends no new handshake, and refuses the all-high report.
  nunchuk.plug();
  bus().clear_events();
  nunchuk_SendZero();
  EXPECT_EQ(nunchuk_Update(), 0);
  settle();
  EXPECT_EQ(transcript(bus()).back(), "STOP");
  EXPECT_EQ(bus().events()[bus().events().size() - 2].value, 0xFF);
  EXPECT_FALSE(nunchuk.initialised());
  EXPECT_EQ(nunchuk_GetJoystickX(), 123);
  EXPECT_EQ(nunchuk_GetC(), 0);
  EXPECT_EQ(nunchuk.report_reads(), 1u);
  EXPECT_TRUE(test_support::clean_apart_from_wiring(diagnostics())) << diagnostics().describe();
}

TEST_F(NunchukOnI2c1, PulledOutDuringAReportTheRestOfItReadsHigh) {
  init();
  nunchuk.set_report(raw(10, 20, 30, 40, 50, 0x2B));
  nunchuk_SendZero();
  settle();
  int bytes_seen = 0;
  bus().add_observer([&](const sim::I2cEvent& e) {
    if (e.kind == sim::I2cEvent::Kind::kByte && e.read && ++bytes_seen == 3) nunchuk.unplug();
  });
  bus().clear_events();
  nunchuk_Update();
  settle();
  EXPECT_EQ(transcript(bus()), report_read(raw(10, 20, 30, 0xFF, 0xFF, 0xFF)));
  EXPECT_FALSE(bus().master());
}

class AbsentNunchuk : public NunchukOnI2c1 {
 protected:
  AbsentNunchuk() : NunchukOnI2c1(false) {}
};

TEST_F(AbsentNunchuk, NothingAnswersEveryReportIsInvalidAndNothingHangs) {
  init();
  // Neither write gets past its address; the second START is a repeated one on the held bus.
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W NACK", "RESTART", "ADDR 0x52 W NACK"}));
  bus().clear_events();
  EXPECT_EQ(nunchuk_Update(), 0);
  settle();
  EXPECT_EQ(transcript(bus()), (Lines{"RESTART", "ADDR 0x52 R NACK", "STOP"}));
  // Six bytes of 1: C held, Z released, joystick at -123 and -131 before clamping.
  EXPECT_EQ(nunchuk_GetC(), 1);
  EXPECT_EQ(nunchuk_GetZ(), 0);
  EXPECT_EQ(nunchuk_GetJoystickX(), -123);
  EXPECT_EQ(nunchuk_GetJoystickY(), -123);
  EXPECT_TRUE(test_support::clean_apart_from_wiring(diagnostics())) << diagnostics().describe();
}

TEST_F(NunchukOnI2c1, ThroughPinsItIsNotWiredToTheNunchukHearsNothing) {
  init(VORN_I2C_PinsPack_2);  // PB8/PB9, while the Nunchuk hangs on PB6/PB7
  EXPECT_FALSE(nunchuk.initialised());
  EXPECT_EQ(nunchuk_Update(), 0);
  ASSERT_FALSE(diagnostics().empty());
  EXPECT_NE(diagnostics().findings()[0].message.find("PB6"), std::string::npos) << diagnostics().describe();
}

TEST_F(NunchukOnI2c1, ItsIdentityReadsBackThroughTheRegisterPointer) {
  init();
  VORN_I2C_Start(I2C1, kAddressByte, 0, 0);
  VORN_I2C_WriteData(I2C1, 0xFA);
  VORN_I2C_Stop(I2C1);
  std::array<uint8_t, 6> id{};
  VORN_I2C_ReadMultiNoRegister(I2C1, kAddressByte, id.data(), 6);
  EXPECT_EQ(id, (std::array<uint8_t, 6>{0x00, 0x00, 0xA4, 0x20, 0x00, 0x00}));
}

TEST_F(NunchukOnI2c1, SetUpTheOldWayItsReportsComeEncrypted) {
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  VORN_I2C_Start(I2C1, kAddressByte, 0, 0);
  VORN_I2C_WriteData(I2C1, 0x40);
  VORN_I2C_WriteData(I2C1, 0x00);
  VORN_I2C_Stop(I2C1);
  nunchuk.set_report(raw(0x80, 0x7F, 0x00, 0x10, 0xFF, 0x2B));
  nunchuk_Init(I2C1, kAddressByte, VORN_I2C_PinsPack_1, 100000);  // the unencrypted handshake undoes it
  EXPECT_FALSE(nunchuk.encrypted());

  nunchuk.unplug();
  nunchuk.plug();
  VORN_I2C_Start(I2C1, kAddressByte, 0, 0);
  VORN_I2C_WriteData(I2C1, 0x40);
  VORN_I2C_WriteData(I2C1, 0x00);
  VORN_I2C_Stop(I2C1);
  EXPECT_TRUE(nunchuk.encrypted());
  nunchuk_SendZero();
  std::array<uint8_t, 6> bytes{};
  VORN_I2C_ReadMultiNoRegister(I2C1, kAddressByte, bytes.data(), 6);
  // Each byte as (x ^ 0x17) + 0x17.
  EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0xAE, 0x7F, 0x2E, 0x1E, 0xFF, 0x53}));
}

// The control loop's passes against the tick: each reads a report, then asks for the next,
// `period_ms` apart. What a pass's read did besides reading: the write transfers it started
// (a handshake is two).
class NunchukPasses : public NunchukOnI2c1 {
 protected:
  struct Pass {
    uint32_t at_ms;
    int valid;
    int writes;  // write transfers addressed during nunchuk_Update
  };
  Pass pass() {
    bus().clear_events();
    const int valid = nunchuk_Update();
    settle();
    int writes = 0;
    for (const auto& e : bus().events()) writes += e.kind == sim::I2cEvent::Kind::kAddress && !e.read;
    nunchuk_SendZero();
    settle();
    const Pass p{VORN_Time, valid, writes};
    VORN_Time = VORN_Time + kPeriodMs;
    return p;
  }
  // Passes until the tick reaches `until_ms`.
  std::vector<Pass> passes_until(uint32_t until_ms) {
    std::vector<Pass> out;
    while (VORN_Time < until_ms) out.push_back(pass());
    return out;
  }
  static std::vector<uint32_t> handshakes(const std::vector<Pass>& passes) {
    std::vector<uint32_t> at;
    for (const Pass& p : passes) {
      EXPECT_TRUE(p.writes == 0 || p.writes == 2) << "at " << p.at_ms << " ms: " << p.writes << " writes";
      if (p.writes == 2) at.push_back(p.at_ms);
    }
    return at;
  }
  static constexpr uint32_t kPeriodMs = 60;  // 50 ms and the pass's own work
};

TEST_F(NunchukPasses, WhileTheNunchukAnswersNoHandshakeIsEverRepeated) {
  VORN_Time = 0;
  init();
  passes_until(100);
  // Reports that a working Nunchuk can give, the extremes included, are never taken for silence.
  nunchuk.set_report(raw(0, 0, 0, 0, 0, 0x03));
  auto a = passes_until(2000);
  nunchuk.set_report(raw(255, 255, 255, 255, 255, 0xFC));
  auto b = passes_until(4000);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_TRUE(handshakes(a).empty());
  for (const Pass& p : a) EXPECT_EQ(p.valid, 1) << "at " << p.at_ms << " ms";
}

TEST_F(NunchukPasses, PluggedBackInItIsSentItsHandshakeWithinASecondAndReportsAgain) {
  VORN_Time = 5000;  // long after start-up
  init();
  nunchuk.set_stick(200, 132);
  passes_until(6000);
  nunchuk.unplug();
  auto unplugged = passes_until(6300);
  nunchuk.plug();
  auto plugged = passes_until(8000);

  // Three silent reports in a row, then a handshake (unanswered); the next one a second later
  // finds the Nunchuk plugged in.
  const std::vector<uint32_t> tries = handshakes(unplugged);
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_EQ(tries[0], unplugged[2].at_ms);
  const std::vector<uint32_t> again = handshakes(plugged);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(again[0] - tries[0], 1000u);
  EXPECT_LT(again[0] - tries[0], 1000u + kPeriodMs);
  EXPECT_TRUE(nunchuk.initialised());
  // The pass after the handshake's request gets a report: the stick where it was left.
  size_t i = 0;
  while (plugged[i].at_ms != again[0]) ++i;
  for (size_t j = 0; j <= i; ++j) EXPECT_EQ(plugged[j].valid, 0) << "at " << plugged[j].at_ms;
  for (size_t j = i + 1; j < plugged.size(); ++j) EXPECT_EQ(plugged[j].valid, 1) << "at " << plugged[j].at_ms;
  EXPECT_EQ(nunchuk_GetJoystickX(), 200 - 124);
  EXPECT_TRUE(test_support::clean_apart_from_wiring(diagnostics())) << diagnostics().describe();
}

TEST_F(NunchukPasses, ANunchukPluggedInLateIsFoundAndAnAbsentOneCostsAHandshakeASecond) {
  VORN_Time = 0;
  bus().detach(sim::Nunchuk::kAddress);
  init();
  auto absent = passes_until(3000);
  const std::vector<uint32_t> tries = handshakes(absent);
  // None before a second has passed since start-up, then one a second.
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_GE(tries[0], 1000u);
  EXPECT_LT(tries[0], 1000u + kPeriodMs);
  EXPECT_GE(tries[1] - tries[0], 1000u);
  EXPECT_LT(tries[1] - tries[0], 1000u + kPeriodMs);
  for (const Pass& p : absent) EXPECT_EQ(p.valid, 0);

  bus().attach(sim::Nunchuk::kAddress, nunchuk);  // a Nunchuk fresh from the box
  auto present = passes_until(5000);
  const std::vector<uint32_t> found = handshakes(present);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LT(found[0] - tries[1], 1000u + kPeriodMs);
  EXPECT_TRUE(nunchuk.initialised());
  EXPECT_EQ(present.back().valid, 1);
  EXPECT_EQ(nunchuk_GetJoystickX(), 0);
}

}  // namespace
