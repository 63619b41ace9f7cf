// The I2C master driver on the I2C peripheral model: what reaches the bus for each transfer,
// the bounded waits when nobody answers, the bus clock, and the pin packs.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/access_log.h"
#include "tests/support/board_test.h"
#include "tests/support/i2c_devices.h"
#include "stm32f4xx.h"
#include "stm32f4xx_i2c.h"
#include "vorn_stm32f4_i2c.h"

namespace {

using test_support::RecordingDevice;
using test_support::transcript;
using Lines = std::vector<std::string>;

constexpr uint8_t kDevice = 0x52;
constexpr uint8_t kDeviceByte = kDevice << 1;
constexpr uint32_t kWaitPasses = 20000;

// An application's own pin set-up, replacing the driver's empty default.
struct CustomPinsCall {
  I2C_TypeDef* i2c;
  uint16_t alternate;
};
std::vector<CustomPinsCall>& custom_pins_calls() {
  static std::vector<CustomPinsCall> calls;
  return calls;
}

}  // namespace

extern "C" void VORN_I2C_InitCustomPinsCallback(I2C_TypeDef* I2Cx, uint16_t AlternateFunction) {
  custom_pins_calls().push_back({I2Cx, AlternateFunction});
}

namespace {

// A device on I2C1 at 100 kHz; the test fails on any finding.
class I2cMaster : public test_support::BoardTest<> {
 protected:
  void SetUp() override {
    bus().attach(kDevice, device);
    VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  }
  sim::I2c& bus() { return board.i2c(1); }

  RecordingDevice device;
};

// The board alone, for tests that set the bus up themselves.
class I2cBoard : public ::testing::Test, protected test_support::ClockedBoard {};

TEST_F(I2cMaster, WriteTransferSendsAddressBytesThenStopAt100kHz) {
  EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 0, 0), 0);
  VORN_I2C_WriteData(I2C1, 0xF0);
  VORN_I2C_WriteData(I2C1, 0x55);
  EXPECT_EQ(VORN_I2C_Stop(I2C1), 0);
  run_for(sim::us(20));

  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W ACK", "0xF0 ACK", "0x55 ACK", "STOP"}));
  EXPECT_EQ(device.written, (std::vector<uint8_t>{0xF0, 0x55}));
  EXPECT_EQ(device.stops, 1);
  // Nine bits a byte at 10 us a bit, back to back while DR is kept filled.
  const auto& e = bus().events();
  EXPECT_EQ(e[3].when - e[2].when, sim::us(90));
  EXPECT_FALSE(bus().master());
}

TEST_F(I2cMaster, ReadOfSixAcknowledgesAllButTheLastThenStops) {
  device.to_send = {10, 20, 30, 40, 50, 60};
  std::array<uint8_t, 6> data{};
  VORN_I2C_ReadMultiNoRegister(I2C1, kDeviceByte, data.data(), 6);
  run_for(sim::us(20));

  EXPECT_EQ(data, (std::array<uint8_t, 6>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 R ACK", "0x0A ACK", "0x14 ACK", "0x1E ACK", "0x28 ACK",
                                      "0x32 ACK", "0x3C NACK", "STOP"}));
  EXPECT_EQ(bus().events()[3].when - bus().events()[2].when, sim::us(90));
}

TEST_F(I2cMaster, ReadOfOneByteGetsNoAcknowledgeAndStop) {
  device.to_send = {0x42};
  uint8_t byte = 0;
  VORN_I2C_ReadMultiNoRegister(I2C1, kDeviceByte, &byte, 1);
  run_for(sim::us(20));
  EXPECT_EQ(byte, 0x42);
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 R ACK", "0x42 NACK", "STOP"}));
}

