// The control loop of the firmware image on the arm's board: how long a pass takes and where
// the time goes (I2C transfers, LCD writes, computation, the 50 ms wait), beside the floor the
// buses set; the image's flash and RAM use; and the deepest the stack went over a long run.
//
//   build/bin/bench_loop [image.elf]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "arm_bench.h"
#include "board/lcd_wiring.h"
#include "core/time.h"
#include "devices/hd44780_controller.h"
#include "image/elf_layout.h"
#include "periph/i2c.h"
#include "scenario/scenario.h"

namespace {

// The arm switched on, then every input swept so that each joint moves and the screen shows
// numbers of every length, and at the end a Nunchuk pulled out (reports refused); 40 s in all.
std::string scenario_text() {
  return std::string(bench::kSwitchOnAndSweep) + R"(read 120 buttons c
read 160 buttons z
read 200 stick 131 133
read 200 buttons c z
read 200 accel 510 355 670
read 260 stick 124 132
read 260 accel 510 578 670
read 260 buttons none
36s      unplug
40s      end
)";
}

// Stack paint: a word nothing in the firmware writes by chance.
constexpr uint32_t kPaint = 0xC0DEFACEu;

// The Nunchuk's 100 kHz bus: one bit 10 us; a byte and its acknowledge 9 bits.
constexpr double kBitUs = 10.0;
constexpr double kByteUs = 9 * kBitUs;
// The HD44780's busy time for a byte, as the display model takes it from the datasheet at its
// nominal oscillator: a character write 37 us plus tADD (the address counter's update, which the
// busy flag covers), clear and home 1.52 ms, every other instruction 37 us.
double lcd_busy_us(bool data, uint8_t byte) {
  const sim::Hd44780ExecutionTimes t;
  if (data) return sim::to_us(t.instruction + t.address_update);
  return sim::to_us(byte == 0x01 || (byte & 0xFEu) == 0x02 ? t.clear_or_home : t.instruction);
}
// The driver's work per pass, as a share of the buses' floor, that leaves a sound margin.
constexpr double kWorkOverFloorGoal = 1.25;
// The pass's wait.
constexpr double kWaitMs = 50.0;

struct Transfer {
  sim::Picos start = 0, stop = 0;
  bool read = false;
  int bytes = 0;  // the address byte included
};

struct Pass {
  double period_us, i2c_us, lcd_us, compute_us, wait_us;
  int i2c_bytes, lcd_bytes;
  double lcd_busy_us;  // what the display itself needs for those bytes
};

struct Stat {
  double mean = 0, min = 0, max = 0;
};

