// The recordings of one function as a replay looks them up: the one replayed is always the first,
// in the list's order, whose inputs the call has, however the recordings came, moved up or
// pushed each other out of the last place.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "cpu/fast_forward/call_memo.h"

namespace sim {
namespace {

constexpr uint32_t kEntry = 0x08002000u;

// A recording entered with `r0`..`r3` and SP, of which the registers in `keys` decide.
RecordedCall recording(uint16_t keys, std::array<uint32_t, 4> args, uint32_t sp) {
  RecordedCall call;
  call.entry_pc = kEntry;
  call.key_registers = keys;
  for (int n = 0; n < 4; ++n) call.entry.r[n] = args[static_cast<size_t>(n)];
  call.entry.r[13] = sp;
  return call;
}

auto no_ram = [](uint32_t, unsigned) -> std::optional<uint32_t> { return std::nullopt; };

// The definition: the first recording whose inputs the call has.
size_t first_by_definition(const CallMemo::Function& f, const thumb::Core& core) {
  for (size_t i = 0; i < f.calls.size(); ++i)
    if (f.calls[i]->matches(core, no_ram)) return i;
  return f.calls.size();
}

// Recordings whose keys have r0 in common, then none; on a function of its own, r2 and SP in
// common, then SP alone as the last place is taken over and over. The calls take few values,
// those the recordings hold, so that most find one and many find a later one than the first
// with the same value in a register that decides some of the recordings only.
TEST(CallMemoLookup, TheFirstRecordingWithTheCallsInputsIsFoundWhateverTheKeysHaveInCommon) {
  struct Phase {
    const char* what;
    std::vector<uint16_t> keys;  // the key registers of the recordings added, in turn
    size_t adds;
    bool fresh;  // on a function of its own
  };
  constexpr uint16_t kR0 = 1u << 0, kR1 = 1u << 1, kR2 = 1u << 2, kSp = 1u << 13;
  const Phase phases[] = {
      {"r0 a key of all", {kR0 | kSp, kR0 | kR1, kR0}, 30, true},
      {"a recording without r0: nothing in common", {kR1 | kSp, kR0 | kR2}, 30, false},
      {"r2 and SP, then SP alone, the last place taken over and over", {kSp | kR2, kSp | kR2 | kR1, kSp | kR1, kSp},
       2 * CallMemo::kPerFunction, true},
  };
  std::mt19937 rng(7);
  auto small = [&] { return static_cast<uint32_t>(rng() % 3); };  // few values: keys collide
  CallMemo memo;
  uint32_t entry = kEntry;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.what);
    if (phase.fresh) entry += 0x100;
    CallMemo::Function& f = memo.at(entry);
    for (size_t i = 0; i < phase.adds; ++i) {
      f.add(recording(phase.keys[i % phase.keys.size()], {small(), small(), small(), small()}, 0x20001000u + 8 * small()));
      for (int trial = 0; trial < 20; ++trial) {
        thumb::Core core{};
        for (int n = 0; n < 4; ++n) core.r[n] = small();
        core.r[13] = 0x20001000u + 8 * small();
        const size_t expected = first_by_definition(f, core);
        ASSERT_EQ(f.first_match(core, no_ram), expected) << "after " << i + 1 << " recordings, trial " << trial;
        if (expected > 0 && expected < f.calls.size()) {
          f.move_up(expected);  // as a replay does
          ASSERT_EQ(f.first_match(core, no_ram), first_by_definition(f, core));
        }
      }
    }
    EXPECT_LE(f.calls.size(), CallMemo::kPerFunction);
  }
  EXPECT_EQ(memo.at(entry).calls.size(), CallMemo::kPerFunction);
}

