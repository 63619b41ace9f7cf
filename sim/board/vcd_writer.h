// The board's pins as a value-change dump (IEEE 1364 VCD) that a logic-analyser program reads
// (PulseView, sigrok-cli's decoders, GTKWave): one 1-bit wire per pin, named as the pin ("PB6"),
// each edge at its virtual time in nanoseconds.
//
// A pin that floats is written at the level it keeps (what the devices on it see): sigrok reads
// a `z` as low, which would show edges no device saw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../core/time.h"

namespace sim {

class ArmBoard;

struct PinName {
  int port = 0;  // 0 for A
  int line = 0;  // 0 to 15
  std::string name;  // "PB6"
  bool operator==(const PinName&) const = default;
};

// "PB6" (also "pb6") as a pin of one of the chip's ports (A to K, 0 to 15); nullopt for
// anything else.
std::optional<PinName> parse_pin(std::string_view text);
// "PB6,PB7,PA0": the pins in that order, each once; nullopt and `error` naming the first word
// that is not a pin (or an empty list).
std::optional<std::vector<PinName>> parse_pin_list(std::string_view list, std::string& error);
// What a person looks at on this board: I2C1's SCL and SDA, the six servo pins, the LCD's RS,
// RW, E and DB4 to DB7.
std::vector<PinName> default_vcd_pins();

class VcdWriter {
 public:
  // Bytes kept before they go to the stream: edges are many and a write per edge is slow.
  static constexpr size_t kBufferBytes = 1 << 16;

  // Writes the header and every pin's level now, then follows the pins' edges. `lost` is called
  // once if the stream fails (a full disk).
  VcdWriter(std::ostream& out, ArmBoard& board, std::vector<PinName> pins, std::function<void()> lost = {});
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;
  ~VcdWriter();

  // Everything buffered out to the stream, and the end time written (so that the last level
  // shows as lasting to the end of the run). False if the stream failed at any point.
  bool finish();
  bool ok() const { return ok_; }
  uint64_t edges() const { return edges_; }

 private:
  void change(size_t index, bool level);
  void time_mark(Picos now);
  void drain();

  std::ostream& out_;
  ArmBoard& board_;
  std::vector<PinName> pins_;
  std::vector<std::string> ids_;
  std::vector<char> levels_;  // what was last written for each pin
  // The pins keep their listeners after this writer is gone; they then do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> lost_;
  std::string buffer_;
  uint64_t written_ns_ = 0;
  bool detached_ = false;  // after finish(): later edges are not written
  bool ok_ = true;
  uint64_t edges_ = 0;
};

}  // namespace sim
