// GDB's `monitor` commands for the arm's board: what it shows (virtual time, the LCD, the
// servo pulses) and what a person does to the Nunchuk (stick, tilt, buttons, plug).
#pragma once

#include <string>

#include "../board/arm_board.h"
#include "../scenario/runner.h"

namespace sim::debug {

class BoardMonitor {
 public:
  BoardMonitor(ArmBoard& board, scenario::ScenarioRunner& runner) : board_(board), runner_(runner) {}
  // One command, as typed after `monitor`; the answer for the console.
  std::string run(const std::string& command);

  static constexpr const char* kHelp =
      "monitor time                 virtual time since reset\n"
      "monitor lcd                  the LCD's two rows\n"
      "monitor pulses               each servo pin's pulse width and state\n"
      "monitor stick X Y            the Nunchuk's joystick (bytes, 128 at rest)\n"
      "monitor accel X Y Z          its tilt (10-bit counts, 512 is zero g)\n"
      "monitor buttons c z|c|z|none its buttons held\n"
      "monitor report B0 .. B5      its next report, as hex bytes\n"
      "monitor unplug | plug        pull it out or put it back\n"
      "monitor reset                the chip's NRST (the B2 button)\n";

 private:
  ArmBoard& board_;
  scenario::ScenarioRunner& runner_;
};

}  // namespace sim::debug
