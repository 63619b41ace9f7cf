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
//   0         board hse-startup=10ms       a board corner (time 0 only; see board_settings.h)
//   read 7    reset                        the MCU alone resets (NRST), the devices do not
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../core/duration.h"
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
// A board corner, "KEY=VALUE" as BoardSettings takes it; only at time 0, before the firmware runs.
struct BoardSetting {
  std::string key_value;
};
// The chip's reset line pulled and released: the firmware starts again, the devices keep their
// state.
struct Reset {};
using Action = std::variant<Report, Stick, Accel, Buttons, Unplug, Plug, Snapshot, End, BoardSetting, Reset>;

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

// A recorded day of steering stays far below this; /dev/zero or a wrong file does not.
constexpr uint64_t kMaxScenarioBytes = 64u << 20;

Scenario parse_scenario(std::string_view text, const std::string& source);
Scenario load_scenario(const std::string& path);

// Durations as scenarios write them: "0", "250ms", "1.5s", "20us".
using sim::parse_duration;

// The step's action as its scenario keyword ("report", "snapshot", ...).
std::string_view action_name(const Action& action);

}  // namespace sim::scenario