TEST_F(I2cMaster, AReadLongerThanAByteCounterEndsWithItsLastByte) {
  for (int i = 0; i < 300; ++i) device.to_send.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> data(300);
  VORN_I2C_ReadMultiNoRegister(I2C1, kDeviceByte, data.data(), 300);
  run_for(sim::us(20));
  EXPECT_EQ(data[299], 299 & 0xFF);
  EXPECT_EQ(data[256], 0);
  const Lines lines = transcript(bus());
  ASSERT_EQ(lines.size(), 2u + 300u + 1u);
  EXPECT_EQ(lines[lines.size() - 2], "0x2B NACK");
  EXPECT_EQ(lines.back(), "STOP");
}

TEST_F(I2cMaster, ReadOfNoBytesLeavesTheTransferOpen) {
  uint8_t unused = 0x77;
  VORN_I2C_ReadMultiNoRegister(I2C1, kDeviceByte, &unused, 0);
  run_for(sim::ms(2));
  const Lines lines = transcript(bus());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ((Lines{lines[0], lines[1]}), (Lines{"START", "ADDR 0x52 R ACK"}));
  // The peripheral goes on acknowledging until its two byte buffers are full, then holds SCL.
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i], "0xFF ACK");
  EXPECT_LE(lines.size(), 4u);
  EXPECT_TRUE(bus().master());
  EXPECT_TRUE(I2C1->SR2 & I2C_SR2_BUSY);
  EXPECT_EQ(unused, 0x77);
}

struct DirectionCase {
  uint8_t address;
  uint8_t direction;
  const char* on_bus;
};

class I2cDirection : public I2cMaster, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(I2cDirection, BitZeroOfTheAddressByteIsTheDirection) {
  const DirectionCase c = GetParam();
  EXPECT_EQ(VORN_I2C_Start(I2C1, c.address, c.direction, 0), 0);
  ASSERT_GE(bus().events().size(), 2u);
  EXPECT_EQ(sim::describe(bus().events()[1]), c.on_bus);
}

INSTANTIATE_TEST_SUITE_P(Addresses, I2cDirection,
                         ::testing::Values(DirectionCase{0xA4, 0, "ADDR 0x52 W ACK"},
                                           DirectionCase{0xA5, 0, "ADDR 0x52 W ACK"},
                                           DirectionCase{0xA4, 1, "ADDR 0x52 R ACK"},
                                           DirectionCase{0xA5, 1, "ADDR 0x52 R ACK"}),
                         [](const auto& test_param) {
                           return "Byte" + std::to_string(test_param.param.address) + "Dir" +
                                  std::to_string(test_param.param.direction);
                         });

TEST_F(I2cMaster, AnUnknownDirectionSendsStartAndNoAddress) {
  EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 2, 0), 0);
  run_for(sim::ms(1));
  EXPECT_EQ(transcript(bus()), (Lines{"START"}));
  EXPECT_TRUE(I2C1->SR1 & I2C_SR1_SB);
  EXPECT_EQ(device.addressed, 0);
}

TEST_F(I2cMaster, ANackedAddressEndsTheStartAndTheNextStartIsARepeatedOne) {
  device.ack_address = false;
  EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 0, 0), 1);
  VORN_I2C_WriteData(I2C1, 0xF0);  // waits out, writes DR all the same
  EXPECT_EQ(VORN_I2C_Stop(I2C1), 1);
  EXPECT_TRUE(I2C1->SR1 & I2C_SR1_AF);
  EXPECT_TRUE(bus().master());

  device.ack_address = true;
  EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 0, 0), 0);
  VORN_I2C_WriteData(I2C1, 0x00);
  EXPECT_EQ(VORN_I2C_Stop(I2C1), 0);
  run_for(sim::us(20));
  EXPECT_EQ(transcript(bus()),
            (Lines{"START", "ADDR 0x52 W NACK", "RESTART", "ADDR 0x52 W ACK", "0x00 ACK", "STOP"}));
  EXPECT_EQ(device.written, (std::vector<uint8_t>{0x00}));
}

using I2cAbsentDevice = I2cBoard;