// Once all places are taken, each new recording takes the last: found by its own inputs there,
// and the one it replaced no longer.
TEST(CallMemoLookup, ARecordingInTheLastPlaceIsFoundByItsOwnInputs) {
  CallMemo memo;
  CallMemo::Function& f = memo.at(kEntry);
  auto call_with = [](uint32_t r0) {
    thumb::Core core{};
    core.r[0] = r0;
    return core;
  };
  for (uint32_t v = 0; v < CallMemo::kPerFunction; ++v) f.add(recording(1u << 0, {v, 0, 0, 0}, 0));
  const size_t last = CallMemo::kPerFunction - 1;
  for (uint32_t v = 1000; v < 1004; ++v) {
    SCOPED_TRACE(v);
    f.add(recording(1u << 0, {v, 0, 0, 0}, 0));
    EXPECT_EQ(f.first_match(call_with(v), no_ram), last);
    EXPECT_EQ(f.first_match(call_with(v - 1), no_ram), f.calls.size()) << "the recording replaced";
    EXPECT_EQ(f.first_match(call_with(3), no_ram), 3u);
  }
}

// Whether a call is recorded: a function is tried again after a recording that failed, up to
// the limit, but not after a call that ran longer than a recording holds (a display text writer:
// each try runs its character writers unreplayed and its waits unwatched, and ends the same way).
// Another function's record stays its own.
TEST(CallMemoRecording, ACallThatRanTooLongIsNotRecordedAgain) {
  constexpr uint32_t kOther = kEntry + 0x40;
  struct Case {
    const char* name;
    uint32_t failures;
    bool ran_too_long;
    bool recorded_again;
  };
  const Case cases[] = {
      {"never recorded", 0, false, true},
      {"one failure", 1, false, true},
      {"failures one short of the limit", CallMemo::kMaxFailures - 1, false, true},
      {"failures at the limit", CallMemo::kMaxFailures, false, false},
      {"ran too long once", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallMemo memo;
    if (c.failures != 0) memo.at(kEntry).failures = c.failures;
    if (c.ran_too_long) memo.ran_too_long(kEntry);
    EXPECT_EQ(memo.may_record(kEntry), c.recorded_again);
    EXPECT_TRUE(memo.may_record(kOther));
  }
}

// The state a replay to the end leaves the core in, put the quick way, is the call's state at
// its exit put in register by register: registers holding their own entry value, another
// register's, a read's answer or a computed value, and each flag kept from the entry or not.
TEST(CallExit, PutsInTheStateAsTheCallStateDoes) {
  std::mt19937 rng(1225);
  const uint32_t reads[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    CallState state;
    for (int n = 0; n < 16; ++n) state.core.r[n] = rng();
    state.core.n = rng() & 1u, state.core.z = rng() & 1u, state.core.c = rng() & 1u, state.core.v = rng() & 1u;
    state.core.itstate = static_cast<uint8_t>(rng());
    state.flags_from_entry = static_cast<uint8_t>(rng() & 0xFu);
    for (int n = 0; n < 15; ++n) {
      switch (rng() % 4) {
        case 0: state.from[n] = static_cast<Origin>(n); break;          // its own entry value
        case 1: state.from[n] = static_cast<Origin>(rng() % 15); break;  // some entry register's
        case 2: state.from[n] = static_cast<Origin>(kFromRead + rng() % 4); break;
        default: state.from[n] = kComputed; break;
      }
    }
    thumb::Core entry;
    for (int n = 0; n < 16; ++n) entry.r[n] = rng();
    entry.n = rng() & 1u, entry.z = rng() & 1u, entry.c = rng() & 1u, entry.v = rng() & 1u;
    CallExit quick;
    quick.prepare(state);
    thumb::Core want, got;
    for (int n = 0; n < 16; ++n) got.r[n] = want.r[n] = rng();  // whatever the core held before
    state.put_in_call(want, entry, reads);
    quick.put_in_call(got, entry, reads);
    for (int n = 0; n < 16; ++n) EXPECT_EQ(got.r[n], want.r[n]) << "r" << n;
    EXPECT_EQ(thumb::apsr_flags(got), thumb::apsr_flags(want));
    EXPECT_EQ(got.itstate, want.itstate);
  }
}

}  // namespace
}  // namespace sim
