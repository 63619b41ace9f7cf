// What a person did during a live run, written back as a scenario: each applied action with
// the virtual time it took effect, so that `--scenario` on the recording replays the same run.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "scenario/scenario.h"

namespace sim::app {

// A time since reset as a scenario writes it, exact to the picosecond: "0", "250ms",
// "1234.567891ms", "0.000001ms".
std::string format_duration(Picos t);

class Recorder {
 public:
  // `board` are the run's board settings, "KEY=VALUE" in the order they apply (the scenario's
  // own first, then the command line's): a replay needs the same board.
  explicit Recorder(std::vector<std::string> board, std::string title = "a live session");

  // Also write every line to `path` as it comes, so that a run cut short keeps what it did.
  // Returns false when the file cannot be written.
  bool write_to(const std::string& path);

  // An action that took effect at virtual time `t` (times only grow).
  void record(Picos t, const scenario::Action& action);

  // The recording so far, as scenario text.
  const std::string& text() const { return text_; }
  // The recording so far, ended at `t` with an `end` step unless it already ended.
  std::string text_ending_at(Picos t) const;
  bool ended() const { return ended_; }
  // Every line so far reached the file (when there is one).
  bool ok() const { return !file_ || file_->good(); }

 private:
  void add(const std::string& line);

  std::string text_;
  std::optional<std::ofstream> file_;
  bool ended_ = false;
};

}  // namespace sim::app
