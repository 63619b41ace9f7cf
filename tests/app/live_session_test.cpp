// A live session on the image, scripted the way the page drives it: commands pushed on the
// queue, taken between slices. Its recording, replayed as a scenario, gives the same trace
// line for line: inputs, a pause, speeds, an unplugged Nunchuk, an MCU reset and the stop.
#include <gtest/gtest.h>

#include "board/arm_board.h"
#include "live_session.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"

namespace sim::app {
namespace {

using namespace sim::scenario;

std::string lines(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += to_json(e, /*with_wall_time=*/false) + "\n";
  return out;
}

struct Live {
  std::string trace;
  std::string recording;
};

Live run_live(const std::vector<std::pair<Picos, Command>>& script, std::vector<std::string> board = {}) {
  ArmBoard board_model;
  Emulator emulator(board_model.chip(), QUILMOR_IMAGE);
  EmulatorExecutor executor(emulator);
  CommandQueue commands;
  LiveSession::Config config;
  config.speed = std::nullopt;  // as fast as possible
  config.board = std::move(board);
  LiveSession session(board_model, executor, commands, config);
  std::vector<Event> events;
  session.on_event([&](const Event& e) { events.push_back(e); });
  std::string recording;
  session.on_recording([&](const Recorder& r) { recording = r.text(); });
  size_t next = 0;
  session.on_slice([&](Picos now) {
    while (next < script.size() && script[next].first <= now) commands.push(script[next++].second);
  });
  const LiveOutcome outcome = session.run(Scenario{"(no scenario)", {}});
  EXPECT_EQ(outcome.next, LiveOutcome::Next::wait);
  EXPECT_EQ(next, script.size()) << "the run ended before the script did";
  return {lines(events), recording};
}

std::string replay(const std::string& recording) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  ScenarioRunner runner(board, emulator);
  std::vector<Event> events;
  runner.on_event([&](const Event& e) { events.push_back(e); });
  RunOptions options;
  options.keep_events = false;
  runner.run(parse_scenario(recording, "recording.scn"), options);
  return lines(events);
}

void expect_same(const std::string& live, const std::string& replayed) {
  ASSERT_FALSE(live.empty());
  if (live == replayed) return;
  size_t at = 0;
  while (at < live.size() && at < replayed.size() && live[at] == replayed[at]) ++at;
  const size_t line_start = live.rfind('\n', at) == std::string::npos ? 0 : live.rfind('\n', at) + 1;
  FAIL() << "the replay differs from the live run at\n live:   " << live.substr(line_start, 160)
         << "\n replay: " << replayed.substr(line_start, 160);
}

TEST(LiveSession, ARecordedSessionReplaysToTheSameTrace) {
  const std::vector<std::pair<Picos, Command>> script = {
      {0, Action{Accel{510, 510, 710}}},
      {ms(300), Action{Buttons{true, true}}},
      {ms(2700), Action{Buttons{false, false}}},
      {ms(9000), SetPaused{true}},
      {ms(9000), Action{Stick{255, 128}}},  // while paused
      {ms(9000), SetPaused{false}},
      {ms(9500), SetSpeed{10.0}},
      {ms(9520), SetSpeed{std::nullopt}},
      {ms(10200), Action{Stick{128, 40}}},
      {ms(10800), Action{Unplug{}}},
      {ms(11300), Action{Plug{}}},
      {ms(11500), Action{Reset{}}},
      {ms(12500), Action{Buttons{true, true}}},
      {ms(13000), StopRun{}},
  };
  const Live live = run_live(script, {"lcd-osc=190kHz"});
  for (const char* line : {"0 board lcd-osc=190kHz\n", " stick 255 128\n", " unplug\n", " plug\n", " reset\n", " end\n"})
    EXPECT_NE(live.recording.find(line), std::string::npos) << line << " in\n" << live.recording;
  EXPECT_NE(live.trace.find("\"event\":\"reset\""), std::string::npos);
  EXPECT_NE(live.trace.find("\"event\":\"end\""), std::string::npos);
  expect_same(live.trace, replay(live.recording));
}

}  // namespace
}  // namespace sim::app
