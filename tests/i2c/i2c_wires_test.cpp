// The I2C bus as wires: SCL and SDA rise through their pull-ups and capacitance, the master's
// bits follow the lines, BUSY and START come from what the lines show, a device that was cut
// off in the middle of sending holds SDA until SCL pulses move it on, and a device stretching
// SCL makes the master wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/board_test.h"
#include "tests/support/findings.h"
#include "tests/support/i2c_devices.h"
#include "stm32f4xx.h"
#include "vorn_stm32f4_i2c.h"

namespace {

using test_support::RecordingDevice;
using test_support::transcript;
using test_support::wiring_findings;
using Lines = std::vector<std::string>;

constexpr uint8_t kDevice = 0x52;
constexpr uint8_t kDeviceByte = kDevice << 1;
constexpr int kScl = 6, kSda = 7;  // PB6, PB7

// The bus of the arm: I2C1 on PB6/PB7 with one device, the pins set up by the driver.
class I2cWires : public ::testing::Test, protected test_support::ClockedBoard {
 protected:
  explicit I2cWires(std::optional<double> pullup_ohms = std::nullopt, double capacitance_pf = 50) {
    bus().wire(port('B'), kScl, port('B'), kSda);
    bus().set_line_electrics(pullup_ohms, capacitance_pf);
    bus().attach(kDevice, device);
  }
  sim::I2c& bus() { return board.i2c(1); }
  sim::I2cBus& lines() { return bus().lines(); }
  // Writes `bytes` to the device, then lets the STOP go out.
  void write(const std::vector<uint8_t>& bytes) {
    VORN_I2C_Start(I2C1, kDeviceByte, 0, 0);
    for (uint8_t b : bytes) VORN_I2C_WriteData(I2C1, b);
    VORN_I2C_Stop(I2C1);
    run_for(sim::us(50));
  }
  // Time between the first two data bytes: nine bits.
  sim::Picos byte_time() {
    const auto& e = bus().events();
    return e[3].when - e[2].when;
  }

  // Sends 0xFF after the address and returns each SCL low period (fall to the next rise);
  // `change` runs 100 ns after the third fall, inside that bit's hold.
  std::vector<sim::Picos> low_periods_changing_at_third_fall(std::function<void()> change, sim::Picos run) {
    VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
    VORN_I2C_Start(I2C1, kDeviceByte, 0, 0);
    sim::Clock& clock = board.clock();
    std::vector<sim::Picos> low;
    std::optional<sim::Picos> fell;
    int falls = 0;
    bus().lines().scl().subscribe([&, change](bool high) {
      if (high && fell) low.push_back(clock.now() - *fell);
      if (high) return;
      fell = clock.now();
      if (++falls == 3) clock.schedule_in(sim::ns(100), change);
    });
    I2C1->DR = 0xFF;
    run_for(run);
    return low;
  }

  RecordingDevice device;
};

struct RiseCase {
  const char* name;
  std::optional<double> pullup_ohms;  // nullopt: the pins' own 40 kOhm
  double capacitance_pf;
  double rise_ns;  // R C ln(7/3), R with the pins' own 40 kOhm in parallel (PUPDR selects them)
  bool finding;    // over standard mode's 1000 ns
};

class I2cRise : public ::testing::TestWithParam<RiseCase>, protected test_support::ClockedBoard {};

TEST_P(I2cRise, EachRiseTakesItsTimeAndTooSlowARiseIsReportedOncePerRun) {
  const RiseCase& c = GetParam();
  RecordingDevice device;
  sim::I2c& bus = board.i2c(1);
  bus.wire(port('B'), kScl, port('B'), kSda);
  bus.set_line_electrics(c.pullup_ohms, c.capacitance_pf);
  bus.attach(kDevice, device);
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);

  // Each rise of SCL measured from the master letting go to the line being seen high.
  std::vector<sim::Picos> rises;
  std::optional<sim::Picos> released_at;
  const sim::Clock& clock = board.clock();
  port('B').on_output_change([&](int pin) {
    if (pin == kScl && !port('B').chip_output(kScl).has_value()) released_at = clock.now();
  });
  bus.lines().scl().subscribe([&](bool high) {
    if (high && released_at) rises.push_back(clock.now() - *released_at);
  });