TEST_F(I2cAbsentDevice, SixBytesReadAsOneAfterSevenFullWaitsAndTheReadStillStops) {
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);
  // Each wait on an event reads SR1 then SR2 once a pass; the start-bit wait reads SR1 only.
  const test_support::AccessLog sr2(board.bus(), &I2C1->SR2);
  std::array<uint8_t, 6> data{};
  VORN_I2C_ReadMultiNoRegister(I2C1, kDeviceByte, data.data(), 6);
  run_for(sim::us(20));

  EXPECT_EQ(data, (std::array<uint8_t, 6>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(sr2.reads(), 7 * kWaitPasses);
  EXPECT_EQ(transcript(board.i2c(1)), (Lines{"START", "ADDR 0x52 R NACK", "STOP"}));
  EXPECT_FALSE(board.i2c(1).master());
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

// The bus clock only goes down: each set-up applies the lowest rate asked for so far.
struct ClockCase {
  std::vector<uint32_t> requests_hz;
  uint16_t ccr;  // at PCLK1 = 42 MHz
  sim::Picos bit;
};

class I2cBusClock : public I2cBoard, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(I2cBusClock, LowestRequestSinceResetWins) {
  for (uint32_t hz : GetParam().requests_hz) VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, hz);
  EXPECT_EQ(board.i2c(1).ccr(), GetParam().ccr);
  EXPECT_EQ(board.i2c(1).bit_time(), GetParam().bit);
  EXPECT_TRUE(board.i2c(1).cr1() & I2C_CR1_PE);
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, I2cBusClock,
    ::testing::Values(
        // 42 MHz / (2 x 210) = 100 kHz
        ClockCase{{100000}, 210, sim::us(10)}, ClockCase{{100000, 400000}, 210, sim::us(10)},
        ClockCase{{100000, 50000}, 420, sim::us(20)}, ClockCase{{50000, 100000, 400000}, 420, sim::us(20)},
        // Fast mode, low twice high: 42 MHz / (3 x 35) = 400 kHz
        ClockCase{{400000}, static_cast<uint16_t>(I2C_CCR_FS | 35), sim::ns(2500)},
        // A request of 0 Hz gets the slowest clock the divider allows, not a division by zero.
        ClockCase{{100000, 0}, 0x0FFF, sim::periods(2 * 0x0FFF, 42'000'000)}),
    [](const auto& test_param) {
      std::string name;
      for (uint32_t hz : test_param.param.requests_hz) name += (name.empty() ? "" : "_then_") + std::to_string(hz);
      return name;
    });

TEST_F(I2cBusClock, EachPeripheralKeepsItsOwnLowest) {
  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 50000);
  VORN_I2C_Init(I2C2, VORN_I2C_PinsPack_1, 100000);
  VORN_I2C_Init(I2C3, VORN_I2C_PinsPack_2, 400000);
  EXPECT_EQ(board.i2c(1).bit_time(), sim::us(20));
  EXPECT_EQ(board.i2c(2).bit_time(), sim::us(10));
  EXPECT_EQ(board.i2c(3).bit_time(), sim::ns(2500));
  // FREQ matches the 42 MHz PCLK1; TRISE is a 1000 ns (standard) or 300 ns (fast) rise + 1.
  EXPECT_EQ(board.i2c(1).cr2() & I2C_CR2_FREQ, 42);
  EXPECT_EQ(board.i2c(1).trise(), 43);
  EXPECT_EQ(board.i2c(3).trise(), 13);
  EXPECT_EQ(board.i2c(1).oar1(), I2C_AcknowledgedAddress_7bit);
}

struct Pin {
  char port;
  int pin;
};
struct PackCase {
  int peripheral;
  VORN_I2C_PinsPack_t pack;
  std::vector<Pin> pins;
};

class I2cPinPacks : public I2cBoard, public ::testing::WithParamInterface<PackCase> {};

I2C_TypeDef* peripheral(int n) { return n == 1 ? I2C1 : n == 2 ? I2C2 : I2C3; }

