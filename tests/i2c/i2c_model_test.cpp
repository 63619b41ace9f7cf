// The I2C peripheral model driven register by register, as the reference manual describes the
// master: clearing sequences, the acknowledge of received bytes, STOP and repeated START, and
// the set-up mistakes it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/attached_board.h"
#include "tests/support/findings.h"
#include "tests/support/i2c_devices.h"
#include "stm32f4xx.h"

namespace {

using test_support::RecordingDevice;
using test_support::transcript;
using Lines = std::vector<std::string>;

constexpr uint8_t kDevice = 0x52;

class I2cModel : public ::testing::Test, protected test_support::ClockedBoard {
 protected:
  I2cModel() { bus().attach(kDevice, device); }
  sim::I2c& bus() { return board.i2c(1); }
  // 100 kHz standard mode from PCLK1 at 42 MHz, set up with the peripheral disabled.
  void set_up(uint16_t freq = 42, uint16_t ccr = 210, uint16_t trise = 43) {
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
    I2C1->CR2 = freq;
    I2C1->CCR = ccr;
    I2C1->TRISE = trise;
    I2C1->CR1 = I2C_CR1_PE;
  }
  void wait_for(uint16_t sr1_flags) {
    for (int i = 0; i < 100000 && (I2C1->SR1 & sr1_flags) != sr1_flags; ++i) {
    }
    ASSERT_EQ(I2C1->SR1 & sr1_flags, sr1_flags);
  }
  // START and the address byte, up to ADDR set (not yet cleared).
  void address(bool read) {
    I2C1->CR1 |= I2C_CR1_START;
    wait_for(I2C_SR1_SB);
    I2C1->DR = static_cast<uint16_t>(kDevice << 1 | (read ? 1 : 0));
    wait_for(I2C_SR1_ADDR);
  }
  bool diagnosed(const std::string& part) { return test_support::has_finding(board.diagnostics(), part); }

