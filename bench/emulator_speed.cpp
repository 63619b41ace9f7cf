// How fast the virtual board runs the firmware: boot plus a minute of the arm's main loop (the
// Nunchuk's buttons held to switch it on, then the stick swept), with fast-forward of idle
// waits and without; boot plus a minute at the off prompt (nobody at the Nunchuk), with
// fast-forward; and raw instructions per second against QEMU on a register-only loop. Each
// fast-forward figure is printed beside its goal.
//
//   build/bin/bench_emulator_speed [--fast-forward-on-only]   (the runs with fast-forward only)
//   build/bin/bench_emulator_speed --register-loop-only        (the comparison with QEMU only)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"

namespace {

using Wall = std::chrono::steady_clock;
double seconds_since(Wall::time_point start) { return std::chrono::duration<double>(Wall::now() - start).count(); }

constexpr sim::Picos kMainLoop = sim::ms(60'000);
// Without fast-forward: the steered minute's emulated time over wall time, and the register
// loop's speed as a share of QEMU's on the same image.
constexpr double kSlowGoal = 10.0;
constexpr double kLoopGoal = 0.6;
// Goals with fast-forward on, on the medians of the runs: boot plus the steered minute, and boot
// plus a minute at the off prompt.
constexpr double kSteeredGoal = 500, kOffPromptGoal = 1000;

struct FirmwareRun {
  double wall = 0;
  double emulated = 0;
  uint64_t instructions = 0;
  uint64_t skipped = 0;      // jumped over, replayed or interpreted
  uint64_t interpreted = 0;  // of those, run by the interpreter
  uint64_t replayed = 0;     // in calls replayed from a recording
  std::string screen;
  bool ok = false;
};

// The person at the Nunchuk: holds C and Z to switch the arm on, lets go, then pushes the stick
// to and fro every 700 ms, so that joints move and the screen changes all minute.
void schedule_person(sim::ArmBoard& board) {
  board.nunchuk().set_buttons(true, true);
  board.clock().schedule_at(sim::ms(3000), [&board] { board.nunchuk().set_buttons(false, false); });
  for (int i = 0; i < 90; ++i) {
    const uint8_t x = (i % 2) ? 0xE0 : 0x20;
    board.clock().schedule_at(sim::ms(4000) + sim::ms(700) * static_cast<uint64_t>(i),
                              [&board, x] { board.nunchuk().set_stick(x, 0x80); });
  }
}

enum class Person { kSteering, kAway };

FirmwareRun run_firmware(bool fast_forward, Person person = Person::kSteering) {
  FirmwareRun run;
  sim::ArmBoard board;
  sim::Emulator cpu(board.chip(), QUILMOR_IMAGE);
  cpu.set_fast_forward(fast_forward);
  if (person == Person::kSteering) schedule_person(board);
  const auto start = Wall::now();
  const sim::RunResult r = cpu.run_until(kMainLoop);
  run.wall = seconds_since(start);
  run.emulated = sim::to_ms(board.clock().now()) / 1000.0;
  run.instructions = cpu.instructions();
  run.skipped = cpu.skipped_instructions();
  run.interpreted = cpu.interpreted_instructions();
  run.replayed = cpu.replayed_instructions();
  for (const auto& row : board.lcd().rows()) run.screen += "[" + row + "]";
  run.ok = r.reason == sim::StopReason::kTimeReached;
  if (!run.ok && cpu.fault()) std::fprintf(stderr, "emulator_speed: %s\n", cpu.fault()->describe().c_str());
  return run;
}

// The register loop's timings, both emulators measured alike. On a shared machine a process
// that waits for a core loses wall time but no CPU time, so the figure compared is CPU time
// (user + system, as the kernel accounts it); wall time is kept beside it.
struct LoopTiming {
  double cpu = -1;
  double wall = -1;
  bool ok() const { return cpu >= 0 && wall >= 0; }
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The busy-loop image in our emulator, from the run's start to its semihosting exit (the image
// loaded before): this process's CPU time over that span (it runs nothing else meanwhile).
LoopTiming run_busy_loop(const std::string& image, uint64_t* instructions) {
  sim::Stm32f407 chip;
  sim::Emulator cpu(chip, image);
  cpu.set_fast_forward(false);  // every instruction executed, as QEMU does
  const auto start = Wall::now();
  const double cpu_start = process_cpu_seconds();
  const sim::RunResult r = cpu.run_until(sim::ms(1'000'000));
  LoopTiming t{process_cpu_seconds() - cpu_start, seconds_since(start)};
  if (r.reason != sim::StopReason::kExited) {
    std::fprintf(stderr, "emulator_speed: %s did not exit\n", image.c_str());
    t = {};
  }
  *instructions = cpu.instructions();
  return t;
}

// The whole qemu-system-arm process (its start-up cancels against the short image's): the CPU
// time the kernel accounts to it and its threads when it is reaped.
LoopTiming run_qemu(const std::string& image) {
  std::vector<std::string> args = {"qemu-system-arm", "-M", "netduinoplus2", "-nographic", "-monitor", "none",
                                   "-serial", "none", "-semihosting-config", "enable=on,target=native",
                                   "-kernel", image};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Wall::now();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (err != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds_since(start)};
}

// Runs of the same minute, interleaved with the others' by the caller; all must agree.
struct Series {
  std::vector<FirmwareRun> runs;
  double median_wall() const {
    std::vector<double> walls;
    for (const FirmwareRun& r : runs) walls.push_back(r.wall);
    std::sort(walls.begin(), walls.end());
    return walls[walls.size() / 2];
  }
  const FirmwareRun& best() const {
    return *std::min_element(runs.begin(), runs.end(), [](const FirmwareRun& a, const FirmwareRun& b) { return a.wall < b.wall; });
  }
  bool repeatable() const {
    return std::all_of(runs.begin(), runs.end(), [&](const FirmwareRun& r) {
      return r.ok && r.instructions == runs.front().instructions && r.screen == runs.front().screen;
    });
  }
};

void print_goal(const char* what, const Series& series, double goal) {
  const double median = series.best().emulated / series.median_wall();
  std::printf("emulator_speed:   %s, fast-forward on: %.1fx real time (median of %zu runs; best %.1fx), "
              "goal at least %.0fx: %s\n",
              what, median, series.runs.size(), series.best().emulated / series.best().wall, goal,
              median >= goal ? "met" : "not met");
}

// The register loop in both emulators; `identical` (the firmware runs' verdict) is the exit
// status's unless the loop fails.
int register_loop_against_qemu(bool identical) {
  // Register-only loop: the long and the short image differ by 499M passes of four
  // instructions (about two seconds here, a second in QEMU), so start-up costs cancel in the
  // difference and are small beside it. In each round both emulators run the short and the
  // long image; each round gives both rates and their ratio, so that a slower stretch of the
  // shared machine weighs on both sides of one ratio. The figures are medians over the rounds,
  // by CPU time (wall time's beside it).
  const auto dir = std::filesystem::path(QUILMOR_IMAGE).parent_path();
  const std::string short_image = (dir / "bench_busy_loop_short.elf").string();
  const std::string long_image = (dir / "bench_busy_loop_long.elf").string();
  const bool have_qemu = std::system("command -v qemu-system-arm > /dev/null 2>&1") == 0;
  constexpr int kLoopRounds = 9;
  // Both on one processor (QEMU inherits it), the one this process runs on now: the cores of a
  // shared machine differ in their neighbours, which moved single rounds by a third.
  cpu_set_t all{}, one{};
  const bool pinned = sched_getaffinity(0, sizeof all, &all) == 0 && sched_getcpu() >= 0;
  if (pinned) {
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  std::vector<double> ours_rates, ours_wall_rates, qemu_rates, qemu_wall_rates, ratios, wall_ratios;
  bool qemu_ran = have_qemu, ours_ran = true;
  for (int round = 0; round < kLoopRounds && ours_ran; ++round) {
    // Who goes first takes turns (ours, QEMU; QEMU, ours; ...): a machine that grows slower or
    // faster during a round favours neither side over the rounds.
    const bool qemu_first = qemu_ran && round % 2 == 1;
    LoopTiming qemu_short, qemu_long;
    if (qemu_first) qemu_short = run_qemu(short_image), qemu_long = run_qemu(long_image);
    uint64_t short_instructions = 0, long_instructions = 0;
    const LoopTiming ours_short = run_busy_loop(short_image, &short_instructions);
    const LoopTiming ours_long = run_busy_loop(long_image, &long_instructions);
    const double loop_instructions = static_cast<double>(long_instructions - short_instructions);
    ours_ran = ours_short.ok() && ours_long.ok() && ours_long.cpu > ours_short.cpu;
    if (!ours_ran) break;
    ours_rates.push_back(loop_instructions / (ours_long.cpu - ours_short.cpu));
    ours_wall_rates.push_back(loop_instructions / (ours_long.wall - ours_short.wall));
    if (!qemu_ran) continue;
    if (!qemu_first) qemu_short = run_qemu(short_image), qemu_long = run_qemu(long_image);
    if (!qemu_short.ok() || !qemu_long.ok() || qemu_long.cpu <= qemu_short.cpu || qemu_long.wall <= qemu_short.wall) {
      qemu_ran = false;
      continue;
    }
    qemu_rates.push_back(loop_instructions / (qemu_long.cpu - qemu_short.cpu));
    qemu_wall_rates.push_back(loop_instructions / (qemu_long.wall - qemu_short.wall));
    ratios.push_back(ours_rates.back() / qemu_rates.back());
    wall_ratios.push_back(ours_wall_rates.back() / qemu_wall_rates.back());
  }
  if (pinned) sched_setaffinity(0, sizeof all, &all);
  if (!ours_ran) {
    std::printf("emulator_speed: the register loop image did not run to its exit\n");
    return 1;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto spread = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  const auto [ours_low, ours_high] = spread(ours_rates);
  std::printf("emulator_speed: register loop, this emulator without fast-forward: %.0f M instructions/s by CPU time "
              "(median of %zu rounds, %.0f to %.0f; by wall time %.0f): this process's CPU time from the run's start "
              "to the image's exit, the short image's subtracted; both emulators on one processor, %s\n",
              median(ours_rates) / 1e6, ours_rates.size(), ours_low / 1e6, ours_high / 1e6,
              median(ours_wall_rates) / 1e6, pinned ? "taking turns" : "NOT PINNED (affinity not available)");
  if (!have_qemu) {
    std::printf("emulator_speed: qemu-system-arm is not installed (scripts/setup.sh --with-optional): no QEMU column\n");
    return identical ? 0 : 1;
  }
  if (!qemu_ran) {
    std::printf("emulator_speed: qemu-system-arm -M netduinoplus2 did not run the loop image\n");
    return identical ? 0 : 1;
  }
  const auto [qemu_low, qemu_high] = spread(qemu_rates);
  const auto [ratio_low, ratio_high] = spread(ratios);
  const double ratio = median(ratios);
  std::printf("emulator_speed: register loop, qemu-system-arm -M netduinoplus2: %.0f M instructions/s by CPU time "
              "(median of %zu rounds, %.0f to %.0f; by wall time %.0f): the whole qemu-system-arm process's user + "
              "system time as the kernel accounts it at its exit, the short image's run subtracted\n",
              median(qemu_rates) / 1e6, qemu_rates.size(), qemu_low / 1e6, qemu_high / 1e6,
              median(qemu_wall_rates) / 1e6);
  std::printf("emulator_speed: this emulator / QEMU: %.3f (median of the %zu rounds' ratios, %.3f to %.3f; by wall "
              "time %.3f; best against best %.3f)  goal: >= %.1fx QEMU without fast-forward: %s\n",
              ratio, ratios.size(), ratio_low, ratio_high, median(wall_ratios), ours_high / qemu_high, kLoopGoal,
              ratio >= kLoopGoal ? "met" : "NOT MET");
  return identical ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool on_only = argc > 1 && std::string(argv[1]) == "--fast-forward-on-only";
  if (argc > 1 && std::string(argv[1]) == "--register-loop-only") return register_loop_against_qemu(true);
  // The machine's speed drifts from run to run: the fast-forward figures are medians of a few
  // runs, the steered and the off-prompt minute taking turns; every run of a minute must give
  // the same instructions and screen.
  constexpr int kFastRuns = 5;
  Series steered, off_prompt;
  for (int i = 0; i < kFastRuns; ++i) {
    steered.runs.push_back(run_firmware(true));
    off_prompt.runs.push_back(run_firmware(true, Person::kAway));
  }
  const double median_wall = steered.median_wall();
  const FirmwareRun fast = steered.best();
  const bool repeatable = steered.repeatable();
  if (on_only) {
    std::printf("emulator_speed: boot + 60 s, fast-forward on: %.0f M instructions steered, %.0f M at the off prompt; "
                "all runs alike: %s\n",
                fast.instructions / 1e6, off_prompt.best().instructions / 1e6,
                repeatable && off_prompt.repeatable() ? "yes" : "NO");
    print_goal("boot + 60 s steered", steered, kSteeredGoal);
    print_goal("boot + 60 s at the off prompt", off_prompt, kOffPromptGoal);
    return repeatable && off_prompt.repeatable() ? 0 : 1;
  }
  // Without fast-forward: the median of a few runs (the machine is shared), each alike.
  constexpr int kSlowRuns = 3;
  std::vector<FirmwareRun> slow_runs;
  for (int i = 0; i < kSlowRuns; ++i) slow_runs.push_back(run_firmware(false));
  std::sort(slow_runs.begin(), slow_runs.end(), [](const FirmwareRun& a, const FirmwareRun& b) { return a.wall < b.wall; });
  const FirmwareRun slow = slow_runs[slow_runs.size() / 2];
  bool slow_alike = true;
  for (const FirmwareRun& r : slow_runs)
    slow_alike = slow_alike && r.ok && r.instructions == slow.instructions && r.screen == slow.screen;
  for (const FirmwareRun* run : {static_cast<const FirmwareRun*>(&fast), &slow}) {
    const auto share = [&](uint64_t n) {
      return run->instructions ? 100.0 * static_cast<double>(n) / static_cast<double>(run->instructions) : 0.0;
    };
    std::printf("emulator_speed: boot + 60 s of the main loop, fast-forward %-3s: %6.2f s wall, %7.1fx real time, "
                "%.0f M instructions (%.1f%% in waiting passes jumped over, %.1f%% in replayed calls, "
                "%.1f%% interpreted, %.1f%% in Unicorn)\n",
                run == &fast ? "on" : "off", run->wall, run->emulated / run->wall, run->instructions / 1e6,
                share(run->skipped - run->interpreted - run->replayed), share(run->replayed), share(run->interpreted),
                share(run->instructions - run->skipped));
    if (run == &fast) {
      std::printf("emulator_speed:   (best of %d runs; their median %.2f s wall, %.1fx real time; all alike: %s)\n",
                  kFastRuns, median_wall, fast.emulated / median_wall, repeatable ? "yes" : "NO");
      print_goal("boot + 60 s steered", steered, kSteeredGoal);
      const FirmwareRun& off = off_prompt.best();
      std::printf("emulator_speed: boot + 60 s at the off prompt, fast-forward on: %6.2f s wall, %7.1fx real time, "
                  "%.0f M instructions (all alike: %s; screen %s)\n",
                  off.wall, off.emulated / off.wall, off.instructions / 1e6, off_prompt.repeatable() ? "yes" : "NO",
                  off.screen.c_str());
      print_goal("boot + 60 s at the off prompt", off_prompt, kOffPromptGoal);
    } else {
      std::printf("emulator_speed:   (median of %d runs, %.2f to %.2f s wall; all alike: %s)  goal: >= %.0fx real time "
                  "without fast-forward: %s\n",
                  kSlowRuns, slow_runs.front().wall, slow_runs.back().wall, slow_alike ? "yes" : "NO", kSlowGoal,
                  slow.emulated / slow.wall >= kSlowGoal ? "met" : "NOT MET");
    }
  }
  const bool identical = repeatable && off_prompt.repeatable() && slow_alike && fast.instructions == slow.instructions &&
                         fast.screen == slow.screen;
  std::printf("emulator_speed: same instructions and screen with and without fast-forward: %s\n",
              identical ? "yes" : "NO");
  std::printf("emulator_speed: screen at 60 s: %s\n", fast.screen.c_str());

  return register_loop_against_qemu(identical);
}
