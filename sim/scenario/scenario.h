// A scenario: what the Nunchuk does, and when, during one run of the image on the board.
//
// Text format, one step a line, `WHEN ACTION ARGS`; `#` starts a comment:
//   0         report 7F 80 80 80 80 03     the six bytes the Nunchuk answers from now on
//   250ms     stick 255 128                joystick X and Y bytes
//   1.5s      accel 512 700 512            10-bit acceleration counts
//   +100ms    buttons c z                  held buttons (`c`, `z`, both, or `none`)
//   read 4    unplug                       just after the 4th report read; `plug` rejoins
//   +1s       snapshot after-gesture       the LCD and every servo pulse into the trace
//   10s       end                          stop the run
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../core/time.h"

namespace sim::scenario {

// When a step applies.
struct AtTime {  // since reset
  Picos t;
};
struct AfterPrevious {  // after the previous step applied (after reset for the first step)
  Picos delay;
};
struct AfterRead {  // just after the Nunchuk answered its n-th report read, counted from 1
  uint64_t n;
};
using When = std::variant<AtTime, AfterPrevious, AfterRead>;

// What a step does.
struct Report {
  std::array<uint8_t, 6> bytes;
};
struct Stick {
  uint8_t x, y;
};
struct Accel {
  uint16_t x, y, z;  // 0..1023
};
struct Buttons {
  bool c, z;  // true = held
};
struct Unplug {};
struct Plug {};
struct Snapshot {
  std::string label;
};
struct End {};
using Action = std::variant<Report, Stick, Accel, Buttons, Unplug, Plug, Snapshot, End>;

struct Step {
  When when;
  Action action;
  int line;          // in the source, from 1
  std::string note;  // the comment on its line, else the comment lines just above it
};

struct Scenario {
  std::string source;  // file name, for messages
  std::vector<Step> steps;
};

// A scenario that cannot be read; what() is "FILE:LINE: what is wrong" (or "FILE: ..." when the
// file itself cannot be read).
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Scenario parse_scenario(std::string_view text, const std::string& source);
Scenario load_scenario(const std::string& path);

// "0", "250ms", "1.5s", "20us": exact to the picosecond (decimal digits, no floating point).
// A number other than 0 needs its unit.
std::optional<Picos> parse_duration(std::string_view text);

// The step's action as its scenario keyword ("report", "snapshot", ...).
std::string_view action_name(const Action& action);

}  // namespace sim::scenario
