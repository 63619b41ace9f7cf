// Ticks inside the firmware's waits done many at a time must leave everything as the same ticks
// taken one by one: registers, every byte of RAM, the clock, SysTick's registers, the NVIC and
// the counts, at points long after the batches began, also where the handler or the wait goes
// another way part-way (the wait ending, a software timer calling back, VORN_Time2 reaching 0).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "tests/support/ram_difference.h"
#include "cpu/tick_batch.h"
#include "cpu/thumb/decode.h"

namespace sim {
namespace {

constexpr int kSysTick = 15;

constexpr std::array<std::pair<int, const char*>, 21> kRegisters = {{
    {UC_ARM_REG_R0, "r0"},   {UC_ARM_REG_R1, "r1"},         {UC_ARM_REG_R2, "r2"},           {UC_ARM_REG_R3, "r3"},
    {UC_ARM_REG_R4, "r4"},   {UC_ARM_REG_R5, "r5"},         {UC_ARM_REG_R6, "r6"},           {UC_ARM_REG_R7, "r7"},
    {UC_ARM_REG_R8, "r8"},   {UC_ARM_REG_R9, "r9"},         {UC_ARM_REG_R10, "r10"},         {UC_ARM_REG_R11, "r11"},
    {UC_ARM_REG_R12, "r12"}, {UC_ARM_REG_SP, "sp"},         {UC_ARM_REG_LR, "lr"},           {UC_ARM_REG_PC, "pc"},
    {UC_ARM_REG_XPSR, "xpsr"}, {UC_ARM_REG_IPSR, "ipsr"},   {UC_ARM_REG_PRIMASK, "primask"}, {UC_ARM_REG_CONTROL, "control"},
    {UC_ARM_REG_MSP, "msp"},
}};

// Everything a batch moves on, as a list of named values, and RAM.
struct Snapshot {
  std::vector<std::pair<std::string, uint64_t>> values;
  std::vector<uint8_t> sram, ccm;
};

Snapshot snapshot(ArmBoard& board, Emulator& cpu) {
  Snapshot s;
  auto add = [&](std::string name, uint64_t value) { s.values.emplace_back(std::move(name), value); };
  add("time", board.clock().now());
  add("cycles", board.clock().cycles());
  add("next event", board.clock().next_event().value_or(0));
  add("instructions", cpu.instructions());
  add("skipped", cpu.skipped_instructions());
  add("interpreted", cpu.interpreted_instructions());
  add("interpreted exceptions", cpu.interpreted_exceptions());
  for (const auto& [id, name] : kRegisters) add(name, cpu.reg(id));
  SysTickTimer& systick = board.chip().systick();
  add("SysTick CTRL", systick.ctrl());  // COUNTFLAG as the wraps left it, without clearing it
  add("SysTick VAL", systick.current());
  add("SysTick wraps", systick.wraps());
  add("SysTick next wrap", systick.next_wrap_cycles());
  Nvic& nvic = board.chip().nvic();
  add("tick pending", nvic.pending(kSysTick));
  add("tick active", nvic.active(kSysTick));
  add("ICSR", nvic.icsr_status());
  const MemoryMap& map = Stm32f407::memory_map();
  s.sram = cpu.read_bytes(map.sram.base, map.sram.size);
  s.ccm = cpu.read_bytes(map.ccm.base, map.ccm.size);
  return s;
}

// Empty when the two agree; else every value that differs and the first byte of RAM.
std::string difference(const Snapshot& a, const Snapshot& b) {
  std::ostringstream out;
  out << std::hex;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (a.values[i].second != b.values[i].second)
      out << a.values[i].first << " " << a.values[i].second << " vs " << b.values[i].second << "; ";
  test_support::first_ram_differences(out, a.sram, b.sram, a.ccm, b.ccm);
  return out.str();
}

enum class Mode { kBatched, kOneByOne, kEngine };

struct BoardRun {
  ArmBoard board;
  Emulator cpu{board.chip(), QUILMOR_IMAGE};
  std::vector<Snapshot> stops;
  uint32_t callbacks = 0;  // a software timer's callback count, where one is made
  uint64_t board_events = 0;  // a board event's runs, where one is made
};

// A timer of the firmware's tick every `reload` ticks whose callback resets a timer record in
// scratch RAM (VORN_DELAY_TimerReset: its count, the third word, from its reload, the first):
// the handler goes another way on every reload-th tick; without `auto_reload` only once, the
// timer stopped after it. Gives the record's address.
uint32_t add_timer(Emulator& cpu, uint32_t reload, bool auto_reload = true) {
  const uint32_t record = cpu.scratch_alloc(24);
  cpu.write_u32(record, 9);
  const auto made = cpu.call("VORN_DELAY_TimerCreate", {Arg::u32(reload), Arg::u32(auto_reload ? 1 : 0), Arg::u32(1),
                                                        Arg::ptr(cpu.symbol("VORN_DELAY_TimerReset")), Arg::ptr(record)});
  EXPECT_TRUE(made.ok && made.r0 != 0) << made.error;
  return record;
}

// A board event every `every`, as a model's edges fall (a timer's, a servo's, a bus's) between
// the ticks. Without `write` it is narrow: it reaches no block and leads to nothing else, so
// batches run it as the clock passes it. With one it reaches everything and writes RAM as it
// runs (`write`): the ticks after it must see that.
void add_board_event(BoardRun& r, Picos every, std::function<void(Emulator&)> write = nullptr) {
  // Each run schedules the next, which holds the record (the board's queue owns it).
  struct Recurring : std::enable_shared_from_this<Recurring> {
    BoardRun& r;
    Picos every;
    std::function<void(Emulator&)> write;
    Recurring(BoardRun& run, Picos e, std::function<void(Emulator&)> w) : r(run), every(e), write(std::move(w)) {}
    void schedule() {
      const Clock::Narrow reach =
          write ? Clock::Narrow{kReachEverything, 0, 0} : Clock::Narrow{0, Clock::kNoLead, 0};
      r.board.clock().schedule_in(every, [self = shared_from_this()] { self->run(); }, reach);
    }
    void run() {
      ++r.board_events;
      if (write) write(r.cpu);
      schedule();
    }
  };
  std::make_shared<Recurring>(r, every, std::move(write))->schedule();
}

// `at_stop`, where given, runs at each stop after its snapshot (the stop's number).
void run(BoardRun& r, Mode mode, const std::function<void(BoardRun&)>& prepare, Picos step, int count,
         const std::function<void(BoardRun&, int)>& at_stop = nullptr) {
  r.cpu.set_fast_forward(mode != Mode::kEngine);
  r.cpu.set_tick_batching(mode == Mode::kBatched);
  ASSERT_EQ(r.cpu.run_until(ms(400)).reason, StopReason::kTimeReached);
  if (prepare) prepare(r);
  for (int i = 0; i < count; ++i) {
    const RunResult result = r.cpu.run_for(step);
    ASSERT_EQ(result.reason, StopReason::kTimeReached) << (r.cpu.fault() ? r.cpu.fault()->describe() : "");
    r.stops.push_back(snapshot(r.board, r.cpu));
    r.stops.back().values.emplace_back("board events", r.board_events);
    if (at_stop) at_stop(r, i);
  }
}

TEST(TickBatch, TicksDoneManyAtATimeLeaveEverythingAsSingleTicks) {
  struct Case {
    const char* what;
    std::function<void(BoardRun&)> prepare;
    Picos step;  // between stops: long, and odd, so that they fall at every phase of the tick
    int count;
    bool batched = true;  // most ticks done in batches
    std::function<void(BoardRun&, int)> at_stop = nullptr;
  };
  const std::vector<Case> cases = {
      {"the main loop's 50 ms wait, ending every pass", nullptr, us(97'131), 12},
      {"stops every few ticks, inside the waits and out", nullptr, us(6'173), 60},
      {"a software timer calling back every 37 ticks", [](BoardRun& r) { add_timer(r.cpu, 37); }, us(41'017),
       20},
      // Its count stored by the handler in the batches before it ends, and not after.
      {"a one-shot software timer ending after 230 ticks", [](BoardRun& r) { add_timer(r.cpu, 230, false); },
       us(41'017), 20},
      {"VORN_Time2 counting down to 0 part-way",
       [](BoardRun& r) { r.cpu.write_u32(r.cpu.symbol("VORN_Time2"), 333); }, us(58'211), 14},
      // Set again at every stop, so that it reaches 0 at many places in the waits' batches.
      {"VORN_Time2 reaching 0 between every two stops", nullptr, us(58'211), 14, true,
       [](BoardRun& r, int i) { r.cpu.write_u32(r.cpu.symbol("VORN_Time2"), 23 + 3 * static_cast<uint32_t>(i)); }},
      {"a board event reaching nothing the core sees every 1.3 ms",
       [](BoardRun& r) { add_board_event(r, us(1'313)); }, us(47'119), 16},
      {"a board event writing VORN_Time2 (the handler counts it down) every 3.7 ms",
       [](BoardRun& r) {
         add_board_event(r, us(3'701), [](Emulator& cpu) { cpu.write_u32(cpu.symbol("VORN_Time2"), 7); });
       },
       us(23'417), 16, false},
      // Far between, so that the units on either side of it are done many at a time.
      {"a board event holding back VORN_Time (the wait's count) every 31 ms",
       [](BoardRun& r) {
         add_board_event(r, us(31'013), [](Emulator& cpu) {
           const uint32_t time = cpu.symbol("VORN_Time");
           cpu.write_u32(time, cpu.read_u32(time) - 3);
         });
       },
       us(43'177), 12},
  };
  // Each case on its own: one that fails does not hide the others.
  const auto check = [](const Case& c) {
    SCOPED_TRACE(c.what);
    BoardRun batched, single, engine;
    run(batched, Mode::kBatched, c.prepare, c.step, c.count, c.at_stop);
    run(single, Mode::kOneByOne, c.prepare, c.step, c.count, c.at_stop);
    run(engine, Mode::kEngine, c.prepare, c.step, c.count, c.at_stop);
    ASSERT_EQ(batched.stops.size(), single.stops.size());
    for (size_t i = 0; i < batched.stops.size(); ++i) {
      const std::string d = difference(batched.stops[i], single.stops[i]);
      ASSERT_TRUE(d.empty()) << "stop " << i << ", batched vs one by one: " << d;
      // The engine alone agrees on all but the fast-forward counts.
      Snapshot e = engine.stops[i], b = batched.stops[i];
      for (auto* s : {&e, &b})
        for (auto& [name, value] : s->values)
          if (name == "skipped" || name == "interpreted" || name == "interpreted exceptions") value = 0;
      const std::string de = difference(b, e);
      ASSERT_TRUE(de.empty()) << "stop " << i << ", batched vs the engine: " << de;
    }
    EXPECT_EQ(single.cpu.batched_ticks(), 0u);
    // The batches were at work: most ticks of the run were done in them.
    const uint64_t ticks = batched.board.chip().systick().wraps();
    if (c.batched) {
      EXPECT_GT(batched.cpu.batched_ticks(), ticks / 4) << "of " << ticks << " ticks";
    }
  };
  for (const Case& c : cases) check(c);
}

TEST(TickBatch, TheConditionsThatEndABatchHappenAsTheyWouldOneByOne) {
  // VORN_Time2 reaches 0 at its tick and stays there; the timer's callback resets its record on
  // each 37th tick; each Delayms(50) of the main loop ends on its 50th tick. The batched run
  // sees each of them at the same tick as the one by one (everything compared above); here,
  // that they happened inside the runs that were batched.
  BoardRun r;
  r.cpu.set_tick_batching(true);
  ASSERT_EQ(r.cpu.run_until(ms(400)).reason, StopReason::kTimeReached);
  const uint32_t record = add_timer(r.cpu, 37);
  const uint32_t time2 = r.cpu.symbol("VORN_Time2"), time = r.cpu.symbol("VORN_Time");
  r.cpu.write_u32(time2, 333);
  const uint32_t start = r.cpu.read_u32(time);
  ASSERT_EQ(r.cpu.run_for(ms(30)).reason, StopReason::kTimeReached);
  EXPECT_EQ(r.cpu.read_u32(record + 8), 0u) << "no callback before the 37th tick";
  ASSERT_EQ(r.cpu.run_for(ms(170)).reason, StopReason::kTimeReached);
  EXPECT_EQ(r.cpu.read_u32(record + 8), 9u) << "the callback reset the record";
  EXPECT_EQ(r.cpu.read_u32(time2), 133u) << "one count a tick";
  ASSERT_EQ(r.cpu.run_for(ms(300)).reason, StopReason::kTimeReached);
  EXPECT_EQ(r.cpu.read_u32(time2), 0u) << "held at 0 once reached";
  EXPECT_EQ(r.cpu.read_u32(time) - start, 500u);
  EXPECT_GT(r.cpu.batched_ticks(), 100u);
}

TEST(TickBatch, AWaitsPassIsKnownByTheRegistersItReadsBeforeWritingThem) {
  // From two cores alike in these registers (and the flags) a second pass of the wait goes as
  // the first: a register left out lets a pass that goes otherwise be taken for the same.
  constexpr auto r = [](auto... n) { return static_cast<uint16_t>(((1u << n) | ...)); };
  struct Case {
    const char* what;
    std::vector<uint16_t> code;  // 16-bit Thumb instructions
    uint16_t reads_first;
  };
  const std::vector<Case> cases = {
      {"Delayms: LDR r3,[sp,#4]; LDR r2,[r1]; SUBS r3,r2,r3; CMP r3,r0; BCC",
       {0x9B01, 0x680A, 0x1AD3, 0x4283, 0xD3F9}, r(13, 1, 0)},
      {"a counter in a register: ADDS r0,#1; CMP r0,r1; BNE", {0x3001, 0x4288, 0xD1FC}, r(0, 1)},
      {"written, then read: MOVS r2,#0; ADDS r2,r2,r3", {0x2200, 0x18D2}, r(3)},
      {"stored as data: STR r4,[r5]", {0x602C}, r(4, 5)},
      {"IT EQ; MOVEQ r0,#1: the write only may happen", {0xBF08, 0x2001}, sim::cpu::ReadFirst::kAll},
  };
  for (const Case& c : cases) {
    sim::cpu::ReadFirst read_first;
    for (const uint16_t hw : c.code) read_first.add(thumb::decode(hw, 0));
    EXPECT_EQ(read_first.registers, c.reads_first) << c.what;
  }
}

}  // namespace
}  // namespace sim
