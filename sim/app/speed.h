// Keeps virtual time at a chosen multiple of the wall clock (x1, x10), or lets it run as fast
// as the host can. A change of speed or a pause starts a new stretch from where time is, so the
// run never races to catch up.
#pragma once

#include <chrono>
#include <optional>

#include "core/time.h"

namespace sim::app {

class SpeedPacer {
 public:
  using WallClock = std::chrono::steady_clock;

  explicit SpeedPacer(Picos now, std::optional<double> factor = 1.0) { set(now, factor); }
  // nullopt: as fast as possible.
  void set(Picos now, std::optional<double> factor);
  std::optional<double> factor() const { return factor_; }
  // After a pause or a change: the wall clock starts counting from here.
  void restart(Picos now) { set(now, factor_); }
  // Sleeps until the wall clock has caught up with `now` at the chosen speed.
  void wait_for(Picos now) const;
  // Virtual seconds per wall second since the last restart.
  double measured(Picos now) const;

 private:
  std::optional<double> factor_;
  Picos start_ = 0;
  WallClock::time_point wall_start_;
};

}  // namespace sim::app
