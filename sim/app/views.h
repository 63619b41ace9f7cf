// How quilmor-sim shows a run to a person: a live screen in a terminal, or a plain log.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "scenario/nunchuk_pad.h"
#include "scenario/scenario.h"
#include "scenario/trace.h"

namespace sim::app {

// Passes of the control loop per second, from the Nunchuk's report reads (one per pass) over
// the last two seconds of virtual time.
class LoopRate {
 public:
  static constexpr Picos kWindow = ms(2000);
  void sample(Picos now, uint64_t reads);
  double hz() const;

 private:
  std::deque<std::pair<Picos, uint64_t>> samples_;
};

// The display's text as a person sees it: the firmware writes a character at a time, some
// tens of microseconds apart, so a row half rewritten is never what the eye catches.
class SettledLcd {
 public:
  static constexpr Picos kSettle = ms(2);
  void change(Picos t, const scenario::LcdRows& rows);
  scenario::LcdRows at(Picos now) const { return now >= changed_ + kSettle ? current_ : settled_; }

 private:
  Picos changed_ = 0;
  scenario::LcdRows current_{std::string(16, ' '), std::string(16, ' ')};
  scenario::LcdRows settled_ = current_;
};

// What the live screen shows at one moment.
struct BoardState {
  Picos t = 0;
  scenario::LcdRows lcd;
  std::vector<scenario::PinPulse> pulses;  // in wiring order
  double loop_hz = 0;
  double speed = 0;                        // virtual seconds per wall second
  std::string status;                      // the scenario's latest note, or the pad's state
};

// Redraws the whole screen in place with ANSI escapes; render() is one frame, from where the
// cursor is.
class LiveView {
 public:
  LiveView(std::string title, std::string help) : title_(std::move(title)), help_(std::move(help)) {}
  void draw(const BoardState& state);
  static std::string render(const BoardState& state, const std::string& title, const std::string& help);

 private:
  std::string title_, help_;
};

// One line a change, for logs and for terminals that are not there (CI). The display is
// written a character at a time; the log shows its text once it has settled.
class PlainLog {
 public:
  static constexpr Picos kLcdSettle = SettledLcd::kSettle;

  explicit PlainLog(std::FILE* out) : out_(out) {}
  void step(Picos t, const std::string& source, const scenario::Step& step);
  void event(const scenario::Event& event);
  void line(Picos t, const std::string& what, const std::string& text);

 private:
  void flush_lcd();

  std::FILE* out_;
  std::optional<scenario::LcdEvent> pending_lcd_;
  scenario::LcdRows shown_lcd_{std::string(16, ' '), std::string(16, ' ')};
};

// Keeps virtual time from running ahead of the wall clock.
class Pacer {
 public:
  explicit Pacer(Picos start) : start_(start), wall_start_(std::chrono::steady_clock::now()) {}
  void wait_for(Picos virtual_now);
  double speed(Picos virtual_now) const;

 private:
  Picos start_;
  std::chrono::steady_clock::time_point wall_start_;
};

// The text of an action as a scenario would say it: "buttons c z", "stick 255 128".
std::string describe(const scenario::Action& action);
// The pad's state in a line: "stick 160 128  tilt fwd +15 right 0  C held  Z -  plugged".
std::string describe(const scenario::NunchukPad& pad);

}  // namespace sim::app