template <typename F>
Stat stat(const std::vector<Pass>& passes, F field) {
  Stat s;
  if (passes.empty()) return s;
  s.min = s.max = field(passes.front());
  double sum = 0;
  for (const Pass& p : passes) {
    const double v = field(p);
    sum += v;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
  s.mean = sum / static_cast<double>(passes.size());
  return s;
}

void row(const char* what, const Stat& s, const char* note = "") {
  std::printf("  %-34s %10.1f %10.1f %10.1f  %s\n", what, s.mean, s.min, s.max, note);
}

// One operation of a pass, called on the image by itself: virtual time and core cycles.
struct OperationCost {
  const char* what;
  double us;
  uint64_t cycles;
};

// Runs the image up to its control loop on a fresh board, then calls each operation of a pass
// once to warm it up (the first servo command of a channel also sets up its output compare)
// and once more to time it. The emulator counts each instruction's Cortex-M4 cycles as if
// every fetch hit the flash caches, so on silicon the computation lies somewhat above these
// figures.
std::vector<OperationCost> operation_costs(const std::string& image) {
  using sim::Arg;
  sim::ArmBoard board;
  sim::Emulator cpu(board.chip(), image);
  // Tilted (roll 45, pitch 64): the costlier paths of acos and atan2.
  board.nunchuk().set_accel(720, 356, 670);
  if (cpu.run_to("nunchuk_Update", sim::ms(1000)).reason != sim::StopReason::kBreakpoint) return {};
  const struct {
    const char* what;
    const char* function;
    std::vector<Arg> args;
  } operations[] = {
      {"nunchuk_Update (6-byte read)", "nunchuk_Update", {}},
      {"nunchuk_GetPitch (acos), tilted", "nunchuk_GetPitch", {}},
      {"nunchuk_GetRoll (atan2), tilted", "nunchuk_GetRoll", {}},
      {"updateArm, five joints moving", "updateArm",
       {Arg::i32(-123), Arg::i32(123), Arg::i32(65), Arg::i32(-65), Arg::i32(0), Arg::i32(1)}},
      {"map", "map", {Arg::i32(123), Arg::i32(-123), Arg::i32(123), Arg::i32(2), Arg::i32(-2)}},
      {"lcd_ShowNunchukValues, widest", "lcd_ShowNunchukValues",
       {Arg::i32(-123), Arg::i32(-123), Arg::i32(-65), Arg::i32(-65), Arg::i32(1), Arg::i32(1)}},
      {"lcd_ShowNunchukValues, narrowest", "lcd_ShowNunchukValues",
       {Arg::i32(0), Arg::i32(0), Arg::i32(0), Arg::i32(0), Arg::i32(0), Arg::i32(0)}},
      {"nunchuk_SendZero (1-byte write)", "nunchuk_SendZero", {}},
  };
  std::vector<OperationCost> out;
  for (const auto& op : operations) {
    cpu.call(op.function, op.args);
    const sim::Picos t0 = board.clock().now();
    const uint64_t c0 = board.clock().cycles();
    const sim::CallResult r = cpu.call(op.function, op.args);
    if (!r.ok) continue;
    out.push_back({op.what, sim::to_us(board.clock().now() - t0), board.clock().cycles() - c0});
  }
  return out;
}

struct MemoryUse {
  uint32_t code = 0, data = 0, bss = 0, reserve = 0;
};

MemoryUse memory_use(const sim::ElfLayout& elf) {
  constexpr uint32_t kFlash = 0x08000000, kFlashEnd = 0x08100000, kRam = 0x20000000, kRamEnd = 0x20020000;
  MemoryUse m;
  for (const auto& s : elf.sections()) {
    if (s.size == 0 || (s.flags & 0x2u) == 0) continue;  // SHF_ALLOC
    if (s.addr >= kFlash && s.addr < kFlashEnd) m.code += s.size;
    if (s.addr >= kRam && s.addr < kRamEnd) {
      if (s.name == ".data") m.data += s.size;
      else if (s.name == ".bss") m.bss += s.size;
      else m.reserve += s.size;
    }
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : QUILMOR_IMAGE;
  const sim::ElfLayout elf = sim::ElfLayout::load(image);
  if (!elf.ok()) {
    std::fprintf(stderr, "bench_loop: %s\n", elf.error().c_str());
    return 1;
  }

  bench::ImageOnArm run(image);
  sim::ArmBoard& board = run.board;
  sim::Emulator& cpu = run.cpu;

  // Paint the free RAM between the end of the zero-initialised data and the top of the stack;
  // the core has not run yet, so nothing lives there.
  const uint32_t stack_top = cpu.symbol("_estack");
  const uint32_t free_bottom = cpu.symbol("_ebss");
  for (uint32_t a = free_bottom; a < stack_top; a += 4) cpu.write_u32(a, kPaint);

  // Bus activity in virtual time: the I2C transfers and the LCD's enable strobes.
  std::vector<Transfer> transfers;
  board.nunchuk_bus().add_observer([&](const sim::I2cEvent& e) {
    using K = sim::I2cEvent::Kind;
    if (e.kind == K::kStart) {
      transfers.push_back({e.when, 0, false, 0});
    } else if (!transfers.empty()) {
      Transfer& t = transfers.back();
      if (e.kind == K::kAddress) t.read = e.read;
      if (e.kind == K::kAddress || e.kind == K::kByte) ++t.bytes;
      if (e.kind == K::kStop) t.stop = e.when;
    }
  });
  struct Strobe {
    sim::Picos t;
    bool write;
    bool rs;
    uint8_t nibble;  // DB7-DB4
  };
  std::vector<Strobe> strobes;  // falling edges of E, with RW low for a write
  sim::Gpio& lcd_port = board.chip().gpio(sim::kLcdPort);
  sim::Signal& lcd_e = lcd_port.pin(sim::kLcdPins.e);
  lcd_e.subscribe([&](bool level) {
    if (level) return;
    uint8_t nibble = 0;
    for (int bit = 0; bit < 4; ++bit) nibble |= lcd_port.pin(sim::kLcdPins.data[bit]).level() ? 1u << bit : 0u;
    strobes.push_back({board.clock().now(), !lcd_port.pin(sim::kLcdPins.rw).level(),
                       lcd_port.pin(sim::kLcdPins.rs).level(), nibble});
  });

  const sim::scenario::Trace trace = run.runner.run(sim::scenario::parse_scenario(scenario_text(), "bench"));
  if (const auto* fault = trace.fault()) {
    std::fprintf(stderr, "bench_loop: the firmware faulted: %s at 0x%08x\n", fault->exception.c_str(), fault->pc);
    return 1;
  }

  // A pass runs from one report read's START to the next. The passes that matter are those of
  // the arm switched on with a valid report: they read, write the screen and request the next.
  std::vector<const Transfer*> reads, writes;
  for (const Transfer& t : transfers) {
    if (t.stop > t.start) (t.read ? reads : writes).push_back(&t);  // finished transfers only
  }
  std::vector<Pass> passes;
  size_t s = 0;
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    const Transfer& rd = *reads[i];
    const sim::Picos next = reads[i + 1]->start;
    const Transfer* wr = nullptr;
    for (const Transfer* w : writes) {
      if (w->start > rd.stop && w->stop < next) wr = w;
    }
    while (s < strobes.size() && strobes[s].t < rd.stop) ++s;
    size_t first = s, last = s;
    int nibbles = 0;
    double busy_us = 0;
    std::optional<uint8_t> high;  // the byte's first nibble, written
    for (size_t k = s; k < strobes.size() && strobes[k].t < next; ++k) {
      last = k;
      if (!strobes[k].write) continue;
      ++nibbles;
      if (!high) {
        high = strobes[k].nibble;
      } else {
        busy_us += lcd_busy_us(strobes[k].rs, static_cast<uint8_t>(*high << 4 | strobes[k].nibble));
        high.reset();
      }
    }
    // Only full passes: a valid read (6 bytes answered), the screen written, the request sent,
    // and no power-on blinking in between.
    if (!wr || rd.bytes != 7 || nibbles == 0 || sim::to_ms(next - rd.start) > 2 * kWaitMs) continue;
    Pass p;
    p.period_us = sim::to_us(next - rd.start);
    p.i2c_us = sim::to_us(rd.stop - rd.start) + sim::to_us(wr->stop - wr->start);
    p.lcd_us = sim::to_us(strobes[last].t - strobes[first].t);
    p.wait_us = sim::to_us(next - wr->stop);
    p.compute_us = p.period_us - p.i2c_us - p.lcd_us - p.wait_us;
    p.i2c_bytes = rd.bytes + wr->bytes;
    p.lcd_bytes = nibbles / 2;
    p.lcd_busy_us = busy_us;
    passes.push_back(p);
  }
  if (passes.empty()) {
    std::fprintf(stderr, "bench_loop: no full pass of the switched-on arm in the run\n");
    return 1;
  }

  // Deepest stack use: the lowest painted word that was overwritten, counted from the top.
  uint32_t lowest = stack_top;
  for (uint32_t a = stack_top - 4; a >= free_bottom; a -= 4) {
    if (cpu.read_u32(a) != kPaint) lowest = a;
    if (a == free_bottom) break;
  }
  const MemoryUse mem = memory_use(elf);

  const Stat i2c_bytes = stat(passes, [](const Pass& p) { return static_cast<double>(p.i2c_bytes); });
  const Stat lcd_bytes = stat(passes, [](const Pass& p) { return static_cast<double>(p.lcd_bytes); });
  const double i2c_floor = i2c_bytes.mean * kByteUs;
  const double lcd_floor = stat(passes, [](const Pass& p) { return p.lcd_busy_us; }).mean;

  std::printf("Quilmor control loop on the virtual board (%s)\n", image.c_str());
  std::printf("  %zu full passes of the switched-on arm, %.1f s of virtual time, %.2f s of wall time\n\n",
              passes.size(), trace.end() ? sim::to_ms(trace.end()->t) / 1000.0 : 0.0,
              trace.end() ? trace.end()->wall_s : 0.0);
  std::printf("  %-34s %10s %10s %10s\n", "per pass (us)", "mean", "min", "max");
  row("period", stat(passes, [](const Pass& p) { return p.period_us; }));
  row("overhead beyond the 50 ms wait", stat(passes, [](const Pass& p) { return p.period_us - kWaitMs * 1000; }));
  row("work (period minus the wait)", stat(passes, [](const Pass& p) { return p.period_us - p.wait_us; }));
  row("  I2C transfers (read + request)", stat(passes, [](const Pass& p) { return p.i2c_us; }));
  row("  LCD writes", stat(passes, [](const Pass& p) { return p.lcd_us; }));
  row("  computation (decode, rules)", stat(passes, [](const Pass& p) { return p.compute_us; }));
  row("wait (Delayms(50))", stat(passes, [](const Pass& p) { return p.wait_us; }));
  std::printf("\n  bus floor\n");
  std::printf("  %-34s %10.1f   %.1f bytes x 9 bits at 100 kHz\n", "  I2C (us)", i2c_floor, i2c_bytes.mean);
  std::printf("  %-34s %10.1f   %.1f bytes at the HD44780's busy time each\n", "  LCD (us)", lcd_floor, lcd_bytes.mean);
  const double work = stat(passes, [](const Pass& p) { return p.period_us - p.wait_us; }).mean;
  const double over_floor = work / (i2c_floor + lcd_floor);
  std::printf("  %-34s %10.2fx  goal at most %.2fx: %s\n", "work over the floor", over_floor, kWorkOverFloorGoal,
              over_floor <= kWorkOverFloorGoal ? "met" : "not met");
  std::printf("  (the wait ends on a 1 ms tick, so a period is a whole number of milliseconds)\n");
  std::printf("  %-34s %10.2f\n", "passes per second", 1e6 / stat(passes, [](const Pass& p) { return p.period_us; }).mean);
  std::printf("\n  %-34s %10s %10s\n", "one operation, alone (us)", "time", "cycles");
  for (const OperationCost& op : operation_costs(image)) {
    std::printf("  %-34s %10.1f %10llu\n", op.what, op.us, static_cast<unsigned long long>(op.cycles));
  }
  std::printf("\n  image\n");
  std::printf("  %-34s %10u bytes  (code and constants %u, initialised data %u)\n", "flash", mem.code + mem.data,
              mem.code, mem.data);
  std::printf("  %-34s %10u bytes  (data %u, zero-initialised %u, heap+stack reservation %u)\n", "RAM (static)",
              mem.data + mem.bss + mem.reserve, mem.data, mem.bss, mem.reserve);
  std::printf("  %-34s %10u bytes  (of %u free below the stack top)\n", "stack high-water mark", stack_top - lowest,
              stack_top - free_bottom);
  return 0;
}
