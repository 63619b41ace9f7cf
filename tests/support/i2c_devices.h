// What the I2C and Nunchuk tests read a bus with: its log as text, and a device that records
// what it is sent.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "devices/i2c_target.h"
#include "periph/i2c.h"

namespace test_support {

// The bus log as "START", "ADDR 0x52 W ACK", "0x55 ACK", "STOP".
inline std::vector<std::string> transcript(const sim::I2c& bus) {
  std::vector<std::string> lines;
  for (const auto& event : bus.events()) lines.push_back(sim::describe(event));
  return lines;
}

// A device that acknowledges everything (unless told otherwise), records the bytes written to
// it and answers reads from a queue (0xFF once empty, what a released SDA reads).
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

}  // namespace test_support