TEST_P(I2cPinPacks, PinsBecomeOpenDrainPulledUpAlternateFunction4) {
  const PackCase c = GetParam();
  // Mode registers of every port before, to show nothing but the pack's pins changed.
  std::array<uint32_t, 11> moder_before{};
  for (int p = 0; p < 11; ++p) {
    uint32_t m = 0;
    for (int n = 0; n < 16; ++n) m |= board.gpio(p).mode(n) << (2 * n);
    moder_before[p] = m;
  }
  VORN_I2C_Init(peripheral(c.peripheral), c.pack, 100000);

  for (const Pin& pin : c.pins) {
    sim::Gpio& gpio = port(pin.port);
    SCOPED_TRACE(std::string("P") + pin.port + std::to_string(pin.pin));
    EXPECT_EQ(gpio.mode(pin.pin), 2u);  // alternate function
    EXPECT_EQ(gpio.alternate(pin.pin), 4u);
    EXPECT_TRUE(gpio.open_drain(pin.pin));
    EXPECT_EQ(gpio.pull(pin.pin), 1u);   // pull-up
    EXPECT_EQ(gpio.speed(pin.pin), 1u);  // medium
  }
  for (int p = 0; p < 11; ++p) {
    for (int n = 0; n < 16; ++n) {
      bool in_pack = false;
      for (const Pin& pin : c.pins) in_pack |= (pin.port - 'A' == p && pin.pin == n);
      if (!in_pack) {
        EXPECT_EQ(board.gpio(p).mode(n), (moder_before[p] >> (2 * n)) & 3u) << p << ":" << n;
      }
    }
  }
  // Clock and settings arrive whatever the pack.
  EXPECT_TRUE(board.rcc().apb1enr() & (RCC_APB1ENR_I2C1EN << (c.peripheral - 1)));
  EXPECT_EQ(board.i2c(c.peripheral).ccr(), 210);
  EXPECT_TRUE(custom_pins_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Packs, I2cPinPacks,
                         ::testing::Values(PackCase{1, VORN_I2C_PinsPack_1, {{'B', 6}, {'B', 7}}},
                                           PackCase{1, VORN_I2C_PinsPack_2, {{'B', 8}, {'B', 9}}},
                                           PackCase{1, VORN_I2C_PinsPack_3, {{'B', 6}, {'B', 9}}},
                                           PackCase{2, VORN_I2C_PinsPack_1, {{'B', 10}, {'B', 11}}},
                                           PackCase{2, VORN_I2C_PinsPack_2, {{'F', 0}, {'F', 1}}},
                                           PackCase{2, VORN_I2C_PinsPack_3, {{'H', 4}, {'H', 5}}},
                                           PackCase{3, VORN_I2C_PinsPack_1, {{'A', 8}, {'C', 9}}},
                                           PackCase{3, VORN_I2C_PinsPack_2, {{'H', 7}, {'H', 8}}},
                                           PackCase{3, VORN_I2C_PinsPack_3, {}},
                                           PackCase{1, static_cast<VORN_I2C_PinsPack_t>(7), {}}),
                         [](const auto& test_param) {
                           return "I2C" + std::to_string(test_param.param.peripheral) + "_Pack" +
                                  std::to_string(test_param.param.pack + 1);
                         });

using I2cCustomPins = I2cBoard;

TEST_F(I2cCustomPins, OnlyTheApplicationsCallbackRunsWithFunction4) {
  VORN_I2C_Init(I2C2, VORN_I2C_PinsPack_Custom, 100000);
  ASSERT_EQ(custom_pins_calls().size(), 1u);
  EXPECT_EQ(custom_pins_calls()[0].i2c, I2C2);
  EXPECT_EQ(custom_pins_calls()[0].alternate, 4);
  for (int n : {10, 11}) EXPECT_NE(port('B').mode(n), 2u);
  EXPECT_TRUE(board.rcc().apb1enr() & RCC_APB1ENR_I2C2EN);
}

// Start-up after a reset that cut a device off in the middle of sending: it holds SDA (PB7)
// low and lets go only after some more falling edges of SCL (PB6).
class SdaHolder {
 public:
  // `release_after`: falling edges of SCL it needs before it lets go; nullopt: never.
  SdaHolder(sim::Gpio& port, std::optional<int> release_after) : port_(port), release_after_(release_after) {
    holding_ = release_after_ != 0;
    if (holding_) port_.drive(kSda, false);
    port_.pin(kScl).subscribe([this](bool level) {
      if (level || !holding_ || !release_after_) return;
      if (++falls_ == *release_after_) {
        holding_ = false;
        port_.drive(kSda, std::nullopt);
      }
    });
  }
  bool holding() const { return holding_; }

  static constexpr int kScl = 6, kSda = 7;

 private:
  sim::Gpio& port_;
  std::optional<int> release_after_;
  bool holding_ = false;
  int falls_ = 0;
};

// A device cut off in the middle of a byte it was sending: it drives bit `bit` of `byte` now,
// puts the next bit on SDA at each fall of SCL, lets go after the last one (no acknowledge
// comes), and a STOP (SDA rising while SCL is high) ends it. A 1 bit leaves SDA high while the
// byte is not over.
class ByteSender {
 public:
  ByteSender(sim::Gpio& port, uint8_t byte, int bit) : port_(port), byte_(byte), bit_(bit) {
    drive();
    port_.pin(SdaHolder::kScl).subscribe([this](bool level) {
      if (level || done_) return;
      ++bit_;
      drive();
    });
    port_.pin(SdaHolder::kSda).subscribe([this](bool level) {
      if (level && port_.level(SdaHolder::kScl)) done_ = true;
    });
  }
  bool done() const { return done_; }

 private:
  void drive() {
    const bool zero = bit_ < 8 && ((byte_ >> (7 - bit_)) & 1u) == 0;
    port_.drive(SdaHolder::kSda, zero ? std::optional<bool>(false) : std::nullopt);
  }
  sim::Gpio& port_;
  uint8_t byte_;
  int bit_;
  bool done_ = false;
};

// Both lines' levels after every change of either, in order.
struct LineState {
  bool scl, sda;
  bool operator==(const LineState&) const = default;
};
class LineLog {
 public:
  explicit LineLog(sim::Gpio& port) : port_(port) {
    for (int pin : {SdaHolder::kScl, SdaHolder::kSda}) {
      port.pin(pin).subscribe([this](bool) { states_.push_back({port_.level(SdaHolder::kScl), port_.level(SdaHolder::kSda)}); });
    }
  }
  const std::vector<LineState>& states() const { return states_; }
  // Falling edges of SCL before the last one, which belongs to the STOP.
  int clocks_before_stop() const {
    int falls = 0;
    for (size_t i = 1; i < states_.size(); ++i) falls += states_[i - 1].scl && !states_[i].scl;
    return falls - 1;
  }
  // The log ends in a STOP: SDA pulled low while SCL is low, SCL up, then SDA up.
  bool ends_in_stop() const {
    const size_t n = states_.size();
    if (n < 3) return false;
    return states_[n - 3] == LineState{false, false} && states_[n - 2] == LineState{true, false} &&
           states_[n - 1] == LineState{true, true};
  }

 private:
  sim::Gpio& port_;
  std::vector<LineState> states_;
};

// The arm's bus at start-up with one device on it, the pins not yet the peripheral's.
class I2cStartUp : public I2cBoard {
 protected:
  I2cStartUp() { board.i2c(1).attach(kDevice, device); }
  // A freed bus works: the Nunchuk's first handshake write is acknowledged.
  void expect_the_handshake_write_to_go_through() {
    EXPECT_EQ(VORN_I2C_Start(I2C1, kDeviceByte, 0, 0), 0);
    VORN_I2C_WriteData(I2C1, 0xF0);
    VORN_I2C_WriteData(I2C1, 0x55);
    EXPECT_EQ(VORN_I2C_Stop(I2C1), 0);
    run_for(sim::us(20));
    EXPECT_EQ(transcript(board.i2c(1)), (Lines{"START", "ADDR 0x52 W ACK", "0xF0 ACK", "0x55 ACK", "STOP"}));
  }

  sim::Gpio& port_b = port('B');
  RecordingDevice device;
};

struct RecoveryCase {
  const char* name;
  std::optional<int> release_after;  // falling edges of SCL; nullopt: never
  int clocks;                        // SCL clocks before the STOP
  bool freed;                        // SDA high afterwards, STOP seen
};

class I2cBusRecovery : public I2cStartUp, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(I2cBusRecovery, SclIsClockedUntilSdaIsFreeThenAStopBeforeThePeripheralTakesThePins) {
  const RecoveryCase& c = GetParam();
  SdaHolder holder(port_b, c.release_after);
  LineLog lines(port_b);

  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);  // returns: the recovery is bounded

  EXPECT_EQ(lines.clocks_before_stop(), c.clocks);
  EXPECT_EQ(lines.ends_in_stop(), c.freed);
  EXPECT_EQ(holder.holding(), !c.freed);
  // Then the peripheral has the pins, as set up for the bus.
  for (int pin : {SdaHolder::kScl, SdaHolder::kSda}) {
    EXPECT_EQ(port_b.mode(pin), 2u) << pin;
    EXPECT_EQ(port_b.alternate(pin), 4u) << pin;
  }
  if (!c.freed) return;
  expect_the_handshake_write_to_go_through();
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

INSTANTIATE_TEST_SUITE_P(HeldSda, I2cBusRecovery,
                         ::testing::Values(RecoveryCase{"NotHeld", 0, 0, true},
                                           RecoveryCase{"FreedAfterOneClock", 1, 1, true},
                                           RecoveryCase{"FreedAfterEightClocks", 8, 8, true},
                                           RecoveryCase{"FreedAfterNineClocks", 9, 9, true},
                                           RecoveryCase{"NeverFreedStopsAfterNineClocks", std::nullopt, 9, false}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

struct CutByteCase {
  const char* name;
  uint8_t byte;
  int bit;  // the bit on SDA when the master stopped clocking
};

class I2cBusRecoveryCutByte : public I2cStartUp, public ::testing::WithParamInterface<CutByteCase> {};

// SDA reads high at the device's first 1 bit, but the STOP's own fall of SCL brings its next
// bit; a 0 there keeps the STOP off the lines, and the bus stays held unless clocking goes on.
TEST_P(I2cBusRecoveryCutByte, ABytesOneBitsDoNotEndTheRecoveryBeforeTheBusIsFree) {
  const CutByteCase& c = GetParam();
  ByteSender sender(port_b, c.byte, c.bit);
  LineLog lines(port_b);

  VORN_I2C_Init(I2C1, VORN_I2C_PinsPack_1, 100000);

  EXPECT_TRUE(sender.done()) << "no STOP reached the device";
  EXPECT_TRUE(lines.ends_in_stop());
  EXPECT_LE(lines.clocks_before_stop(), 9);
  expect_the_handshake_write_to_go_through();
}

// 0x84 and 0x7C are report bytes of a Nunchuk at rest; 0x55 alternates from its first bit.
INSTANTIATE_TEST_SUITE_P(Reports, I2cBusRecoveryCutByte,
                         ::testing::Values(CutByteCase{"ZeroThenOneThenZeros", 0x84, 1},
                                           CutByteCase{"OnesBetweenZeros", 0x7C, 0},
                                           CutByteCase{"AlternatingFromTheFirstBit", 0x55, 0},
                                           CutByteCase{"OnTheLastBit", 0x84, 7}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

}  // namespace
