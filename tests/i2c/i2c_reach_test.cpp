// What the master's bit-level events declare they reach (sim/periph/i2c_sequencer.cpp): inside a
// byte only the pins' port, until the byte's next 1 sent or its acknowledge bit; held to it on
// the lines' corners, a device that stretches SCL, another driver that makes the master lose
// arbitration and a reset in the middle of a byte.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "tests/support/attached_board.h"
#include "tests/support/i2c_devices.h"
#include "tests/support/reach_watch.h"
#include "stm32f4xx.h"
#include "vorn_stm32f4_i2c.h"

namespace {

constexpr uint8_t kDevice = 0x52;
constexpr int kScl = 6, kSda = 7;  // PB6, PB7

class StretchingDevice : public test_support::RecordingDevice {
 public:
  sim::Picos stretch = 0;
  sim::Picos stretch_after_ack() override { return stretch; }
};

struct ReachCase {
  const char* name;
  std::optional<double> pullup_ohms;  // nullopt: the pins' own
  double capacitance_pf;
  uint32_t bus_hz;
  sim::Picos stretch;                    // the device's hold of SCL after each acknowledge
  std::optional<sim::Picos> sda_held_at;  // another driver pulls SDA low then, for 30 us
  std::optional<sim::Picos> reset_at;     // NRST then
};

class I2cReach : public ::testing::TestWithParam<ReachCase>, protected test_support::ClockedBoard {};

TEST_P(I2cReach, NarrowEdgesChangeOnlyTheLinesAndKeepTheirLeads) {
  const ReachCase& c = GetParam();
  sim::I2c& bus = board.i2c(1);
  bus.wire(port('B'), kScl, port('B'), kSda);
  bus.set_line_electrics(c.pullup_ohms, c.capacitance_pf);
  StretchingDevice device;
  device.stretch = c.stretch;
  device.to_send = {0x7F, 0x80, 0xA5, 0x00, 0xFF, 0x5A};
  bus.attach(kDevice, device);
  test_support::ReachWatch watch(board);
  sim::Clock& clock = board.clock();
  const int other = bus.lines().sda().add_driver();
  const sim::Picos start = clock.now();
  if (c.sda_held_at) {
    clock.schedule_at(start + *c.sda_held_at, [&] { bus.lines().sda().pull_low(other, true); });
    clock.schedule_at(start + *c.sda_held_at + sim::us(30), [&] { bus.lines().sda().pull_low(other, false); });
  }
  if (c.reset_at) clock.schedule_at(start + *c.reset_at, [&] { board.reset(); });

  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, c.bus_hz);
  VORN_I2C_Start(I2C1, kDevice << 1, 0, 1);
  VORN_I2C_WriteData(I2C1, 0x40);
  VORN_I2C_WriteData(I2C1, 0xB3);
  VORN_I2C_Stop(I2C1);
  uint8_t report[6] = {};
  VORN_I2C_ReadMultiNoRegister(I2C1, kDevice << 1, report, sizeof report);
  run_for(sim::us(200));

  if (c.sda_held_at && *c.sda_held_at < sim::us(200)) {
    EXPECT_TRUE(bus.sr1() & I2C_SR1_ARLO) << "arbitration was lost";
  }
  EXPECT_EQ(watch.wrong(), 0u);
  // Every byte's edges but the few the reset cut short were declared narrow.
  EXPECT_GT(watch.narrow_reaching(port('B').reach()), c.reset_at ? 20u : 100u);
  EXPECT_EQ(clock.broken_promises(), 0u) << "an event came sooner than the lead of the one that led to it";
}

INSTANTIATE_TEST_SUITE_P(
    Corners, I2cReach,
    ::testing::Values(ReachCase{"TheArmsBus", std::nullopt, 50, 100000, 0, std::nullopt, std::nullopt},
                      ReachCase{"FastModeOnTheArmsBus", std::nullopt, 50, 400000, 0, std::nullopt, std::nullopt},
                      ReachCase{"SlowLines", std::nullopt, 100, 100000, 0, std::nullopt, std::nullopt},
                      ReachCase{"ExternalPullUps", 2200.0, 50, 400000, 0, std::nullopt, std::nullopt},
                      ReachCase{"LinesThatRiseAtOnce", 0.0, 0, 100000, 0, std::nullopt, std::nullopt},
                      ReachCase{"StretchingDevice", std::nullopt, 50, 100000, sim::us(20), std::nullopt, std::nullopt},
                      ReachCase{"ArbitrationLostInTheAddress", 2200.0, 50, 100000, 0, sim::us(12), std::nullopt},
                      ReachCase{"ArbitrationLostInAByte", std::nullopt, 50, 100000, 0, sim::us(130), std::nullopt},
                      ReachCase{"ResetInAByte", std::nullopt, 50, 100000, 0, std::nullopt, sim::us(150)},
                      // Let go of in a received byte, at several points of a bit: while SCL is
                      // low, and while it is high (a STOP in the middle of the byte).
                      ReachCase{"SdaHeldInARead0", 2200.0, 50, 100000, 0, sim::us(400), std::nullopt},
                      ReachCase{"SdaHeldInARead1", 2200.0, 50, 100000, 0, sim::us(402), std::nullopt},
                      ReachCase{"SdaHeldInARead2", 2200.0, 50, 100000, 0, sim::us(404), std::nullopt},
                      ReachCase{"SdaHeldInARead3", 2200.0, 50, 100000, 0, sim::us(406), std::nullopt},
                      ReachCase{"SdaHeldInARead4", 2200.0, 50, 100000, 0, sim::us(408), std::nullopt}),
    [](const auto& test_param) { return std::string(test_param.param.name); });

