// Runs a scenario: the firmware on the arm's board, the Nunchuk doing what the scenario says,
// and everything a person would see recorded as trace events.
//
//   sim::ArmBoard board;
//   sim::Emulator emulator(board.chip(), QUILMOR_IMAGE);
//   sim::scenario::ScenarioRunner runner(board, emulator);
//   auto trace = runner.run(sim::scenario::load_scenario("tests/e2e/power_on.scn"));
//   trace.all<sim::scenario::PulseEvent>(), trace.json_lines(false), ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "../board/arm_board.h"
#include "../cpu/emulator.h"
#include "executor.h"
#include "scenario.h"
#include "trace.h"

namespace sim::scenario {

class StepScheduler;

struct RunOptions {
  // Stop at this time since reset; otherwise at an `end` step, or 1 s after the last step.
  std::optional<Picos> until;
  // Run until stop() (a person at the keyboard), not 1 s after the last step.
  bool until_stopped = false;
  // Record I2C bus events.
  bool bus_events = false;
  // When set, the run pauses every `slice` of virtual time and calls between_slices (a live
  // view redraws, a pacer sleeps, a keyboard is read). Pausing changes nothing in the run.
  Picos slice = 0;
  std::function<void()> between_slices;
  // With no `end` and no `until`, steps still waiting for a report read this long after the
  // latest step applied end the run with an error.
  Picos read_wait_limit = ms(60'000);
  // Keep every event in the returned Trace. A run that streams its events to listeners (a
  // trace file, a view) turns it off: then only faults, errors and the end are kept, so that a
  // day-long run takes no more memory than a minute.
  bool keep_events = true;
  // Board settings ("KEY=VALUE") applied after the scenario's own `board` steps, before the
  // firmware runs: a command line overriding the file. Checked by the caller.
  std::vector<std::string> board;
};

class ScenarioRunner {
 public:
  using Listener = std::function<void(const Event&)>;

  // Time the run goes on after the last step when nothing else ends it.
  static constexpr Picos kTail = ms(1000);

  ScenarioRunner(ArmBoard& board, Executor& executor);
  // The image on the emulated core: the usual case.
  ScenarioRunner(ArmBoard& board, Emulator& emulator);
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Each event as it happens (for a trace file written live, or a view).
  void on_event(Listener listener) { listeners_.push_back(std::move(listener)); }
  // Every `step` as it applies.
  void on_step(std::function<void(const Step&)> listener) { step_listeners_.push_back(std::move(listener)); }

  Trace run(const Scenario& scenario, const RunOptions& options = {});

  // From between_slices: apply an action now (a person playing the Nunchuk), or end the run.
  void apply(const Action& action);
  void stop();

  // What the board shows now.
  LcdRows lcd_rows();
  std::vector<PinPulse> pulses();

 private:
  void emit(Event event);
  void configure_board(const Scenario& scenario, const RunOptions& options);
  void request_reset();
  void reset_mcu();
  void watch_board();
  void snapshot(const std::string& label);

  ArmBoard& board_;
  std::unique_ptr<Executor> own_executor_;
  Executor& executor_;
  std::vector<Listener> listeners_;
  std::vector<std::function<void(const Step&)>> step_listeners_;
  Trace* trace_ = nullptr;  // the run in progress
  bool bus_events_ = false;
  bool keep_events_ = true;
  bool stop_ = false;
  bool reset_pending_ = false;
  StepScheduler* scheduler_ = nullptr;  // the run in progress
  // Where an `end` step or stop() left virtual time: the end event's time, not wherever the CPU
  // came to rest after it.
  std::optional<std::pair<Picos, uint64_t>> stopped_at_;
  Hd44780::Glass last_glass_{};  // as the last lcd event showed it
  std::array<double, ArmBoard::kServos> last_us_{};
  std::function<void(uint64_t)> on_read_;
};

}  // namespace sim::scenario
