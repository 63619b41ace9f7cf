// One live run of the image on the board, steered from outside: commands arrive on a queue
// (from the web page's HTTP threads, or a test) and are applied between slices of virtual time,
// on this thread only; every applied action goes into a recording that replays the run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "commands.h"
#include "recorder.h"
#include "scenario/executor.h"
#include "scenario/runner.h"
#include "speed.h"
#include "views.h"

namespace sim::app {

// What the run shows at one moment.
struct LiveState {
  Picos t = 0;
  scenario::LcdRows lcd;
  std::vector<scenario::PinPulse> pulses;  // in wiring order
  std::array<uint8_t, 6> nunchuk{};        // the report the Nunchuk answers now
  bool plugged = true;
  double loop_hz = 0;
  std::optional<double> speed;  // the chosen speed; nullopt: as fast as possible
  double measured_speed = 0;
  bool paused = false;
  bool running = true;
  std::string scenario;  // its file name, or empty
  std::string ended;     // why the run ended, once it has
};

struct LiveOutcome {
  enum class Next { wait, restart, scenario, quit };
  Next next = Next::wait;
  std::optional<scenario::Scenario> scenario;  // with Next::scenario
  scenario::Trace trace;                       // faults, errors and the end
};

class LiveSession {
 public:
  struct Config {
    std::vector<std::string> board;  // the command line's corners, "KEY=VALUE"
    bool bus_events = false;
    std::optional<double> speed = 1.0;
    bool paused = false;
    // How often the state goes out, in wall time.
    std::chrono::milliseconds publish_every{50};
  };

  // The slice between two looks at the queue: an input takes effect within this much virtual
  // time of its arrival.
  static constexpr Picos kSlice = ms(10);
  // A person's stop ends the run this long after it is read, from an event on the board's clock:
  // the way a replay's `end` step ends it, so that both end on the same cycle.
  static constexpr Picos kStopDelay = us(1);

  LiveSession(ArmBoard& board, scenario::Executor& executor, CommandQueue& commands, Config config);

  void on_event(scenario::ScenarioRunner::Listener listener) { runner_.on_event(std::move(listener)); }
  void on_state(std::function<void(const LiveState&)> listener) { state_listener_ = std::move(listener); }
  // After every change of the recording, with the whole recording so far.
  void on_recording(std::function<void(const Recorder&)> listener) { recording_listener_ = std::move(listener); }
  // Between slices, before the queue is read, with virtual time (tests script a session here).
  void on_slice(std::function<void(Picos)> listener) { slice_listener_ = std::move(listener); }
  // Also write the recording to this file as it grows.
  void record_to(std::string path) { record_path_ = std::move(path); }

  // Runs until the scenario ends, a fault, or a command ends the run; the speed and pause
  // carry over to the next run.
  LiveOutcome run(const scenario::Scenario& scenario);

  // False when the recording file could not be written.
  bool recording_ok() const { return recording_ok_; }
  // The speed and pause as they are now: the next run starts with them.
  const Config& config() const { return config_; }

 private:
  void between_slices();
  void handle(Command& command);
  void record(Picos t, const scenario::Action& action);
  void stop_soon(LiveOutcome::Next next);
  void publish(bool force);
  LiveState state() const;

  ArmBoard& board_;
  scenario::ScenarioRunner runner_;
  CommandQueue& commands_;
  Config config_;
  std::function<void(const LiveState&)> state_listener_;
  std::function<void(const Recorder&)> recording_listener_;
  std::function<void(Picos)> slice_listener_;
  std::optional<std::string> record_path_;
  bool recording_ok_ = true;

  // The run in progress.
  std::optional<Recorder> recorder_;
  std::optional<SpeedPacer> pacer_;
  LoopRate rate_;
  SettledLcd lcd_;
  LiveOutcome outcome_;
  std::string scenario_name_;
  std::string ended_;
  bool running_ = false;
  std::optional<Clock::EventId> stop_event_;
  std::chrono::steady_clock::time_point last_publish_;
};

}  // namespace sim::app
