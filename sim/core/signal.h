// A digital line between models: a timer channel's output, a pin. Subscribers hear every
// change of level, at the clock's current time. A line may also float: nothing drives it (a
// disabled timer output, a pin that neither the chip, a device nor a pull resistor holds); it
// then keeps its last level, and those who care (a servo's input) hear that it floats.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim {

class Signal {
 public:
  using Listener = std::function<void(bool level)>;
  using FloatListener = std::function<void(bool floating)>;

  bool level() const { return level_; }
  bool floating() const { return floating_; }
  void set(bool level) {
    if (level == level_) return;
    level_ = level;
    for (auto& listener : listeners_) listener(level_);
  }
  // Level and floating at once: every listener sees both new values, those of floating first
  // (so that a line driven again shows its new level as an edge, and one that floats does not).
  void set(bool level, bool floating) {
    const bool level_changed = level != level_, floating_changed = floating != floating_;
    level_ = level;
    floating_ = floating;
    if (floating_changed)
      for (auto& listener : float_listeners_) listener(floating_);
    if (level_changed)
      for (auto& listener : listeners_) listener(level_);
  }
  void set_floating(bool floating) { set(level_, floating); }
  void subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }
  void on_floating_change(FloatListener listener) { float_listeners_.push_back(std::move(listener)); }

 private:
  bool level_ = false;
  bool floating_ = false;
  std::vector<Listener> listeners_;
  std::vector<FloatListener> float_listeners_;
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