// Register writes in the middle of a received byte. Those that leave its bits as they are (ACK
// and POS choose the acknowledge bit's level, a STOP asked for comes after the byte, SR1's error
// flags and DR play no part) leave its edges declared as they were: the first time an event may
// change a register stays at the byte's end, and the edges still keep to their declarations. A
// CCR write changes the bits' timing the declarations' leads count on: the edges pending reach
// everything from then on.
TEST(I2cGrounds, WritesThatLeaveAByteAsItIsKeepItsEdgesNarrow) {
  struct WriteCase {
    const char* name;
    std::function<void()> write;
    bool widens;
  };
  const WriteCase cases[] = {
      {"ACK set", [] { I2C1->CR1 |= I2C_CR1_ACK; }, false},
      {"ACK cleared", [] { I2C1->CR1 &= static_cast<uint16_t>(~I2C_CR1_ACK); }, false},
      {"POS set", [] { I2C1->CR1 |= I2C_CR1_POS; }, false},
      {"STOP asked for", [] { I2C1->CR1 |= I2C_CR1_STOP; }, false},
      {"SR1's AF cleared", [] { I2C1->SR1 = static_cast<uint16_t>(~I2C_SR1_AF); }, false},
      {"DR written", [] { I2C1->DR = 0x5A; }, false},
      {"CCR rewritten", [] { I2C1->CCR = I2C1->CCR; }, true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClockedBoard b;
    sim::I2c& bus = b.board.i2c(1);
    bus.wire(b.port('B'), kScl, b.port('B'), kSda);
    test_support::RecordingDevice device;
    device.to_send = {0x7F, 0x80, 0xA5};
    bus.attach(kDevice, device);
    sim::Clock& clock = b.board.clock();
    VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
    ASSERT_EQ(VORN_I2C_Start(I2C1, kDevice << 1, 1, 1), 0);
    b.run_for(sim::us(25));  // a few bits into the first byte received
    b.board.bus().set_access_cycles(0);  // the write at this very moment
    const std::optional<sim::Picos> before = clock.horizon(bus.reach());
    ASSERT_TRUE(before.has_value());
    ASSERT_GT(*before, clock.now() + sim::us(30)) << "the byte's edges are not narrow: the case shows nothing";
    c.write();
    const std::optional<sim::Picos> after = clock.horizon(bus.reach());
    ASSERT_TRUE(after.has_value());
    if (c.widens) {
      EXPECT_LT(*after, clock.now() + sim::us(10)) << "the next edge may change a register";
      continue;
    }
    EXPECT_EQ(*after, *before);
    test_support::ReachWatch watch(b.board);
    b.board.bus().set_access_cycles(sim::HostAttachment::kDefaultAccessCycles);
    b.run_for(sim::us(100));
    EXPECT_EQ(watch.wrong(), 0u);
    EXPECT_EQ(clock.broken_promises(), 0u) << "an event came sooner than the lead of the one that led to it";
    EXPECT_TRUE(bus.sr1() & I2C_SR1_RXNE) << "the byte came in";
  }
}

// A 1 the master sends can lose arbitration only if SDA reads low when SCL is seen high. Once
// its SDA is seen high (bit 2 of the address 0x52 written, a 1 after a 0, on the arm's slow
// lines) nothing but another driver pulls it low before then, since a device changes SDA only
// as SCL falls: SCL's release and rise are declared narrow, and the first time an event may
// change a register lies beyond the bit. Another driver that pulls SDA low there makes them
// reach everything again: the loss of arbitration they lead to shows at once.
TEST(I2cArbitration, AOneOnAHighSdaIsNarrowUntilAnotherDriverPullsSdaLow) {
  for (const bool pulled : {false, true}) {
    SCOPED_TRACE(pulled ? "another driver pulls SDA low" : "SDA left high");
    test_support::ClockedBoard b;
    sim::I2c& bus = b.board.i2c(1);
    bus.wire(b.port('B'), kScl, b.port('B'), kSda);
    test_support::RecordingDevice device;
    bus.attach(kDevice, device);
    sim::Clock& clock = b.board.clock();
    VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
    I2C1->CR1 |= I2C_CR1_START;
    for (int i = 0; i < 100000 && (I2C1->SR1 & I2C_SR1_SB) == 0; ++i) {
    }
    ASSERT_TRUE(I2C1->SR1 & I2C_SR1_SB);
    I2C1->DR = kDevice << 1;  // 1010 0100
    const auto run_until = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 1000 && !done(); ++i) b.run_for(sim::ns(50));
      ASSERT_TRUE(done());
    };
    for (int bit = 0; bit < 2; ++bit) {  // bits 0 and 1 go by
      run_until([&] { return bus.scl_released(); });
      run_until([&] { return !bus.scl_released(); });
    }
    run_until([&] { return bus.lines().sda().level(); });  // bit 2's 1 seen high, SCL still held low
    ASSERT_FALSE(bus.scl_released());
    test_support::ReachWatch watch(b.board);
    if (pulled) bus.lines().sda().pull_low(bus.lines().sda().add_driver(), true);
    const std::optional<sim::Picos> horizon = clock.horizon(bus.reach());
    ASSERT_TRUE(horizon.has_value());
    if (pulled) {
      EXPECT_LT(*horizon, clock.now() + sim::us(5)) << "SCL's release may lose arbitration";
    } else {
      EXPECT_GT(*horizon, clock.now() + sim::us(15)) << "no register may change before bit 5's 1";
    }
    b.run_for(sim::us(30));
    EXPECT_EQ(static_cast<bool>(bus.sr1() & I2C_SR1_ARLO), pulled);
    EXPECT_EQ(watch.wrong(), 0u);
    EXPECT_EQ(clock.broken_promises(), 0u) << "an event came sooner than the lead of the one that led to it";
  }
}

}  // namespace
