#include "speed.h"

#include <thread>

namespace sim::app {

void SpeedPacer::set(Picos now, std::optional<double> factor) {
  factor_ = factor;
  start_ = now;
  wall_start_ = WallClock::now();
}

void SpeedPacer::wait_for(Picos now) const {
  if (!factor_ || *factor_ <= 0 || now <= start_) return;
  const double wall_s = static_cast<double>(now - start_) / static_cast<double>(kPicosPerSecond) / *factor_;
  std::this_thread::sleep_until(wall_start_ + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(wall_s)));
}

double SpeedPacer::measured(Picos now) const {
  const double wall = std::chrono::duration<double>(WallClock::now() - wall_start_).count();
  return wall > 0 && now > start_ ? static_cast<double>(now - start_) / static_cast<double>(kPicosPerSecond) / wall : 0;
}

}  // namespace sim::app
