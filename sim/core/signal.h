// A digital line between models: a timer channel's output, a pin. Subscribers hear every
// change of level, at the clock's current time.
#pragma once

#include <cstdint>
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

// Whether a model's bus clock is enabled: its bit in an RCC enable register. Models ignore
// register writes and read 0 while it is off, as the silicon does. Asked on every access (GPIO
// ports are polled millions of times a run), so it reads the register itself, with no call.
class ClockGate {
 public:
  ClockGate(const uint32_t& enable_register, unsigned bit) : register_(&enable_register), mask_(1u << bit) {}
  bool operator()() const { return (*register_ & mask_) != 0; }

 private:
  const uint32_t* register_;
  uint32_t mask_;
};

}  // namespace sim
