// A digital line between models: a timer channel's output, a pin. Subscribers hear every
// change of level, at the clock's current time.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace sim {

class Signal {
 public:
  using Listener = std::function<void(bool level)>;

  bool level() const { return level_; }
  void set(bool level) {
    if (level == level_) return;
    level_ = level;
    for (auto& listener : listeners_) listener(level_);
  }
  void subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }

 private:
  bool level_ = false;
  std::vector<Listener> listeners_;
};

// Whether a model's bus clock is enabled (RCC enable bit); models ignore register writes and
// read 0 while it is off, as the silicon does.
using ClockGate = std::function<bool()>;

}  // namespace sim
