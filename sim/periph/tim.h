// One of the STM32F407's fourteen timers (RM0090 sections 17-20), counting up from its kernel
// clock: prescaler and auto-reload with their shadow registers, the update event (UG, counter
// overflow), the compare channels with their preload, output-compare modes (frozen, active /
// inactive / toggle on match, forced, PWM 1 and 2), CCER enable and polarity and, on TIM1/TIM8,
// the main output enable with the off-state selections (OSSI, OSSR) and idle levels (OISx).
//
// Event-driven: the counter is never ticked. It is held as "CNT was c at kernel cycle k", and
// the next compare match and overflow are scheduled on the Clock; each channel's output is a
// Signal that changes at those instants, and floats while the output control bits leave it
// undriven (RM0090: CCxE of TIMx_CCER and, on TIM1/TIM8, the table "Output control bits for
// complementary OCx and OCxN channels with break feature"): the pin is then the GPIO's.
//
// Not modelled (each reported to the diagnostics when the firmware turns it on): down and
// centre-aligned counting, input capture, slave modes and external clocks, interrupt and DMA
// requests (the SR flags are kept, nothing is raised), the repetition counter, complementary
// outputs (their enable bits still select the off states of OCx). Silently left out: dead time,
// break and lock, OCxFE/OCxCE, CKD, and the prescaler's own phase (a CNT write restarts it;
// silicon keeps it). A clock-enable bit cleared in the RCC is seen at the timer's next register
// access, not at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "../core/signal.h"

namespace sim {

class Timer : public WordPeripheral {
 public:
  using KernelHz = std::function<uint32_t()>;

  // `number` is 1..14 and fixes counter width and channels; `kernel_hz` gives the timer's
  // input clock (twice its APB clock when that bus is divided).
  Timer(int number, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled, KernelHz kernel_hz);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  int number() const { return number_; }
  int channels() const { return channels_; }
  bool is_32bit() const { return counter_max_ == 0xFFFFFFFFu; }
  bool is_advanced() const { return number_ == 1 || number_ == 8; }

  // Channel n (1..channels()) output OCn as it leaves the timer: the signal routed to pins.
  // It floats (keeping its last level) while the channel's output is disabled.
  Signal& output(int channel) { return outputs_[channel - 1]; }
  // What OCn drives: its level, or nullopt when the output control bits leave it undriven.
  std::optional<bool> output_state(int channel) const { return drive_of(channel - 1); }

  // NRST: every register at its reset value, the counter stopped at 0, its pending events
  // cancelled and every output released.
  void reset() override;

  // What the timer's events reach besides its own registers (core/peripheral.h, clause 4): the
  // ports its channels can be routed to; and what their declarations rest on besides them: the
  // clock tree that gates and clocks the counter.
  void set_match_reach(Reach pins, Reach clock_tree) {
    pins_reach_ = pins;
    clock_tree_reach_ = clock_tree;
  }

  // The RCC changed the clock tree or this timer's enable bit: count on at the new rate.
  void clock_changed();

  // State for tests and traces, without the side effects of a bus read.
  uint32_t counter() const;
  uint32_t prescaler_active() const { return psc_active_; }
  uint32_t auto_reload_active() const { return arr_active_; }
  uint32_t compare_active(int channel) const { return ccr_active_[channel - 1]; }
  bool counting() const { return counting_; }
  uint32_t kernel_hz() const { return hz_; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  enum Mode : unsigned { kFrozen = 0, kActiveOnMatch, kInactiveOnMatch, kToggle, kForceInactive, kForceActive, kPwm1, kPwm2 };

  unsigned mode(int ch) const;
  bool preload(int ch) const;
  std::optional<bool> drive_of(int ch) const;
  uint64_t cycle_now() const;
  Picos time_of(uint64_t cycle) const;
  uint32_t top() const;  // the last value the counter takes before it overflows

  bool sync_clock();  // true when counting started or stopped
  void start(uint32_t count);
  void stop();
  void update_event(bool from_overflow);
  void on_overflow(uint64_t cycle);
  void on_match(int ch);
  void match_action(int ch);
  void refresh(uint32_t count);
  void drive_outputs();
  void reschedule();
  void cancel_events();
  void report(const std::string& message);
  void check_unmodelled(uint32_t offset);

  int number_;
  int channels_;
  uint32_t counter_max_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  ClockGate clock_enabled_;
  KernelHz kernel_hz_;

  // Registers as written.
  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr_[2] = {0, 0}, ccer_ = 0;
  uint32_t psc_ = 0, arr_, rcr_ = 0, bdtr_ = 0, dcr_ = 0, or_ = 0;
  std::array<uint32_t, 4> ccr_{};
  // Shadow registers: what the counter and comparators use.
  uint32_t psc_active_ = 0, arr_active_;
  std::array<uint32_t, 4> ccr_active_{};
  std::array<bool, 4> ref_{};  // OCxREF
  std::array<Signal, 4> outputs_{};

  // The kernel clock: cycle anchor_cycle_ fell at anchor_time_, at hz_ since then.
  uint32_t hz_ = 0;
  bool gate_ = false;
  Picos anchor_time_ = 0;
  uint64_t anchor_cycle_ = 0;
  // The counter: while counting_, CNT was base_count_ at kernel cycle base_cycle_ with the
  // prescaler at zero; otherwise it holds stopped_count_.
  bool counting_ = false;
  uint64_t base_cycle_ = 0;
  uint32_t base_count_ = 0;
  uint32_t stopped_count_ = 0;
  std::vector<Clock::EventId> events_;
  Reach pins_reach_ = kReachEverything & ~kReachCore;
  Reach clock_tree_reach_ = kReachEverything & ~kReachCore;
};

}  // namespace sim
