// What the page (or a test) asks of a live run. The HTTP threads only push commands; the
// emulator's thread takes them between slices, so nothing but that thread touches the board.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "scenario/scenario.h"

namespace sim::app {

struct SetSpeed {
  std::optional<double> factor;  // virtual seconds per wall second; nullopt: as fast as possible
};
struct SetPaused {
  bool paused;
};
struct PlayScenario {  // end this run, start a new one on the scenario
  scenario::Scenario scenario;
};
struct Restart {};  // end this run, start a new one with no scenario
struct StopRun {};  // end this run here, as an `end` step would
struct Quit {};
using Command = std::variant<scenario::Action, SetSpeed, SetPaused, PlayScenario, Restart, StopRun, Quit>;

class CommandQueue {
 public:
  void push(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    ready_.notify_all();
  }
  // Everything pushed so far, in order; waits up to `timeout` when there is nothing yet.
  std::vector<Command> take(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mutex_);
    if (commands_.empty() && timeout.count() > 0) ready_.wait_for(lock, timeout, [this] { return !commands_.empty(); });
    std::vector<Command> out(std::make_move_iterator(commands_.begin()), std::make_move_iterator(commands_.end()));
    commands_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Command> commands_;
};

}  // namespace sim::app
