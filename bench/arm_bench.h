// What the benchmarks of the image on the arm's board share: the board, the emulated core and
// the scenario runner as quilmor-sim puts them together, and the steering they start with.
#pragma once

#include <string>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"

namespace bench {

// The arm switched on (C and Z held, then let go), then the stick and the tilt swept to both
// ends, so that every joint moves and the screen shows numbers of every length. Each benchmark
// goes on from the 60th report read.
inline constexpr const char* kSwitchOnAndSweep = R"(
0        stick 124 132
0        accel 510 578 670
0        buttons c z
read 2   buttons none
read 3   stick 1 9
read 3   accel 350 356 670
read 60  stick 247 255
read 60  accel 720 700 670
)";

// The image on a fresh arm's board, ready to run a scenario.
struct ImageOnArm {
  explicit ImageOnArm(const std::string& image) : cpu(board.chip(), image), executor(cpu), runner(board, executor) {}

  sim::ArmBoard board;
  sim::Emulator cpu;
  sim::scenario::EmulatorExecutor executor;
  sim::scenario::ScenarioRunner runner;
};

}  // namespace bench
