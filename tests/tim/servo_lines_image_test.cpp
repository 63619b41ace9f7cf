// The firmware image on the arm's board: what the six servo lines do before and after the arm
// switches on. The firmware routes each channel to its pin (alternate function, push-pull, no
// pull) at start-up but enables a channel's output only at its first command, when the arm
// switches on; until then nothing drives the lines.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/runner.h"

namespace sim::scenario {
namespace {

constexpr const char* kSwitchOn =
    "0 stick 124 132\n"
    "0 accel 510 578 670\n"
    "0 buttons none\n"
    "0 snapshot reset\n"
    "1s snapshot off\n"
    "1.2s buttons c z\n"
    "+1.5s snapshot blinking\n"
    "+6s buttons none\n"
    "+500ms snapshot on\n"
    "+0 end\n";

struct Seen {
  std::map<std::string, std::string> states;  // pin -> state
  std::map<std::string, double> pulses;       // pin -> us
};

Seen seen_at(const Trace& trace, const std::string& label) {
  Seen out;
  for (const auto& s : trace.all<SnapshotEvent>()) {
    if (s.label != label) continue;
    for (const auto& p : s.pulses_us) {
      out.states[p.pin] = p.state;
      out.pulses[p.pin] = p.us;
    }
  }
  return out;
}

TEST(ServoLinesOnTheImage, FloatUntilTheArmSwitchesOnThenPulse) {
  ArmBoard board;
  Emulator emulator{board.chip(), QUILMOR_IMAGE};
  ScenarioRunner runner{board, emulator};
  // At the "off" snapshot: how the firmware has left each servo pin and its channel.
  struct PinSetUp {
    unsigned mode, pull;
    std::optional<bool> chip_output, channel;
  };
  std::map<std::string, PinSetUp> off;
  const int timers[] = {5, 5, 4, 4, 8, 8}, channels[] = {1, 2, 1, 2, 1, 2};
  runner.on_event([&](const Event& event) {
    const auto* s = std::get_if<SnapshotEvent>(&event);
    if (!s || s->label != "off") return;
    for (size_t i = 0; i < ArmBoard::kServos; ++i) {
      const ServoWiring& w = kServoWiring[i];
      Gpio& port = board.chip().gpio(w.port);
      off[w.pin] = {port.mode(w.line), port.pull(w.line), port.chip_output(w.line),
                    board.chip().tim(timers[i]).output_state(channels[i])};
    }
  });
  const Trace trace = runner.run(parse_scenario(kSwitchOn, "switch_on.scn"));
  ASSERT_EQ(trace.fault(), nullptr) << to_json(*trace.fault());
  // The Nunchuk's bus on the pins' own pull-ups: its wiring finding is the only one allowed.
  for (const DiagnosticEvent& d : trace.all<DiagnosticEvent>())
    EXPECT_EQ(d.message.rfind("wiring:", 0), 0u) << d.source << ": " << d.message;

  for (const char* label : {"reset", "off", "blinking"}) {
    const Seen s = seen_at(trace, label);
    ASSERT_EQ(s.states.size(), ArmBoard::kServos) << label;
    for (const auto& [pin, state] : s.states) {
      EXPECT_EQ(state, "floating") << pin << " at " << label;
      EXPECT_EQ(s.pulses.at(pin), 0.0) << pin << " at " << label;
    }
  }
  for (const auto& [pin, setup] : off) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(setup.mode, 2u);  // alternate function: routed to its timer
    EXPECT_EQ(setup.pull, 0u);
    EXPECT_EQ(setup.channel, std::nullopt);  // CCxE = 0
    EXPECT_EQ(setup.chip_output, std::nullopt);
  }
  const Seen on = seen_at(trace, "on");
  ASSERT_EQ(on.states.size(), ArmBoard::kServos);
  for (const auto& [pin, state] : on.states) {
    EXPECT_EQ(state, "pulsing") << pin;
    EXPECT_GE(on.pulses.at(pin), 500.0) << pin;
    EXPECT_LE(on.pulses.at(pin), 2300.0) << pin;
  }
  // Each pin's pulse changes start at the switch-on, the first of them with a pulse.
  std::map<std::string, int> changes;
  for (const auto& p : trace.all<PulseEvent>()) {
    if (changes[p.pin]++ == 0) {
      EXPECT_GT(p.us, 0.0) << p.pin;
      EXPECT_EQ(p.state, "pulsing") << p.pin;
      EXPECT_GT(p.t, ms(1200)) << p.pin;
    }
  }
  EXPECT_EQ(changes.size(), ArmBoard::kServos);
}

// NRST on the ports and timers alone, while the arm runs: every servo line is let go at that
// instant, and the trace says it floats, not that it is low.
TEST(ServoLinesOnTheImage, PortsAndTimersResetLeaveTheLinesFloating) {
  ArmBoard board;
  Emulator emulator{board.chip(), QUILMOR_IMAGE};
  ScenarioRunner runner{board, emulator};
  const Picos reset_at = ms(10'000);
  board.clock().schedule_at(reset_at, [&board] {
    for (int port = 0; port < Stm32f407::kGpioPorts; ++port) board.chip().gpio(port).reset();
    for (int n = 1; n <= Stm32f407::kTimers; ++n) board.chip().tim(n).reset();
  });
  const Trace trace = runner.run(parse_scenario("0 stick 124 132\n0 accel 510 578 670\n0 buttons c z\n"
                                                "read 1 buttons none\n9.9s snapshot before\n"
                                                "10.1s snapshot after\n+0 end\n",
                                                "reset.scn"));
  ASSERT_EQ(trace.fault(), nullptr) << to_json(*trace.fault());
  for (const auto& [pin, state] : seen_at(trace, "before").states) EXPECT_EQ(state, "pulsing") << pin;
  const Seen after = seen_at(trace, "after");
  ASSERT_EQ(after.states.size(), ArmBoard::kServos);
  for (const auto& [pin, state] : after.states) {
    EXPECT_EQ(state, "floating") << pin;
    EXPECT_EQ(after.pulses.at(pin), 0.0) << pin;
  }
  std::map<std::string, PulseEvent> last;
  for (const auto& p : trace.all<PulseEvent>()) last[p.pin] = p;
  ASSERT_EQ(last.size(), ArmBoard::kServos);
  for (const auto& [pin, p] : last) {
    EXPECT_EQ(p.t, reset_at) << pin;
    EXPECT_EQ(p.us, 0.0) << pin;
    EXPECT_EQ(p.state, "floating") << pin;
  }
}

}  // namespace
}  // namespace sim::scenario
