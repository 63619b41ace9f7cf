// quilmor-sim: runs the firmware image on the virtual arm board, driven by a scenario file or by
// a person at the keyboard, and shows or records what the LCD and the servos do.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "board/arm_board.h"
#include "board/vcd_writer.h"
#include "core/input_file.h"
#include "debug/board_monitor.h"
#include "debug/fault_report.h"
#include "debug/gdb_server.h"
#include "options.h"
#include "live_session.h"
#include "recorder.h"
#include "serve.h"
#include "scenario/emulator_executor.h"
#include "scenario/nunchuk_pad.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "terminal.h"
#include "views.h"

namespace {

using namespace sim;
using namespace sim::scenario;

constexpr int kExitUsage = 2;
constexpr int kExitError = 1;
constexpr int kExitFault = 3;

// An image file carries debug information beside its loadable bytes (at most 1 MB of flash);
// 64 MB is far above any build of it and far below what would exhaust a machine.
constexpr uint64_t kMaxImageFileBytes = 64u << 20;

// Realtime runs pause this often to pace, redraw and read keys.
constexpr Picos kRealtimeSlice = ms(10);
constexpr auto kRedrawEvery = std::chrono::milliseconds(40);

constexpr const char* kInteractiveHelp =
    "arrows: joystick  space: centre  w/s: tilt forward/back  a/d: tilt left/right\n"
    "l: level  c, z: hold or release C, Z  u: unplug or plug the Nunchuk  r: reset the chip (B2)  q: quit";
constexpr const char* kLiveHelp = "q: quit";

// One line on stderr. Parts of it come from outside (paths, words of a file); a control byte or
// a NUL among them is shown as \xNN rather than sent to the terminal or cutting the line short.
int fail(int code, const std::string& message) {
  std::string line = "quilmor-sim: ";
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      line += escaped;
    } else {
      line += ch;
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return code;
}

std::optional<NunchukPad::Key> pad_key(const app::Key& key) {
  using K = NunchukPad::Key;
  switch (key.code) {
    case app::KeyCode::kUp: return K::kStickUp;
    case app::KeyCode::kDown: return K::kStickDown;
    case app::KeyCode::kLeft: return K::kStickLeft;
    case app::KeyCode::kRight: return K::kStickRight;
    case app::KeyCode::kCharacter: break;
  }
  switch (key.ch) {
    case ' ': return K::kCentre;
    case 'w': return K::kTiltForward;
    case 's': return K::kTiltBack;
    case 'a': return K::kTiltLeft;
    case 'd': return K::kTiltRight;
    case 'l': return K::kLevel;
    case 'c': return K::kToggleC;
    case 'z': return K::kToggleZ;
    case 'u': return K::kTogglePlug;
    default: return std::nullopt;
  }
}

bool is_quit(const app::Key& key) {
  return key.code == app::KeyCode::kCharacter && (key.ch == 'q' || key.ch == 'Q' || key.ch == 0x03 || key.ch == 0x1b);
}

// One line for stderr that says how the firmware faulted.
std::string fault_line(const FaultEvent& f) {
  char head[160];
  std::snprintf(head, sizeof head, "firmware fault at %s ms: %s, PC 0x%08X, LR 0x%08X", format_ms(f.t).c_str(),
                f.exception.c_str(), f.pc, f.lr);
  std::string out = head;
  if (f.address) {
    char a[32];
    std::snprintf(a, sizeof a, ", address 0x%08X", *f.address);
    out += a;
  }
  if (!f.detail.empty()) out += " (" + f.detail + ")";
  if (!f.recent.empty()) {
    out += "; last bus accesses:";
    const size_t first = f.recent.size() > 4 ? f.recent.size() - 4 : 0;
    for (size_t i = first; i < f.recent.size(); ++i) {
      char a[64];
      std::snprintf(a, sizeof a, " %s 0x%08X=0x%X", f.recent[i].write ? "W" : "R", f.recent[i].address, f.recent[i].value);
      out += a;
    }
  }
  return out;
}

int run(const app::Options& options) {
  if (auto problem = check_input_file(options.image, "the image", kMaxImageFileBytes))
    return fail(kExitError, *problem);
  if (auto problem = app::check_image(options.image)) return fail(kExitError, *problem);
  // An output that is one of the inputs (same device and inode) would destroy it.
  struct Output {
    const std::optional<std::string>& path;
    const char* what;
  };
  for (const Output output :
       {Output{options.trace, "the trace"}, Output{options.record, "the recording"}, Output{options.vcd, "the waveforms"}}) {
    if (!output.path || *output.path == "-") continue;
    for (const std::string* input : {&options.image, options.scenario ? &*options.scenario : nullptr})
      if (input && same_file(*output.path, *input))
        return fail(kExitError, printable(*output.path) + ": " + output.what + " would overwrite " +
                                    (input == &options.image ? "the image" : "the scenario") + "; give another file");
  }
  if (options.trace && options.record && *options.trace != "-" &&
      (*options.trace == *options.record || same_file(*options.trace, *options.record)))
    return fail(kExitUsage, printable(*options.record) + ": the recording and the trace cannot be one file");
  std::vector<PinName> vcd_pins = default_vcd_pins();
  if (options.vcd) {
    if (*options.vcd == "-") return fail(kExitUsage, "--vcd writes its waveforms to a file, not to standard output");
    if (options.serve) return fail(kExitUsage, "--vcd and --serve do not go together: the page shows the board instead");
    for (const auto* other : {&options.trace, &options.record})
      if (*other && (**other == *options.vcd || same_file(**other, *options.vcd)))
        return fail(kExitUsage, printable(*options.vcd) + ": the waveforms and the " +
                                    (other == &options.trace ? "trace" : "recording") + " cannot be one file");
    if (options.vcd_pins) {
      std::string error;
      auto pins = parse_pin_list(*options.vcd_pins, error);
      if (!pins) return fail(kExitUsage, "--vcd-pins: " + error);
      vcd_pins = std::move(*pins);
    }
  }
  if (options.serve) {
    if (options.trace && *options.trace == "-") return fail(kExitUsage, "--serve writes its trace to a file, not to standard output");
    return app::serve(options, fail);
  }

  Scenario scenario{"(no scenario)", {}};
  if (options.scenario) {
    try {
      scenario = load_scenario(*options.scenario);
    } catch (const ScenarioError& error) {
      return fail(kExitError, error.what());
    }
  }
  const bool tty = app::Terminal::stdout_is_terminal();
  if (options.interactive && (!tty || !app::Terminal::stdin_is_terminal()))
    return fail(kExitUsage, "--interactive needs a terminal on standard input and output");
  const bool live = (options.realtime || options.interactive) && tty && !options.log;
  const bool log = options.log || (options.realtime && !tty);

  ArmBoard board;
  std::unique_ptr<Emulator> emulator;
  try {
    emulator = std::make_unique<Emulator>(board.chip(), options.image);
  } catch (const std::exception& error) {
    return fail(kExitError, error.what());
  }
  emulator->set_fast_forward(options.fast_forward);
  EmulatorExecutor executor(*emulator);
  // With --gdb the run waits for the debugger, which then holds the core.
  std::unique_ptr<debug::GdbServer> gdb;
  if (options.gdb_port) {
    try {
      gdb = std::make_unique<debug::GdbServer>(*emulator, *options.gdb_port);
      std::fprintf(stderr, "quilmor-sim: GDB server on 127.0.0.1:%u, waiting for a client (target remote :%u)\n",
                   gdb->port(), gdb->port());
      gdb->accept_client();
    } catch (const std::exception& error) {
      return fail(kExitError, error.what());
    }
  }
  ScenarioRunner runner(board, gdb ? static_cast<Executor&>(*gdb) : executor);
  debug::BoardMonitor monitor(board, runner);
  if (gdb) gdb->on_monitor([&](const std::string& command) { return monitor.run(command); });
  // The debugger is told how the run ended, then may look at the board until it leaves.
  auto finish = [&](int code) {
    if (gdb) gdb->finish(code);
    return code;
  };

  // The trace: to a file, or to standard output when nothing else goes there.
  std::ofstream trace_file;
  std::unique_ptr<TraceWriter> trace_writer;
  if (options.trace && *options.trace != "-") {
    trace_file.open(*options.trace);
    if (!trace_file) return fail(kExitError, printable(*options.trace) + ": cannot write the trace");
    trace_writer = std::make_unique<TraceWriter>(trace_file);
  } else if ((options.trace && *options.trace == "-") || (!live && !log)) {
    if (live || log)
      return fail(kExitUsage, std::string("--trace - would mix with the ") + (live ? "live view" : "log") + "; give a file name");
    trace_writer = std::make_unique<TraceWriter>(std::cout);
  }
  // A trace that cannot be written (a full disk, /dev/full) ends the run: it is its output.
  bool trace_lost = false;
  int trace_errno = 0;
  if (trace_writer)
    runner.on_event([&](const Event& e) {
      if (trace_lost) return;
      trace_writer->write(e);
      if (!trace_writer->ok()) {
        trace_lost = true;
        trace_errno = errno;
        runner.stop();
      }
    });

  // The pins' waveforms: like the trace, an output that cannot be written ends the run.
  std::ofstream vcd_file;
  std::unique_ptr<VcdWriter> vcd;
  bool vcd_lost = false;
  int vcd_errno = 0;
  if (options.vcd) {
    vcd_file.open(*options.vcd, std::ios::binary);
    if (!vcd_file) return fail(kExitError, printable(*options.vcd) + ": cannot write the waveforms");
    vcd = std::make_unique<VcdWriter>(vcd_file, board, vcd_pins, [&] {
      vcd_lost = true;
      vcd_errno = errno;
      runner.stop();
    });
  }

  app::PlainLog plain(stdout);
  if (log) {
    std::printf("quilmor-sim: %s on the virtual arm board, %s\n", options.image.c_str(),
                options.scenario ? ("scenario " + *options.scenario).c_str() : "no scenario");
    runner.on_event([&](const Event& e) { plain.event(e); });
    runner.on_step([&](const Step& step) { plain.step(board.clock().now(), scenario.source, step); });
  }

  std::string status = options.interactive ? "" : "booting";
  runner.on_step([&](const Step& step) {
    status = step.note.empty() ? app::describe(step.action) : step.note;
  });

  RunOptions run_options;
  run_options.until = options.until;
  run_options.bus_events = options.bus;
  run_options.until_stopped = options.interactive;
  run_options.board = options.board;
  run_options.keep_events = false;  // every event goes out through the listeners as it happens

  std::unique_ptr<app::Terminal> terminal;
  std::unique_ptr<app::LiveView> view;
  std::optional<app::Pacer> pacer;
  app::LoopRate rate;
  NunchukPad pad;
  auto last_draw = std::chrono::steady_clock::now() - kRedrawEvery;
  app::SettledLcd lcd;
  runner.on_event([&](const Event& e) {
    if (const auto* change = std::get_if<LcdEvent>(&e)) lcd.change(change->t, change->rows);
  });
  auto board_state = [&](Picos now) {
    return app::BoardState{now, lcd.at(now), runner.pulses(), rate.hz(), pacer ? pacer->speed(now) : 0.0,
                           options.interactive ? app::describe(pad) : "scenario: " + status};
  };
  if (live) {
    terminal = std::make_unique<app::Terminal>();
    view = std::make_unique<app::LiveView>(
        "Quilmor virtual board: " + options.image + (options.scenario ? ", " + *options.scenario : ""),
        options.interactive ? kInteractiveHelp : kLiveHelp);
  }
  // What the person does, as a scenario that replays the session (--record).
  std::optional<app::Recorder> recorder;
  auto record = [&](const Action& action) {
    if (recorder) recorder->record(board.clock().now(), action);
  };
  if (options.record) {
    recorder.emplace(options.board, "a session at the keyboard");
    if (!recorder->write_to(*options.record)) return fail(kExitError, printable(*options.record) + ": cannot write the recording");
    // A reset takes effect where the core next stops, which is where a replay makes it happen.
    runner.on_event([&](const Event& e) {
      if (const auto* reset = std::get_if<ResetEvent>(&e)) recorder->record(reset->t, Reset{});
    });
  }
  if (options.interactive) {
    for (const Action& action : {Action{pad.stick()}, Action{pad.accel()}, Action{pad.buttons()}}) {
      runner.apply(action);
      record(action);
    }
  }
  if (options.realtime || options.interactive) {
    pacer.emplace(board.clock().now());
    run_options.slice = kRealtimeSlice;
    run_options.between_slices = [&] {
      const Picos now = board.clock().now();
      rate.sample(now, board.nunchuk().report_reads());
      if (terminal) {
        while (auto key = terminal->poll()) {
          if (is_quit(*key)) {
            // Ended from an event on the board's clock, as a replay's `end` step ends it: both
            // then end on the same cycle.
            board.clock().schedule_in(app::LiveSession::kStopDelay, [&] {
              record(End{});
              runner.stop();
            });
            return;
          }
          if (!options.interactive) continue;
          if (key->code == app::KeyCode::kCharacter && key->ch == 'r') {
            runner.apply(Reset{});
          } else if (auto k = pad_key(*key)) {
            const Action action = pad.press(*k);
            runner.apply(action);
            record(action);
          }
        }
      }
      if (view && std::chrono::steady_clock::now() - last_draw >= kRedrawEvery) {
        last_draw = std::chrono::steady_clock::now();
        view->draw(board_state(now));
      }
      pacer->wait_for(now);
    };
  }

  const Trace trace = runner.run(scenario, run_options);
  if (view) {
    // The last frame stays on the ordinary screen once the live one is gone.
    terminal.reset();
    std::fputs(app::LiveView::render(board_state(board.clock().now()), "Quilmor virtual board: the run has ended", "").c_str(), stdout);
  }

  if (vcd) {
    vcd->finish();
    vcd_file.close();
    if (!vcd_lost && !vcd_file) {
      vcd_lost = true;
      vcd_errno = errno;
    }
  }
  if (vcd_lost)
    return finish(fail(kExitError, printable(*options.vcd) + ": cannot write the waveforms" +
                                       (vcd_errno ? " (" + std::string(std::strerror(vcd_errno)) + ")" : std::string())));
  if (recorder && !recorder->ok()) return fail(kExitError, printable(*options.record) + ": cannot write the recording");
  if (trace_lost) {
    const std::string where = options.trace && *options.trace != "-" ? printable(*options.trace) : "standard output";
    return finish(fail(kExitError, where + ": cannot write the trace" +
                                       (trace_errno ? " (" + std::string(std::strerror(trace_errno)) + ")" : std::string())));
  }
  if (const FaultEvent* f = trace.fault()) {
    // One line still: what the core reports, then the instruction and the calls that led there.
    return finish(fail(kExitFault, fault_line(*f) + "; " + debug::fault_context(*emulator)));
  }
  for (const auto& event : trace.events)
    if (const auto* e = std::get_if<ErrorEvent>(&event)) return finish(fail(kExitError, e->message));
  if (gdb && gdb->killed()) std::fputs("quilmor-sim: the debugger killed the run\n", stderr);
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = sim::app::parse_options(argc, argv, QUILMOR_IMAGE, error);
  if (!options) return fail(kExitUsage, error);
  if (options->help) {
    std::fputs(sim::app::kUsage, stdout);
    return 0;
  }
  return run(*options);
}
