// A wire that drivers can only pull low (an I2C line): its level is the wired-AND of every
// driver. A released line rises through its pull-up and the line's capacitance, so it is seen
// high only a rise time after the last driver let go; it falls at once. Without a pull-up a
// released line floats and keeps its last level.
//
// The rise time is the 30% to 70% of VDD time of the RC charge, t = R C ln(7/3) (NXP UM10204,
// tr); receivers are taken to see the line high after that time (the STM32F407's VIH of about
// 0.57 VDD is reached from 0 V in nearly the same 0.84 RC).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"

namespace sim {

class OpenDrainLine {
 public:
  using Listener = std::function<void(bool level)>;
  // Picoseconds per ohm and picofarad of R C ln(7/3).
  static constexpr double kRiseTimePerRc = 0.8472978603872037;

  OpenDrainLine(std::string name, Clock& clock) : name_(std::move(name)), clock_(clock) {}
  OpenDrainLine(const OpenDrainLine&) = delete;
  OpenDrainLine& operator=(const OpenDrainLine&) = delete;

  const std::string& name() const { return name_; }
  // The level receivers see.
  bool level() const { return level_; }
  // Some driver pulls the line low.
  bool pulled_low() const { return low_count_ > 0; }

  // A new driver, released; its handle for pull_low().
  int add_driver();
  // Driver `driver` pulls the line low (true) or lets go of it (false).
  void pull_low(int driver, bool low);
  bool pulls_low(int driver) const { return drivers_[static_cast<size_t>(driver)] != 0; }

  // What lifts a released line: a pull-up of `ohms` (0: a push-pull output driving high, an
  // edge without delay), or nothing (nullopt: the line floats).
  void set_pullup(std::optional<double> ohms);
  // Without a pull-up: a pull-down holds a released line low.
  void set_pulldown(bool on);
  void set_capacitance_pf(double pf);
  std::optional<double> pullup_ohms() const { return pullup_ohms_; }
  double capacitance_pf() const { return capacitance_pf_; }
  // Time from release to seen high; nullopt while nothing lifts the line.
  std::optional<Picos> rise_time() const { return rise_; }

  // Called after every change of the level receivers see.
  void subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }
  // The line's owner (the bus it belongs to), told first of every change of level and of every
  // rise's start, by plain calls: it hears each edge of the bus.
  struct Owner {
    void* self = nullptr;
    void (*changed)(void* self, bool level) = nullptr;
    void (*rising)(void* self, Picos rise) = nullptr;
  };
  void set_owner(Owner owner) { owner_ = owner; }
  // Called once at the start of every rise (the moment the last driver let go with a pull-up
  // acting), with the rise time.
  void on_rise(std::function<void(Picos)> listener) { rise_listeners_.push_back(std::move(listener)); }
  // What the end of a rise, due at the time given, may reach (Clock::Narrow), asked as the rise
  // starts; the line's receivers are the owner's to know. Without it, or given nullopt,
  // everything.
  // A plain call: asked at every rise.
  struct RiseReach {
    const void* self = nullptr;
    std::optional<Clock::Narrow> (*reach)(const void* self, Picos when) = nullptr;
  };
  void declare_rises(RiseReach declare) { rise_reach_ = declare; }

 private:
  void settle();
  static void risen(void* self);  // a rise's clock event: the line is seen high
  void set_level(bool level);
  std::optional<Picos> compute_rise_time() const;

  std::string name_;
  Clock& clock_;
  std::vector<char> drivers_;  // 1: pulls low
  int low_count_ = 0;
  std::optional<double> pullup_ohms_ = 0.0;
  bool pulldown_ = false;
  double capacitance_pf_ = 0.0;
  // rise_time(), worked out again whenever the pull-up or the capacitance changes: asked at
  // every release and by every I2C edge's declaration, it changes with the line's set-up only.
  std::optional<Picos> rise_ = 0;
  bool level_ = true;
  std::optional<Clock::EventId> rising_;
  Owner owner_;
  std::vector<Listener> listeners_;
  std::vector<std::function<void(Picos)>> rise_listeners_;
  RiseReach rise_reach_;
};

}  // namespace sim
