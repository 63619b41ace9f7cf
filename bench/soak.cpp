// A day of steering: the arm switched on, then stick, tilt and buttons changing all the time,
// with the Nunchuk now and then pulled out or answering only 0xFF bytes. The invariants are
// checked as the run goes; at the end it prints the emulated/wall ratio and the peak memory
// beside a one-minute run's (run first, in a child process of its own).
//
//   build/bin/bench_soak [--hours H] [--image quilmor.elf]     (make soak SOAK_HOURS=H)
//
// Checked on the fly: no fault, no error, no finding but the wiring finding ("wiring: ..."),
// every pulse within 500-2300 us once the servos run, every LCD row printable, a report read at
// least every 60 ms while the Nunchuk is plugged in and answering, no joint moving while its
// reports are refused. Exit 1 when one fails or the peak memory grows past 1.5x.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"

namespace {

using sim::Picos;
namespace sc = sim::scenario;

constexpr double kMinPulseUs = 500, kMaxPulseUs = 2300;
// A pulse lands on a whole timer tick and the pulse arithmetic truncates to one, so 0 degrees
// measures 499.88 us on TIM4 and TIM8: the same 1 us the end-to-end suite allows a commanded
// pulse. A pulse outside that is a real fault.
constexpr double kPulseToleranceUs = 1.0;
constexpr Picos kMaxReadGap = sim::ms(60);
// A report read before the Nunchuk went quiet may still be applied: one pass (50 ms) and one
// servo frame (20 ms) later, with room to spare.
constexpr Picos kRefusedGrace = sim::ms(100);
// After a plug the firmware sends the handshake again at most once a second.
constexpr Picos kReplugGrace = sim::ms(2500);
// Switching on blinks the screen for 6 s (three times 1 s off, 1 s on) with no report read.
constexpr Picos kStartGrace = sim::ms(10'000);
constexpr Picos kSlice = sim::ms(10);
constexpr double kMaxMemoryGrowth = 1.5;
// A day of the steered arm in three minutes of wall time: 480x real time, at any length.
constexpr double kSpeedGoal = 24.0 * 3600.0 / 180.0;
constexpr int kMaxReported = 10;  // violations printed; all are counted

// A fixed stream of inputs: a person steering, from a seeded generator so that every run is
// the same run.
class InputPattern {
 public:
  // The actions due at `now`; the first seconds hold C and Z to switch the arm on.
  std::vector<sc::Action> due(Picos now) {
    std::vector<sc::Action> out;
    if (now < next_) return out;
    if (!on_) {
      out.push_back(sc::Stick{128, 128});
      out.push_back(sc::Accel{512, 512, 700});
      out.push_back(sc::Buttons{true, true});
      on_ = true;
      next_ = now + sim::ms(4000);
      return out;
    }
    if (refusing()) {  // back to a Nunchuk that answers
      if (refused_ == Refusal::kUnplugged) out.push_back(sc::Plug{});
      refused_ = Refusal::kNone;
    }
    ++moves_;
    if (moves_ % 150 == 0) {  // every few minutes, a spell of refused reports
      refused_ = moves_ % 300 == 0 ? Refusal::kUnplugged : Refusal::kAllFF;
      if (refused_ == Refusal::kUnplugged) out.push_back(sc::Unplug{});
      else out.push_back(sc::Report{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
      next_ = now + sim::ms(500 + pick(3500));
      return out;
    }
    out.push_back(sc::Stick{static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(pick(256))});
    out.push_back(sc::Accel{static_cast<uint16_t>(300 + pick(420)), static_cast<uint16_t>(300 + pick(420)),
                            static_cast<uint16_t>(600 + pick(150))});
    out.push_back(sc::Buttons{pick(3) == 0, pick(3) == 0});
    next_ = now + sim::ms(200 + pick(2800));
    return out;
  }
  bool refusing() const { return refused_ != Refusal::kNone; }
  bool unplugged() const { return refused_ == Refusal::kUnplugged; }

 private:
  enum class Refusal { kNone, kUnplugged, kAllFF };
  uint32_t pick(uint32_t n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33) % n;
  }
  uint64_t state_ = 0x5EEDu;
  Picos next_ = 0;
  bool on_ = false;
  uint64_t moves_ = 0;
  Refusal refused_ = Refusal::kNone;
};

// What a violation is about, for the summary.
enum Kind { kPulse, kLcd, kFault, kError, kFinding, kReadGap, kRefusedMove, kRun, kKinds };
constexpr const char* kKindNames[kKinds] = {"pulse out of range", "unprintable LCD row", "fault", "error",
                                            "finding", "read gap", "joint moved on a refused report", "run"};

struct Outcome {
  uint64_t violations = 0;
  uint64_t by_kind[kKinds] = {};
  double min_pulse_us = 1e9, max_pulse_us = 0;
  double emulated_s = 0, wall_s = 0;
  long peak_kb = 0;
};

long rss_now_kb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs the arm for `hours` of emulated time, checking as it goes.
Outcome soak(const std::string& image, double hours, bool progress) {
  sim::ArmBoard board;
  sim::Emulator cpu(board.chip(), image);
  sc::EmulatorExecutor executor(cpu);
  sc::ScenarioRunner runner(board, executor);
  sim::Clock& clock = board.clock();
  Outcome outcome;
  auto violation = [&](Kind kind, const std::string& what) {
    ++outcome.by_kind[kind];
    if (++outcome.violations <= kMaxReported)
      std::printf("  at %.3f s: %s\n", sim::to_ms(clock.now()) / 1000.0, what.c_str());
  };

  InputPattern pattern;
  std::optional<Picos> refused_since, plugged_since = Picos{0};
  std::optional<Picos> last_read;
  std::vector<bool> pulsing(sim::ArmBoard::kServos, false);
  runner.on_event([&](const sc::Event& event) {
    if (const auto* p = std::get_if<sc::PulseEvent>(&event)) {
      size_t i = 0;
      while (i < sim::kServoWiring.size() && p->pin != sim::kServoWiring[i].pin) ++i;
      if (p->us == 0 && i < pulsing.size() && pulsing[i]) violation(kPulse, p->pin + " lost its pulse");
      // The servo tells pulses apart no finer than its resolution.
      if (p->us != 0 && (p->us < kMinPulseUs - kPulseToleranceUs || p->us > kMaxPulseUs + kPulseToleranceUs))
        violation(kPulse, p->pin + " pulse " + std::to_string(p->us) + " us");
      if (p->us != 0 && i < pulsing.size()) pulsing[i] = true;
      if (p->us != 0) {
        outcome.min_pulse_us = std::min(outcome.min_pulse_us, p->us);
        outcome.max_pulse_us = std::max(outcome.max_pulse_us, p->us);
      }
      if (refused_since && p->t - *refused_since > kRefusedGrace)
        violation(kRefusedMove, p->joint + " moved to " + std::to_string(p->us) + " us on a refused report");
    } else if (const auto* l = std::get_if<sc::LcdEvent>(&event)) {
      for (const auto& row : l->rows)
        for (const char c : row)
          if (c < 0x20 || c > 0x7E) violation(kLcd, "LCD row '" + row + "' holds an unprintable byte");
    } else if (const auto* f = std::get_if<sc::FaultEvent>(&event)) {
      char pc[16];
      std::snprintf(pc, sizeof pc, "0x%08X", f->pc);
      violation(kFault, "fault: " + f->exception + " at PC " + pc);
    } else if (const auto* e = std::get_if<sc::ErrorEvent>(&event)) {
      violation(kError, "error: " + e->message);
    }
  });
  // The runner steps on report reads only for `read N` steps, which this run has none of: the
  // read callback is the soak's, to time the loop.
  board.nunchuk().on_report_read([&](uint64_t) {
    const Picos now = clock.now();
    if (last_read && !pattern.refusing() && now - *last_read > kMaxReadGap &&
        now > kStartGrace && (!plugged_since || now - *plugged_since > kReplugGrace))
      violation(kReadGap, "the loop read nothing for " + std::to_string(sim::to_ms(now - *last_read)) + " ms");
    last_read = now;
  });

  size_t findings_seen = 0;
  const Picos end = static_cast<Picos>(hours * 3600.0 * 1e12);
  Picos next_report = sim::ms(3'600'000);
  const auto wall_start = std::chrono::steady_clock::now();
  sc::RunOptions options;
  options.until = end;
  options.keep_events = false;
  options.slice = kSlice;
  options.between_slices = [&] {
    const Picos now = clock.now();
    const bool was_refusing = pattern.refusing(), was_unplugged = pattern.unplugged();
    for (const auto& action : pattern.due(now)) runner.apply(action);
    if (pattern.refusing() && !was_refusing) refused_since = now;
    if (!pattern.refusing() && was_refusing) {
      refused_since.reset();
      last_read.reset();
      if (was_unplugged) plugged_since = now;
    }
    const auto& findings = board.chip().diagnostics().findings();
    for (; findings_seen < findings.size(); ++findings_seen)
      if (findings[findings_seen].message.rfind("wiring:", 0) != 0)
        violation(kFinding, "finding from " + findings[findings_seen].source + ": " + findings[findings_seen].message);
    if (progress && now >= next_report) {
      next_report += sim::ms(3'600'000);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      std::printf("  %5.1f h emulated, %7.1f s wall, %5.1fx, RSS %ld KB, %llu violations\n",
                  sim::to_ms(now) / 3.6e6, wall, sim::to_ms(now) / 1000.0 / wall, rss_now_kb(),
                  static_cast<unsigned long long>(outcome.violations));
      std::fflush(stdout);
    }
  };
  const sc::Trace trace = runner.run(sc::Scenario{"soak", {}}, options);
  outcome.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  outcome.emulated_s = sim::to_ms(clock.now()) / 1000.0;
  if (trace.fault() == nullptr && outcome.emulated_s + 1e-3 < hours * 3600.0) violation(kRun, "the run ended early");
  if (std::none_of(pulsing.begin(), pulsing.end(), [](bool b) { return b; })) violation(kRun, "no servo ever pulsed");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  outcome.peak_kb = usage.ru_maxrss;
  return outcome;
}

// The one-minute run in a process of its own, so that its peak memory is its own.
std::optional<Outcome> soak_in_child(const std::string& image, double hours) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(pipe_fd[0]);
    const Outcome o = soak(image, hours, false);
    const ssize_t n = write(pipe_fd[1], &o, sizeof o);
    _exit(n == static_cast<ssize_t>(sizeof o) ? 0 : 1);
  }
  close(pipe_fd[1]);
  Outcome o;
  const ssize_t n = read(pipe_fd[0], &o, sizeof o);
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof o) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image = QUILMOR_IMAGE;
  double hours = 24;
  if (const char* env = std::getenv("SOAK_HOURS")) hours = std::atof(env);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hours") == 0) hours = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--image") == 0) image = argv[i + 1];
  }
  if (!(hours > 0)) {
    std::fprintf(stderr, "bench_soak: --hours needs a positive number of emulated hours\n");
    return 2;
  }

  std::printf("soak: one emulated minute first, for the memory it takes\n");
  const auto minute = soak_in_child(image, 1.0 / 60);
  if (!minute) {
    std::fprintf(stderr, "bench_soak: the one-minute run did not finish\n");
    return 1;
  }
  std::printf("  1 min: %.1fx, peak RSS %ld KB, %llu violations\n", minute->emulated_s / minute->wall_s,
              minute->peak_kb, static_cast<unsigned long long>(minute->violations));
  std::printf("soak: %.2f emulated hours\n", hours);
  std::fflush(stdout);
  const Outcome day = soak(image, hours, true);
  const double growth = static_cast<double>(day.peak_kb) / static_cast<double>(minute->peak_kb);
  const double speed = day.emulated_s / day.wall_s;
  std::printf("soak: %.2f h emulated in %.0f s wall: %.1fx real time, goal at least %.0fx (24 h in 3 min): %s\n",
              day.emulated_s / 3600, day.wall_s, speed, kSpeedGoal, speed >= kSpeedGoal ? "met" : "not met");
  std::printf("soak: peak RSS %ld KB, %.2fx the minute's, goal at most %.1fx: %s\n", day.peak_kb, growth,
              kMaxMemoryGrowth, growth <= kMaxMemoryGrowth ? "met" : "not met");
  std::printf("soak: pulses from %.3f to %.3f us\n", day.min_pulse_us, day.max_pulse_us);
  std::printf("soak: %llu violations\n", static_cast<unsigned long long>(day.violations + minute->violations));
  for (int k = 0; k < kKinds; ++k)
    if (day.by_kind[k] + minute->by_kind[k] != 0)
      std::printf("  %s: %llu\n", kKindNames[k], static_cast<unsigned long long>(day.by_kind[k] + minute->by_kind[k]));
  return day.violations + minute->violations == 0 && growth <= kMaxMemoryGrowth ? 0 : 1;
}
