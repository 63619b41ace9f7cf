// Shared by the I2C and Nunchuk tests: a board at 168 MHz with the bus log as text, and a device
// that records what it is sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "periph/i2c.h"
#include "periph/i2c_bus.h"
#include "system_stm32f4xx.h"

namespace quilmor_test {

// The bus log as "START", "ADDR 0x52 W ACK", "0x55 ACK", "STOP".
inline std::vector<std::string> transcript(const sim::I2c& bus) {
  std::vector<std::string> lines;
  for (const auto& event : bus.events()) lines.push_back(sim::describe(event));
  return lines;
}

// Nothing found but the wiring itself (a bus pulled up only by the pins' own resistors rises
// slower than standard mode allows): the one finding a run on such a board carries.
inline bool clean_apart_from_wiring(const sim::Diagnostics& diagnostics) {
  return std::all_of(diagnostics.findings().begin(), diagnostics.findings().end(),
                     [](const sim::Finding& f) { return sim::is_wiring_finding(f); });
}

// Register addresses of I2Cn's status registers, for counting polls on the bus.
inline uint32_t i2c_base(int n) { return 0x40005400u + 0x400u * static_cast<uint32_t>(n - 1); }
constexpr uint32_t kSr1 = 0x14, kSr2 = 0x18;

// Counts reads of one register address.
class ReadCounter {
 public:
  ReadCounter(sim::Bus& bus, uint32_t address) {
    bus.set_observer([this, address](const sim::BusAccess& a) {
      if (!a.write && a.address == address) ++reads_;
    });
  }
  uint64_t reads() const { return reads_; }

 private:
  uint64_t reads_ = 0;
};

// A device that acknowledges everything (unless told otherwise), records the bytes written to
// it and answers reads from a queue (0xFF once empty).
class RecordingDevice : public sim::I2cDevice {
 public:
  bool ack_address = true;
  std::vector<uint8_t> written;
  std::deque<uint8_t> to_send;
  int stops = 0;
  int addressed = 0;

  bool address(bool) override {
    ++addressed;
    return ack_address;
  }
  bool write(uint8_t byte) override {
    written.push_back(byte);
    return true;
  }
  uint8_t read() override {
    if (to_send.empty()) return 0xFF;
    const uint8_t b = to_send.front();
    to_send.pop_front();
    return b;
  }
  void stop() override { ++stops; }
};

// A fresh board running at 168 MHz (PCLK1 42 MHz) with firmware attached.
class Board {
 public:
  Board() : attachment_(board_) { SystemInit(); }
  sim::Stm32f407& chip() { return board_; }
  sim::I2c& i2c(int n) { return board_.i2c(n); }
  sim::Gpio& port(char letter) { return board_.gpio(letter - 'A'); }
  // Lets virtual time pass with the firmware idle.
  void wait(sim::Picos t) { board_.clock().advance_to(board_.clock().now() + t); }

 private:
  sim::Stm32f407 board_;
  sim::HostAttachment attachment_;
};

}  // namespace quilmor_test