  for (int transfer = 0; transfer < 3; ++transfer) {
    VORN_I2C_Start(I2C1, kDeviceByte, 0, 0);
    VORN_I2C_WriteData(I2C1, 0xF0);
    VORN_I2C_WriteData(I2C1, 0x55);
    VORN_I2C_Stop(I2C1);
    run_for(sim::us(50));
  }
  EXPECT_EQ(transcript(bus).size(), 3u * 5u);
  EXPECT_EQ(device.written, (std::vector<uint8_t>{0xF0, 0x55, 0xF0, 0x55, 0xF0, 0x55}));

  ASSERT_GE(rises.size(), 27u);
  for (sim::Picos r : rises) EXPECT_NEAR(sim::to_us(r) * 1000.0, c.rise_ns, 1.0);
  // A byte is nine bits of 10 us, each lengthened by its SCL rise.
  const auto& e = bus.events();
  EXPECT_NEAR(sim::to_us(e[3].when - e[2].when), 9 * (10.0 + c.rise_ns / 1000.0), 0.01);

  EXPECT_EQ(wiring_findings(board.diagnostics()), c.finding ? 1 : 0) << board.diagnostics().describe();
  if (c.finding) {
    const sim::Finding& f = board.diagnostics().findings().front();
    EXPECT_EQ(f.source, "I2C1");
    EXPECT_EQ(f.message.rfind("wiring: ", 0), 0u) << f.message;
  }
  // Nothing else is found.
  EXPECT_EQ(static_cast<int>(board.diagnostics().findings().size()), c.finding ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(PullUps, I2cRise,
                         ::testing::Values(RiseCase{"Internal40k50pF", std::nullopt, 50, 1694.6, true},
                                           RiseCase{"External4k7At100pF", 4700, 100, 356.4, false},
                                           RiseCase{"Internal40k100pF", std::nullopt, 100, 3389.2, true},
                                           RiseCase{"External2k2At50pF", 2200, 50, 88.3, false}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

// The board's pull-ups changed once the pins are set up (AF4, open drain, PUPDR pull-up) set
// both lines' rises from then on, each the new resistor in parallel with the pins' own.
TEST(I2cRefit, PullUpsChangedAfterThePinsAreSetUpSetTheRises) {
  struct RefitCase {
    const char* name;
    std::optional<double> before_ohms, after_ohms;
    double capacitance_pf;
    double rise_ns;  // after
  };
  const RefitCase cases[] = {
      {"external fitted", std::nullopt, 2200, 50, 88.3},
      {"external removed", 4700, std::nullopt, 100, 3389.2},
      {"external changed", 4700, 2200, 50, 88.3},
  };
  for (const RefitCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClockedBoard b;
    sim::I2c& bus = b.board.i2c(1);
    bus.wire(b.port('B'), kScl, b.port('B'), kSda);
    bus.set_line_electrics(c.before_ohms, c.capacitance_pf);
    VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
    bus.set_line_electrics(c.after_ohms, c.capacitance_pf);
    for (const sim::OpenDrainLine* line : {&bus.lines().scl(), &bus.lines().sda()}) {
      SCOPED_TRACE(line->name());
      ASSERT_TRUE(line->rise_time().has_value());
      EXPECT_NEAR(sim::to_us(*line->rise_time()) * 1000.0, c.rise_ns, 1.0);
    }
  }
}

// CCR counts PCLK1 periods: the clock tree slowed in the middle of a bit (APB1 from /4 to /8,
// CCR unchanged) makes every bit after it low twice as long; the bit under way keeps the
// period it worked out as SCL fell.
TEST_F(I2cWires, ASlowerPclk1LengthensTheBitsAfterIt) {
  const auto low = low_periods_changing_at_third_fall(
      [] { RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | (0x6u << RCC_CFGR_PPRE1_Pos); },  // HCLK / 8
      sim::us(300));
  ASSERT_GE(low.size(), 5u);
  EXPECT_EQ(low[1], low[0]);
  EXPECT_EQ(low[2], low[0]);
  EXPECT_EQ(low[3] - low[0], sim::us(5));  // 5 us at 42 MHz, 10 us at 21 MHz
  EXPECT_EQ(low[4], low[3]);
}

// The low period is set when SDA takes the bit, a hold time after SCL fell (tLOW from CCR).
// CCR written inside that hold, though reported, governs the bit, also when SDA keeps its level
// from the bit before (every bit of 0xFF after the address's acknowledge).
TEST_F(I2cWires, CcrWrittenBeforeABitsSdaStepSetsThatBitsLowPeriod) {
  // The falls after data bits 0, 1 and 2; inside the hold of bit 3's low period (its SDA step is
  // 1.25 us after the fall at 100 kHz), CCR doubles.
  const auto low = low_periods_changing_at_third_fall([] { I2C1->CCR = I2C1->CCR * 2; }, sim::us(200));
  ASSERT_GE(low.size(), 5u);
  // Bits 1 and 2 low for CCR 210, from bit 3 on for 420: 5 us longer.
  EXPECT_EQ(low[1], low[0]);
  EXPECT_EQ(low[2] - low[1], sim::us(5));
  EXPECT_EQ(low[3], low[2]);
  bool reported = false;
  for (const auto& f : board.diagnostics().findings())
    reported = reported || f.message.find("CCR written while PE is 1") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(I2cWires, WithTheInternalPullUpsAReadStillWorksOnSlowerBits) {
  device.to_send = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  std::array<uint8_t, 6> data{};
  VORN_I2C_ReadMultiNoRegister(I2C1, kDeviceByte, data.data(), 6);
  run_for(sim::us(50));
  EXPECT_EQ(data, (std::array<uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 R ACK", "0x12 ACK", "0x34 ACK", "0x56 ACK", "0x78 ACK",
                                      "0x9A ACK", "0xBC NACK", "STOP"}));
  // 1.69 us more per bit than the 10 us CCR gives.
  const double byte_us = sim::to_us(byte_time());
  std::printf("internal pull-ups, 50 pF: a byte takes %.2f us (90 us with ideal lines)\n", byte_us);
  EXPECT_NEAR(byte_us, 105.25, 0.05);
  EXPECT_FALSE(I2C1->SR2 & I2C_SR2_BUSY);
}

TEST_F(I2cWires, SdaHeldLowKeepsTheBusBusyAndTheStartWaitsForAStop) {
  const int holder = lines().sda().add_driver();
  lines().sda().pull_low(holder, true);
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);  // its bus recovery cannot free this line
  run_for(sim::us(20));
  EXPECT_TRUE(I2C1->SR2 & I2C_SR2_BUSY);
  // The port reads the line.
  EXPECT_FALSE(port('B').level(kSda));

  EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 0, 0), 1);  // SB never comes
  EXPECT_TRUE(transcript(bus()).empty());
  EXPECT_FALSE(bus().master());

  // Let go while another device holds SCL low: SDA rises with SCL low, which is no STOP, so
  // the bus stays busy and START still waits.
  const int stretcher = lines().scl().add_driver();
  lines().scl().pull_low(stretcher, true);
  lines().sda().pull_low(holder, false);
  run_for(sim::us(20));
  lines().scl().pull_low(stretcher, false);
  run_for(sim::us(20));
  EXPECT_TRUE(I2C1->SR2 & I2C_SR2_BUSY);
  EXPECT_FALSE(I2C1->SR1 & I2C_SR1_SB);

  // A STOP on the lines (SDA rising while SCL is high) frees the bus and the START goes out.
  lines().sda().pull_low(holder, true);
  lines().sda().pull_low(holder, false);
  run_for(sim::us(20));
  EXPECT_TRUE(I2C1->SR1 & I2C_SR1_SB);
  EXPECT_EQ(transcript(bus()), (Lines{"START"}));
}

// The peripheral sees a line only through a pin in alternate function 4: in another function
// (AF2: TIM4's channel on PB7) or another mode the pin gives it a high input, so SDA held low
// there is no sign of a busy bus.
struct PinSetUpCase {
  const char* name;
  unsigned mode;  // of PB7
  unsigned af;
  bool busy;
};

class I2cPinSetUp : public I2cWires, public ::testing::WithParamInterface<PinSetUpCase> {};

TEST_P(I2cPinSetUp, OnlyAPinInFunction4ShowsTheLineToThePeripheral) {
  const PinSetUpCase& c = GetParam();
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  run_for(sim::us(20));
  ASSERT_FALSE(I2C1->SR2 & I2C_SR2_BUSY);
  GPIOB->AFR[0] = (GPIOB->AFR[0] & ~(0xFu << 4 * kSda)) | (c.af << 4 * kSda);
  GPIOB->MODER = (GPIOB->MODER & ~(3u << 2 * kSda)) | (c.mode << 2 * kSda);
  const int holder = lines().sda().add_driver();
  lines().sda().pull_low(holder, true);
  run_for(sim::us(20));
  EXPECT_EQ((I2C1->SR2 & I2C_SR2_BUSY) != 0, c.busy);
}

INSTANTIATE_TEST_SUITE_P(Pins, I2cPinSetUp,
                         ::testing::Values(PinSetUpCase{"Function4", 2, 4, true}, PinSetUpCase{"Function2", 2, 2, false},
                                           PinSetUpCase{"Input", 0, 4, false}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

// PB6/PB7 as open-drain outputs, as a bus recovery sets them.
void pins_as_outputs() {
  GPIOB->ODR |= (1u << kScl) | (1u << kSda);
  GPIOB->MODER = (GPIOB->MODER & ~((3u << 2 * kScl) | (3u << 2 * kSda))) | (1u << 2 * kScl) | (1u << 2 * kSda);
}
// Sets PB`pin` through BSRR (released to its pull-up, or pulled low), then lets 5 us pass.
void set_line(test_support::AttachedBoard& board, int pin, bool high) {
  if (high) {
    GPIOB->BSRRL = static_cast<uint16_t>(1u << pin);
  } else {
    GPIOB->BSRRH = static_cast<uint16_t>(1u << pin);
  }
  board.run_for(sim::us(5));
}
void scl(test_support::AttachedBoard& board, bool high) { set_line(board, kScl, high); }
void sda(test_support::AttachedBoard& board, bool high) { set_line(board, kSda, high); }

struct CutCase {
  const char* name;
  int bits_sent;  // of the first byte before the reset
  int clocks;     // SCL pulses until the device lets go of SDA
};

class I2cCutRead : public I2cWires, public ::testing::WithParamInterface<CutCase> {};

TEST_P(I2cCutRead, TheDeviceHoldsSdaAfterAResetUntilNineClocksAtMostFreeIt) {
  const CutCase& c = GetParam();
  device.to_send = {0x00, 0x00};  // every bit holds SDA low
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 1, 1), 0);
  // Into the first byte: bit n goes out in the n-th SCL period after ADDR is cleared.
  int falls = 0;
  lines().scl().subscribe([&](bool high) { falls += high ? 0 : 1; });
  // Bounded: a bus that never clocks (the firmware's state left by another test in the same
  // process) fails here rather than hanging.
  for (int waits = 0; falls < c.bits_sent && waits < 10000; ++waits) run_for(sim::ns(500));
  ASSERT_GE(falls, c.bits_sent) << "the read never clocked";

  bus().reset();  // NRST: the peripheral lets go, the device does not
  EXPECT_EQ(bus().cr1(), 0);
  EXPECT_TRUE(bus().scl_released());
  EXPECT_TRUE(bus().sda_released());
  run_for(sim::us(50));
  sim::I2cTarget* target = lines().target(kDevice);
  ASSERT_NE(target, nullptr);
  EXPECT_TRUE(target->holds_sda());
  EXPECT_FALSE(port('B').level(kSda));

  // Recovery by hand: SCL clocked as a GPIO output until SDA reads high.
  pins_as_outputs();
  int clocks = 0;
  while (clocks < 9 && !(GPIOB->IDR & (1u << kSda))) {
    scl(*this, false);
    scl(*this, true);
    ++clocks;
  }
  EXPECT_EQ(clocks, c.clocks);
  EXPECT_TRUE(GPIOB->IDR & (1u << kSda));
  EXPECT_FALSE(target->holds_sda());
  // STOP: SDA low while SCL is low, SCL up, SDA up. The device's transfer is over.
  const int stops_before = device.stops;
  scl(*this, false);
  sda(*this, false);
  scl(*this, true);
  sda(*this, true);
  EXPECT_EQ(device.stops, stops_before + 1);
  EXPECT_FALSE(target->selected());

  // The bus works again once the peripheral has its pins back.
  bus().clear_events();
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  // Delay passes no board time in a host test: the lines the init's own bus recovery let go
  // of are still rising when it returns.
  run_for(sim::us(10));
  EXPECT_FALSE(I2C1->SR2 & I2C_SR2_BUSY);
  write({0xFB, 0x01});
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W ACK", "0xFB ACK", "0x01 ACK", "STOP"}));
}

// The device drives bit 0 from the acknowledge's SCL fall on, and bit n after n more falls;
// the fall after its bit 7 lets go of SDA for the master's acknowledge.
INSTANTIATE_TEST_SUITE_P(Bits, I2cCutRead,
                         ::testing::Values(CutCase{"OnTheFirstBit", 0, 8}, CutCase{"AfterTwoBits", 2, 6},
                                           CutCase{"Midway", 5, 3}, CutCase{"OnTheLastBit", 7, 1}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

// A device that holds SCL low after each acknowledge: the master's next bit waits for it.
class StretchingDevice : public RecordingDevice {
 public:
  sim::Picos stretch = 0;
  sim::Picos stretch_after_ack() override { return stretch; }
};

struct StretchCase {
  const char* name;
  sim::Picos stretch;
};

class I2cStretch : public ::testing::TestWithParam<StretchCase>, protected test_support::ClockedBoard {};

TEST_P(I2cStretch, ADeviceHoldingSclLowDelaysTheMaster) {
  StretchingDevice device;
  device.stretch = GetParam().stretch;
  board.i2c(1).attach(kDevice, device);  // ideal lines: only the stretch lengthens a byte
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  VORN_I2C_Start(I2C1, kDeviceByte, 0, 0);
  VORN_I2C_WriteData(I2C1, 0x01);
  VORN_I2C_WriteData(I2C1, 0x02);
  VORN_I2C_WriteData(I2C1, 0x03);
  VORN_I2C_Stop(I2C1);
  run_for(sim::us(100));
  const auto& e = board.i2c(1).events();
  ASSERT_EQ(transcript(board.i2c(1)), (Lines{"START", "ADDR 0x52 W ACK", "0x01 ACK", "0x02 ACK", "0x03 ACK", "STOP"}));
  // The first bit after an acknowledge starts its high time only once SCL is free: the low
  // period is the stretch, where it is longer than the 5 us the master counts.
  const double expected = 90.0 + std::max(0.0, sim::to_us(GetParam().stretch) - 5.0);
  EXPECT_NEAR(sim::to_us(e[4].when - e[3].when), expected, 0.01);
  EXPECT_EQ(device.written, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
}

INSTANTIATE_TEST_SUITE_P(Holds, I2cStretch,
                         ::testing::Values(StretchCase{"None", 0}, StretchCase{"ShorterThanTheLowPeriod", sim::us(3)},
                                           StretchCase{"TwentyMicroseconds", sim::us(20)},
                                           StretchCase{"FiftyMicroseconds", sim::us(50)}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

TEST_F(I2cWires, ResetMidTransferPutsTheRegistersBackAndLetsGoOfThePins) {
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  VORN_I2C_Start(I2C1, kDeviceByte, 0, 0);  // ADDR cleared; SCL held low by the master
  EXPECT_FALSE(lines().scl().level());
  bus().reset();
  EXPECT_EQ(bus().cr1(), 0);
  EXPECT_EQ(bus().cr2(), 0);
  EXPECT_EQ(bus().ccr(), 0);
  EXPECT_EQ(bus().trise(), 2);
  EXPECT_EQ(bus().sr1(), 0);
  EXPECT_EQ(bus().sr2(), 0);
  EXPECT_FALSE(bus().master());
  run_for(sim::us(10));
  // The pin's pull-up lifts SCL again (the port keeps its set-up); the device is still
  // addressed, waiting for a STOP that never came.
  EXPECT_TRUE(lines().scl().level());
  EXPECT_TRUE(lines().target(kDevice)->selected());
  EXPECT_EQ(device.stops, 0);
}

// The pins' own pull-ups are off here, so the wiring finding (they rise too slowly) is expected.
class I2cFloatingLines : public ::testing::Test, protected test_support::ClockedBoard {};

TEST_F(I2cFloatingLines, WithoutAnyPullUpAReleasedLineKeepsItsLevel) {
  sim::I2c& bus = board.i2c(1);
  bus.wire(port('B'), kScl, port('B'), kSda);
  // PB7 as an open-drain output without pull: driving low, then letting go.
  RCC->AHB1ENR |= RCC_AHB1ENR_GPIOBEN;
  GPIOB->OTYPER |= 1u << kSda;
  GPIOB->MODER = (GPIOB->MODER & ~(3u << 2 * kSda)) | (1u << 2 * kSda);
  GPIOB->BSRRH = 1u << kSda;
  EXPECT_FALSE(bus.lines().sda().level());
  GPIOB->BSRRL = 1u << kSda;
  run_for(sim::ms(1));
  EXPECT_FALSE(bus.lines().sda().level());
  EXPECT_FALSE(GPIOB->IDR & (1u << kSda));
  // The pull-up switched on lifts it.
  GPIOB->PUPDR |= 1u << (2 * kSda);
  run_for(sim::us(5));
  EXPECT_TRUE(bus.lines().sda().level());
  EXPECT_TRUE(GPIOB->IDR & (1u << kSda));
}

}  // namespace
