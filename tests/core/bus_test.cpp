#include "core/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bus_log.h"

namespace sim {
namespace {

// A block whose every register reads its own fixed value.
class FixedRegisters : public WordPeripheral {
 public:
  FixedRegisters() : WordPeripheral("FIXED") {}
  void reset() override {}
  static uint32_t value_at(uint32_t offset) { return 0x100u + offset; }

 protected:
  uint32_t read_word(uint32_t offset) override { return value_at(offset); }
  void write_word(uint32_t, uint32_t, uint32_t) override {}
};

constexpr uint32_t kBase = 0x40020C00;

// One step of a script: reads of the register at `offset`, the first at `cycle`, `passes` of
// them `period` apart; `made` through the model, else handed to the log as repeated. A new core
// clock from `cycle` on where `hz` is set.
struct Step {
  uint64_t cycle;
  uint32_t offset = 0x10;
  bool made = false;
  uint64_t passes = 1, period = 0;
  uint32_t hz = 0;
};

struct Board {
  Clock clock;
  Diagnostics diagnostics;
  Bus bus{clock, diagnostics};
  FixedRegisters block;
  Board() { bus.map(kBase, 0x400, block); }
  void to_cycle(uint64_t cycle) { clock.advance_cycles(cycle - clock.cycles()); }
};

// What the bus shows after the script: every read made one by one (the reference), or the
// repeated ones handed in as a replay hands them.
std::vector<BusAccess> run(const std::vector<Step>& script, bool one_by_one, uint64_t* count) {
  Board b;
  for (const Step& s : script) {
    if (s.hz != 0) {
      b.to_cycle(s.cycle);
      b.clock.set_core_hz(s.hz);
    }
    if (s.made || one_by_one) {
      for (uint64_t i = 0; i < s.passes; ++i) {
        b.to_cycle(s.cycle + i * s.period);
        b.bus.read(kBase + s.offset, 4);
      }
    } else {
      const Bus::Repeated read{0, kBase + s.offset, FixedRegisters::value_at(s.offset), 4, false};
      b.bus.log_repeated_access(read, s.cycle, s.period, s.passes);
    }
  }
  *count = b.bus.access_count();
  return b.bus.recent();
}

std::vector<Step> even_reads(uint64_t from, uint64_t step, int n) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.push_back({.cycle = from + step * static_cast<uint64_t>(i)});
  return out;
}

// A replay hands the reads it passes over to the bus's log, one at a time or a run at once; the
// log lengthens its latest run where they go on from it. What it shows must be what the reads
// made one by one show: the latest accesses, each at its own time, and the count of all.
TEST(Bus, RepeatedReadsShowAsTheReadsMadeOneByOne) {
  struct Case {
    const char* name;
    std::vector<Step> script;
  };
  std::vector<Case> cases;
  {
    auto s = even_reads(17, 7, 45);  // more than the log holds, one at a time
    s.insert(s.begin(), Step{.cycle = 10, .made = true});
    cases.push_back({"a wait's reads at even intervals, one at a time", s});
  }
  cases.push_back({"uneven intervals",
                   {{.cycle = 10, .made = true}, {.cycle = 17}, {.cycle = 24}, {.cycle = 32}, {.cycle = 39}, {.cycle = 46},
                    {.cycle = 60}, {.cycle = 61}, {.cycle = 62}}});
  cases.push_back({"a run at once, then single reads that go on from it, then one off the beat",
                   {{.cycle = 5, .made = true}, {.cycle = 12, .passes = 20, .period = 3}, {.cycle = 72}, {.cycle = 75},
                    {.cycle = 79}, {.cycle = 82, .passes = 3, .period = 3}, {.cycle = 91, .passes = 3, .period = 4}}});
  cases.push_back({"a single read, then a run at another spacing",
                   {{.cycle = 5, .made = true}, {.cycle = 8}, {.cycle = 11, .passes = 30, .period = 5}}});
  cases.push_back({"a read made between two runs of the same register",
                   {{.cycle = 5, .made = true}, {.cycle = 10}, {.cycle = 15}, {.cycle = 20, .made = true}, {.cycle = 25},
                    {.cycle = 30}, {.cycle = 35}}});
  cases.push_back({"another register in between",
                   {{.cycle = 5, .made = true}, {.cycle = 10}, {.cycle = 15}, {.cycle = 20, .offset = 0x14},
                    {.cycle = 25}, {.cycle = 30}}});
  cases.push_back({"the core clock changed between two reads",
                   {{.cycle = 5, .made = true}, {.cycle = 1000}, {.cycle = 2000}, {.cycle = 3000, .hz = 168'000'000},
                    {.cycle = 4000}, {.cycle = 5000}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t got_count = 0, want_count = 0;
    const std::vector<BusAccess> got = run(c.script, false, &got_count), want = run(c.script, true, &want_count);
    EXPECT_EQ(got_count, want_count);
    EXPECT_TRUE(test_support::same_accesses(got, want));
  }
}

// A bus observer (the trace's bus events) hears each repeated read once, in order, whether it
// started a run or lengthened one.
TEST(Bus, ObserverHearsEachRepeatedReadOnce) {
  Board b;
  std::vector<Picos> heard;
  b.bus.set_observer([&](const BusAccess& a) { heard.push_back(a.when); });
  const Bus::Repeated read{0, kBase + 0x10, FixedRegisters::value_at(0x10), 4, false};
  b.bus.log_repeated_access(read, 10, 0, 1);
  b.bus.log_repeated_access(read, 20, 0, 1);
  b.bus.log_repeated_access(read, 30, 10, 3);
  std::vector<Picos> want;
  for (uint64_t cycle : {10, 20, 30, 40, 50}) want.push_back(b.clock.rate().time_of(cycle));
  EXPECT_EQ(heard, want);
}

// A block that keeps what is written, so that a write's arrival shows.
class Latch : public WordPeripheral {
 public:
  Latch() : WordPeripheral("LATCH") {}
  void reset() override {}
  uint32_t word = 0;

 protected:
  uint32_t read_word(uint32_t) override { return word; }
  void write_word(uint32_t, uint32_t value, uint32_t mask) override { word = (word & ~mask) | value; }
};

// An access through a target found once reaches the model and the log as one by address does,
// also where no model answered when the target was found and one is mapped there later.
TEST(Bus, AccessesThroughATargetAreAccessesByAddress) {
  for (const bool mapped_first : {true, false}) {
    SCOPED_TRACE(mapped_first ? "mapped before the target was found" : "mapped after");
    Clock clock;
    Diagnostics diagnostics;
    Bus bus(clock, diagnostics);
    Latch latch;
    constexpr uint32_t kAt = 0x40021000 + 0x14;
    if (mapped_first) bus.map(0x40021000, 0x400, latch);
    const Bus::Target target = bus.target(kAt);
    if (!mapped_first) bus.map(0x40021000, 0x400, latch);
    clock.advance_cycles(100);
    bus.write(target, kAt, 2, 0xBEEF);
    EXPECT_EQ(latch.word, 0xBEEFu);
    EXPECT_EQ(bus.read(target, kAt, 1), 0xEFu);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.describe();
    const std::vector<BusAccess> log = bus.recent();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write && log[0].mapped && log[0].address == kAt && log[0].value == 0xBEEFu && log[0].size == 2);
    EXPECT_TRUE(!log[1].write && log[1].mapped && log[1].address == kAt && log[1].value == 0xEFu && log[1].size == 1);
    EXPECT_EQ(log[1].when, clock.now());
    EXPECT_EQ(bus.access_count(), 2u);
    EXPECT_EQ(bus.accesses_made(), 2u);
  }
}

}  // namespace
}  // namespace sim