  RecordingDevice device;
};

TEST_F(I2cModel, WritesWhileItsClockIsOffAreIgnoredAndReported) {
  I2C1->CR2 = 42;
  I2C1->CR1 = I2C_CR1_PE;
  EXPECT_EQ(bus().cr1(), 0);
  EXPECT_EQ(bus().cr2(), 0);
  EXPECT_TRUE(diagnosed("clock is off"));
}

struct TimingCase {
  const char* name;
  uint16_t freq, ccr, trise;
  const char* finding;
};

class I2cTiming : public I2cModel, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(I2cTiming, AMisconfiguredBusClockIsReportedWhenATransferStarts) {
  const TimingCase& c = GetParam();
  set_up(c.freq, c.ccr, c.trise);
  EXPECT_TRUE(board.diagnostics().empty());
  I2C1->CR1 |= I2C_CR1_START;
  wait_for(I2C_SR1_SB);
  EXPECT_TRUE(diagnosed(c.finding)) << board.diagnostics().describe();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, I2cTiming,
    ::testing::Values(TimingCase{"FreqNotPclk1", 16, 210, 17, "does not match PCLK1"},
                      TimingCase{"FreqOutOfRange", 1, 210, 2, "outside 2..50"},
                      TimingCase{"CcrTooFast", 42, 100, 43, "faster than standard mode"},
                      TimingCase{"CcrBelowMinimum", 42, 2, 43, "below the minimum 4"},
                      TimingCase{"TriseWrong", 42, 210, 10, "TRISE 10"},
                      TimingCase{"FastModeTriseOfStandardMode", 42, I2C_CCR_FS | 35, 43, "300 ns"}),
    [](const auto& test_param) { return std::string(test_param.param.name); });

TEST_F(I2cModel, CorrectSettingsGiveTenMicrosecondBitsAndNoFinding) {
  set_up();
  address(false);
  EXPECT_EQ(bus().bit_time(), sim::us(10));
  // START is half a bit, then nine bits of address and acknowledge.
  const auto& e = bus().events();
  ASSERT_EQ(e.size(), 2u);
  // (plus the few cycles the CPU takes to see SB and write DR)
  EXPECT_GE(e[1].when - e[0].when, sim::us(90));
  EXPECT_LT(e[1].when - e[0].when, sim::us(91));
  EXPECT_TRUE(board.diagnostics().empty()) << board.diagnostics().describe();
}

TEST_F(I2cModel, TheAddressGoesOutOnlyAfterSr1WasReadWithSbSet) {
  set_up();
  I2C1->CR1 |= I2C_CR1_START;
  run_for(sim::us(20));  // SB is set by now, but nobody has read SR1
  I2C1->DR = kDevice << 1;
  run_for(sim::us(200));
  EXPECT_EQ(transcript(bus()), (Lines{"START"}));
  EXPECT_TRUE(bus().sr1() & I2C_SR1_SB);
  EXPECT_TRUE(diagnosed("without reading SR1"));
}

TEST_F(I2cModel, AddrClearsOnlyOnSr1ThenSr2AndAcknowledgeFailureByWritingZero) {
  set_up();
  address(false);
  (void)static_cast<uint16_t>(I2C1->SR2);  // SR1 was read last by wait_for: this clears ADDR
  EXPECT_FALSE(bus().sr1() & I2C_SR1_ADDR);
  EXPECT_TRUE(bus().sr1() & I2C_SR1_TXE);
  EXPECT_EQ(bus().sr2() & (I2C_SR2_MSL | I2C_SR2_BUSY | I2C_SR2_TRA), I2C_SR2_MSL | I2C_SR2_BUSY | I2C_SR2_TRA);

  device.ack_address = false;
  I2C1->CR1 |= I2C_CR1_START;  // repeated START on the held bus
  wait_for(I2C_SR1_SB);
  I2C1->DR = kDevice << 1;
  wait_for(I2C_SR1_AF);
  EXPECT_FALSE(I2C1->SR1 & I2C_SR1_ADDR);
  I2C1->SR1 = 0xFFFF;  // writing 1 leaves the flag
  EXPECT_TRUE(bus().sr1() & I2C_SR1_AF);
  I2C1->SR1 = static_cast<uint16_t>(~I2C_SR1_AF);
  EXPECT_FALSE(bus().sr1() & I2C_SR1_AF);
  I2C1->CR1 |= I2C_CR1_STOP;
  run_for(sim::us(10));
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W ACK", "RESTART", "ADDR 0x52 W NACK", "STOP"}));
  EXPECT_EQ(bus().sr2(), 0);
}

// Which received byte gets the acknowledge when ACK is cleared straight after ADDR: with POS
// clear the byte now coming in, with POS set the one after it.
struct AckCase {
  const char* name;
  bool pos;
  Lines bytes;
  uint8_t second;  // after a NACK the device lets go of SDA
};

class I2cReceiveAck : public I2cModel, public ::testing::WithParamInterface<AckCase> {};

TEST_P(I2cReceiveAck, AckDecidesTheAcknowledgeOfTheByteItControls) {
  device.to_send = {0x11, 0x22};
  set_up();
  I2C1->CR1 |= I2C_CR1_ACK | (GetParam().pos ? I2C_CR1_POS : 0);
  address(true);
  (void)static_cast<uint16_t>(I2C1->SR2);  // ADDR cleared: the first byte comes in
  I2C1->CR1 &= static_cast<uint16_t>(~I2C_CR1_ACK);
  wait_for(I2C_SR1_BTF);  // both bytes in, SCL held
  I2C1->CR1 |= I2C_CR1_STOP;
  EXPECT_EQ(I2C1->DR, 0x11);
  EXPECT_EQ(I2C1->DR, GetParam().second);
  run_for(sim::us(10));
  Lines expected{"START", "ADDR 0x52 R ACK"};
  for (const auto& b : GetParam().bytes) expected.push_back(b);
  expected.push_back("STOP");
  EXPECT_EQ(transcript(bus()), expected);
}

INSTANTIATE_TEST_SUITE_P(Pos, I2cReceiveAck,
                         ::testing::Values(AckCase{"CurrentByte", false, {"0x11 NACK", "0xFF NACK"}, 0xFF},
                                           AckCase{"NextByte", true, {"0x11 ACK", "0x22 NACK"}, 0x22}),
                         [](const auto& test_param) { return std::string(test_param.param.name); });

TEST_F(I2cModel, StopWaitsForTheByteOnTheBusAndDropsTheOneInDr) {
  set_up();
  address(false);
  (void)static_cast<uint16_t>(I2C1->SR2);
  I2C1->DR = 0xA1;  // straight into the shift register
  I2C1->DR = 0xA2;  // waits in DR
  I2C1->CR1 |= I2C_CR1_STOP;
  run_for(sim::us(200));
  EXPECT_EQ(transcript(bus()), (Lines{"START", "ADDR 0x52 W ACK", "0xA1 ACK", "STOP"}));
  EXPECT_EQ(device.written, (std::vector<uint8_t>{0xA1}));
  EXPECT_EQ(device.stops, 1);
  EXPECT_FALSE(bus().master());
}

TEST_F(I2cModel, StartDuringAByteRepeatsTheStartAfterItAndTheDeviceSeesTheTransferEnd) {
  device.to_send = {0x99};
  set_up();
  address(false);
  (void)static_cast<uint16_t>(I2C1->SR2);
  I2C1->DR = 0x20;  // register pointer
  I2C1->CR1 |= I2C_CR1_START;
  wait_for(I2C_SR1_SB);
  EXPECT_EQ(device.stops, 1);
  I2C1->DR = kDevice << 1 | 1;
  wait_for(I2C_SR1_ADDR);
  I2C1->CR1 |= I2C_CR1_STOP;  // one byte: no ACK, STOP after it
  (void)static_cast<uint16_t>(I2C1->SR2);
  wait_for(I2C_SR1_RXNE);
  EXPECT_EQ(I2C1->DR, 0x99);
  run_for(sim::us(10));
  EXPECT_EQ(transcript(bus()),
            (Lines{"START", "ADDR 0x52 W ACK", "0x20 ACK", "RESTART", "ADDR 0x52 R ACK", "0x99 NACK", "STOP"}));
}

// The peripheral lets go of both lines with no STOP condition: the device, which only the
// lines tell, is still in its transfer.
TEST_F(I2cModel, DisablingThePeripheralMidTransferIsReportedAndLeavesTheDeviceInItsTransfer) {
  set_up();
  address(false);
  I2C1->CR1 &= static_cast<uint16_t>(~I2C_CR1_PE);
  EXPECT_TRUE(diagnosed("PE cleared while master"));
  EXPECT_FALSE(bus().master());
  EXPECT_TRUE(bus().lines().scl().level());
  EXPECT_TRUE(bus().lines().sda().level());
  EXPECT_EQ(device.stops, 0);
  ASSERT_NE(bus().lines().target(kDevice), nullptr);
  EXPECT_TRUE(bus().lines().target(kDevice)->selected());
}

TEST_F(I2cModel, TimingRegistersChangedWhileEnabledAreReported) {
  set_up();
  I2C1->CCR = 180;
  EXPECT_TRUE(diagnosed("CCR written while PE is 1"));
}

}  // namespace
