// The chip reset at any moment (the B2 button, or ST-LINK resetting after a flash) while the
// display and the Nunchuk keep their state: in the middle of a Nunchuk read, or of a nibble or
// a byte to the display. Every time, the arm must come back to the off prompt and C+Z must
// switch it on, as on a real board where only the MCU resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using sim::Picos;
using sim::ms;
using sim::us;
using namespace sim::scenario;

constexpr int kPoints = 30;
// Long enough for a boot at the slowest corner (crystal 10 ms, the display's start-up waits)
// and a few passes of the loop.
constexpr Picos kBackToPrompt = ms(1500);
// The gesture's confirmation, three blinks of the start-up text, and the start angles.
constexpr Picos kSwitchOn = ms(9000);

const std::vector<std::string> kOffPrompt{"System OFF Press", "C+Z 2s to Start "};

Step at(Picos t, Action action) { return Step{AtTime{t}, std::move(action), 0, ""}; }

Scenario at_rest(const std::string& name) {
  return Scenario{name,
                  {at(0, Stick{124, 132}), at(0, Accel{510, 578, 670}), at(0, Buttons{false, false})}};
}

// Resets at `when`, then checks the prompt and switches the arm on.
Scenario reset_then_switch_on(const std::string& name, Picos when) {
  Scenario s = at_rest(name);
  s.steps.push_back(at(when, Reset{}));
  s.steps.push_back(at(when + kBackToPrompt, Snapshot{"prompt"}));
  s.steps.push_back(at(when + kBackToPrompt, Buttons{true, true}));
  s.steps.push_back(at(when + kBackToPrompt + kSwitchOn, Snapshot{"on"}));
  s.steps.push_back(at(when + kBackToPrompt + kSwitchOn, End{}));
  return s;
}

struct Outcome {
  bool prompt = false, initialised = false, pulsing = false, clean = true;
  bool ok() const { return prompt && initialised && pulsing && clean; }
};

Outcome run_reset_at(const std::string& name, Picos when) {
  const ArmRun run(reset_then_switch_on(name, when), false);
  Outcome o;
  const auto* prompt = run.find_snapshot("prompt");
  o.prompt = prompt != nullptr && std::vector<std::string>(prompt->lcd.begin(), prompt->lcd.end()) == kOffPrompt;
  for (const auto& e : run.trace().all<LcdEvent>())
    o.initialised = o.initialised || (e.t > when && e.rows[0].rfind("Initializing", 0) == 0);
  if (const auto* on = run.find_snapshot("on")) {
    o.pulsing = std::all_of(on->pulses_us.begin(), on->pulses_us.end(), [](const PinPulse& p) { return p.us > 0; });
  }
  o.clean = run.trace().fault() == nullptr && run.trace().all<ErrorEvent>().empty();
  for (const auto& d : run.trace().all<DiagnosticEvent>()) {
    // What the reset itself cut short is the silicon's business; what comes after is the firmware's.
    if (d.t > when + kBackToPrompt && !is_wiring_finding(d)) o.clean = false;
  }
  return o;
}

std::vector<Picos> spread(Picos from, Picos to, int n) {
  std::vector<Picos> out;
  for (int k = 0; k < n; ++k) out.push_back(from + (to - from) * static_cast<Picos>(k) / static_cast<Picos>(n - 1));
  return out;
}

void sweep(const char* what, const std::vector<Picos>& points) {
  int passed = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Outcome o = run_reset_at(std::string(what) + "#" + std::to_string(i), points[i]);
    passed += o.ok();
    EXPECT_TRUE(o.ok()) << what << ": reset at " << sim::to_ms(points[i]) << " ms: prompt " << o.prompt
                        << ", initialising " << o.initialised << ", servos " << o.pulsing << ", clean " << o.clean;
  }
  std::printf("[ sweep    ] %s: %d of %zu resets came back to the prompt and switched on\n", what, passed,
              points.size());
}

TEST(ResetSweep, AnywhereInANunchukReadTheArmComesBack) {
  // Where a report read lies: the third read transfer after the loop has settled.
  Scenario probe = at_rest("probe");
  probe.steps.push_back(at(ms(1500), End{}));
  const ArmRun run(probe, /*bus_events=*/true);
  std::vector<ArmRun::Transfer> reads;
  for (const auto& t : run.transfers())
    if (t.read && t.start > ms(500) && t.stop > t.start) reads.push_back(t);
  ASSERT_GE(reads.size(), 3u) << "no report reads on the bus";
  sweep("Nunchuk read", spread(reads[2].start, reads[2].stop, kPoints));
}

TEST(ResetSweep, AnywhereInTheDisplaysWritesTheArmComesBack) {
  // Just after E falls (a nibble taken, the next not yet sent) at 30 strobes spread over the
  // display's start-up and the off prompt: in the middle of a byte as often as between bytes.
  std::vector<Picos> strobes;
  Scenario probe = at_rest("probe");
  probe.steps.push_back(at(ms(1000), End{}));
  const ArmRun run(probe, false, [&strobes](sim::ArmBoard& board) {
    sim::Clock& clock = board.clock();
    board.chip().gpio(sim::kLcdPort).pin(sim::kLcdPins.e).subscribe([&strobes, &clock](bool high) {
      if (!high) strobes.push_back(clock.now());
    });
  });
  Picos prompt_shown = 0;
  for (const auto& e : run.trace().all<LcdEvent>())
    if (prompt_shown == 0 && std::vector<std::string>(e.rows.begin(), e.rows.end()) == kOffPrompt) prompt_shown = e.t;
  ASSERT_GT(prompt_shown, 0u) << "the off prompt never showed";
  std::erase_if(strobes, [&](Picos t) { return t > prompt_shown; });
  ASSERT_GE(strobes.size(), static_cast<size_t>(kPoints));
  std::vector<Picos> points;
  for (int k = 0; k < kPoints; ++k) points.push_back(strobes[(strobes.size() - 1) * k / (kPoints - 1)] + us(1));
  sweep("display writes", points);
}

}  // namespace
}  // namespace e2e
