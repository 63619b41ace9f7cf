#include "serve.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "core/input_file.h"
#include "scenario/emulator_executor.h"
#include "web_server.h"

namespace sim::app {

using namespace sim::scenario;

std::string default_web_dir() { return std::string(QUILMOR_SOURCE_DIR) + "/web"; }

namespace {

// Ctrl-C and SIGTERM become a Quit command: a thread of its own waits for them, so no handler
// runs on the emulator's thread and nothing is shared but the queue.
class SignalWatch {
 public:
  explicit SignalWatch(CommandQueue& commands) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);  // before any other thread starts
    thread_ = std::thread([this, &commands] {
      int signal = 0;
      sigwait(&signals_, &signal);
      if (signal != SIGUSR1) commands.push(Quit{});
    });
  }
  ~SignalWatch() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::thread thread_;
};

}  // namespace

int serve(const Options& options, const std::function<int(int, const std::string&)>& fail) {
  constexpr int kExitError = 1;
  std::optional<Scenario> scenario;
  if (options.scenario) {
    try {
      scenario = load_scenario(*options.scenario);
    } catch (const ScenarioError& error) {
      return fail(kExitError, error.what());
    }
  }

  CommandQueue commands;
  SignalWatch signals(commands);
  StateHub hub;
  Downloads downloads;
  WebServer server(default_web_dir(), commands, hub, downloads);
  const auto port = server.start(options.serve_address, *options.serve);
  if (!port)
    return fail(kExitError, "--serve: cannot listen on " + printable(options.serve_address) + " port " +
                                std::to_string(*options.serve) + " (in use, or not an address of this machine)");
  const std::string host = options.serve_address == "0.0.0.0" ? "localhost" : options.serve_address;
  std::printf("quilmor-sim: the virtual arm board is at http://%s:%d/  (Ctrl-C stops it)\n", host.c_str(), *port);
  if (options.serve_address != "127.0.0.1" && options.serve_address != "localhost")
    std::printf("quilmor-sim: served on %s: other machines that reach it can steer the arm\n",
                options.serve_address.c_str());
  std::fflush(stdout);

  LiveSession::Config config;
  config.board = options.board;
  config.bus_events = options.bus;
  int code = 0;
  while (true) {
    ArmBoard board;
    std::unique_ptr<Emulator> emulator;
    try {
      emulator = std::make_unique<Emulator>(board.chip(), options.image);
    } catch (const std::exception& error) {
      code = fail(kExitError, error.what());
      break;
    }
    emulator->set_fast_forward(options.fast_forward);
    EmulatorExecutor executor(*emulator);
    LiveSession session(board, executor, commands, config);
    downloads.start_run();
    // The trace file, like the page's download, holds the latest run.
    std::ofstream trace_file;
    if (options.trace && *options.trace != "-") trace_file.open(*options.trace, std::ios::trunc);
    session.on_event([&](const Event& e) {
      std::string line = to_json(e);
      if (trace_file.is_open()) trace_file << line << '\n' << std::flush;
      downloads.add_trace_line(std::move(line));
    });
    session.on_state([&](const LiveState& state) {
      downloads.set_time(state.t);
      hub.publish(state_json(state));
    });
    session.on_recording([&](const Recorder& recorder) { downloads.set_recording(recorder.text(), recorder.ended()); });
    if (options.record) session.record_to(*options.record);

    LiveOutcome outcome;
    try {
      outcome = session.run(scenario.value_or(Scenario{"(no scenario)", {}}));
    } catch (const std::exception& error) {  // a board setting the scenario got wrong
      code = fail(kExitError, error.what());
      break;
    }
    if (!session.recording_ok()) std::fprintf(stderr, "quilmor-sim: %s: cannot write the recording\n", printable(*options.record).c_str());
    config = session.config();
    // The run has ended by itself (its `end`, a fault): the page shows its last state until it
    // asks for another run.
    while (outcome.next == LiveOutcome::Next::wait) {
      for (auto& command : commands.take(std::chrono::milliseconds(500))) {
        if (auto* play = std::get_if<PlayScenario>(&command)) {
          outcome.next = LiveOutcome::Next::scenario;
          outcome.scenario = std::move(play->scenario);
        } else if (std::holds_alternative<Restart>(command)) {
          outcome.next = LiveOutcome::Next::restart;
        } else if (std::holds_alternative<Quit>(command)) {
          outcome.next = LiveOutcome::Next::quit;
        } else if (const auto* speed = std::get_if<SetSpeed>(&command)) {
          config.speed = speed->factor;
        } else if (const auto* pause = std::get_if<SetPaused>(&command)) {
          config.paused = pause->paused;
        }
      }
    }
    if (outcome.next == LiveOutcome::Next::quit) break;
    if (outcome.next == LiveOutcome::Next::restart) scenario.reset();
    if (outcome.next == LiveOutcome::Next::scenario) scenario = std::move(outcome.scenario);
  }
  server.stop();
  return code;
}

}  // namespace sim::app
