// What a run shows, as structured events and as JSON lines (one object a line, times in emulated
// milliseconds as "t_ms"). The same image and scenario give the same events, apart from the
// wall-clock seconds of the end event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "../core/time.h"

namespace sim::scenario {

using LcdRows = std::array<std::string, 2>;  // 16 characters each, blank cells as spaces

// The visible text of the display changed.
struct LcdEvent {
  Picos t;
  LcdRows rows;
};
// The pulse measured on a servo pin changed.
struct PulseEvent {
  Picos t;
  std::string pin;    // "PA0"
  std::string joint;  // "shoulder_h"
  double us;
  double deg;
  // The line as the servo sees it: "pulsing", or with no pulse "floating", "low" or "high"
  // (written as "state"; left out when empty).
  std::string state = {};
};
struct PinPulse {
  std::string pin;
  double us;                // 0 when the pin shows no pulse
  std::string state = {};   // as in PulseEvent
};
// A `snapshot` step: the display and every servo pin at that moment.
struct SnapshotEvent {
  Picos t;
  std::string label;
  LcdRows lcd;
  std::vector<PinPulse> pulses_us;  // the six servo pins, in wiring order; their states are
                                    // written beside, as "pin_states"
};
// One event on the I2C bus (only when asked for).
struct I2cEvent {
  Picos t;
  std::string bus;   // "I2C1"
  std::string kind;  // "start", "restart", "address", "byte", "stop"
  std::optional<uint8_t> address;  // address: the 7-bit address
  std::optional<uint8_t> byte;     // byte: its value
  std::optional<bool> read;        // address: the direction bit; byte: sent by the device
  std::optional<bool> ack;         // address, byte: acknowledged
};
struct BusAccessRecord {
  Picos t;
  bool write;
  uint32_t address;
  uint32_t value;
  unsigned size;
};
// The firmware stopped on a fault: which exception, where, and the last bus accesses.
struct FaultEvent {
  Picos t;
  std::string exception;  // "HardFault", "unmapped read", "Default_Handler", ...
  uint32_t pc;
  uint32_t lr;
  std::optional<uint32_t> address;  // the faulting address, when there is one
  std::string detail;
  std::vector<BusAccessRecord> recent;
};
// Something a model noticed (an unmodelled register, a timing violation).
struct DiagnosticEvent {
  Picos t;
  std::string source;
  std::string message;
};
// A line of the scenario could not take effect (a `read N` that never came).
struct ErrorEvent {
  Picos t;
  std::string message;
};
// The chip was reset (NRST) while the devices kept their state.
struct ResetEvent {
  Picos t;
};
// The board's corners for the run, "KEY=VALUE" each, at its start.
struct BoardEvent {
  Picos t;
  std::vector<std::string> settings;
};
struct EndEvent {
  Picos t;
  uint64_t cycles;
  double wall_s;  // wall-clock seconds; differs from run to run
};

using Event = std::variant<LcdEvent, PulseEvent, SnapshotEvent, I2cEvent, FaultEvent, DiagnosticEvent,
                           ErrorEvent, EndEvent, ResetEvent, BoardEvent>;

Picos event_time(const Event& event);

// One JSON object, no newline. `with_wall_time` false leaves wall_s out of the end event, so that
// two runs can be compared line for line.
std::string to_json(const Event& event, bool with_wall_time = true);

// Writes each event as one JSON line as it comes.
class TraceWriter {
 public:
  explicit TraceWriter(std::ostream& out, bool with_wall_time = true) : out_(out), with_wall_(with_wall_time) {}
  void write(const Event& event);
  // Every line so far reached the stream (a full disk, a closed pipe make it false).
  bool ok() const { return out_.good(); }

 private:
  std::ostream& out_;
  bool with_wall_;
};

// A finished run's events, in the order they happened.
struct Trace {
  std::vector<Event> events;

  std::string json_lines(bool with_wall_time = true) const;
  // Events of one kind, in order: trace.all<PulseEvent>().
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& event : events)
      if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
    return out;
  }
  const FaultEvent* fault() const;
  const EndEvent* end() const;
};

// Milliseconds of virtual time as the trace writes them: exact, to the nanosecond ("250.0",
// "1234.567891").
std::string format_ms(Picos t);
void append_ms(std::string& out, Picos t);  // the same, onto the end of `out`

}  // namespace sim::scenario
