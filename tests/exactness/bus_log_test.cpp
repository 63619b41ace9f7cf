// The bus's log with fast-forward is the log without it: the count of every access and the
// latest ones (what a fault report lists), wherever a run stops, on the image as built.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"

namespace {

using namespace sim;

struct Board {
  ArmBoard board;
  Emulator emulator{board.chip(), QUILMOR_IMAGE};
  explicit Board(bool fast_forward) { emulator.set_fast_forward(fast_forward); }
};

// The display driver's replayed calls pass over most of their reads (its waits, a nibble's
// bits read again) and log them among the accesses they make; runs stopped every few
// microseconds while it writes its first screen see the same log both ways.
TEST(Exactness, BusLogIsTheSameAtEveryStopWhileTheDisplayIsWritten) {
  Board fast(true), slow(false);
  // Up to the first bytes of the start-up screen, after the initialisation's long waits.
  while (slow.board.lcd().data_written() < 2) ASSERT_EQ(slow.emulator.run_for(us(50)).reason, StopReason::kTimeReached);
  ASSERT_EQ(fast.emulator.run_until(slow.board.chip().clock().now()).reason, StopReason::kTimeReached);
  for (int stop = 0; stop < 1500; ++stop) {
    const Picos until = slow.board.chip().clock().now() + ns(stop % 2 == 0 ? 7'300 : 2'900);
    ASSERT_EQ(fast.emulator.run_until(until).reason, StopReason::kTimeReached);
    ASSERT_EQ(slow.emulator.run_until(until).reason, StopReason::kTimeReached);
    const Bus& got = fast.board.chip().bus();
    const Bus& want = slow.board.chip().bus();
    ASSERT_EQ(got.access_count(), want.access_count()) << "stop " << stop;
    const std::vector<BusAccess> got_recent = got.recent(), want_recent = want.recent();
    ASSERT_EQ(got_recent.size(), want_recent.size());
    for (size_t i = 0; i < want_recent.size(); ++i) {
      ASSERT_EQ(got_recent[i].when, want_recent[i].when) << "stop " << stop << ", access " << i;
      ASSERT_EQ(got_recent[i].address, want_recent[i].address) << "stop " << stop << ", access " << i;
      ASSERT_EQ(got_recent[i].value, want_recent[i].value) << "stop " << stop << ", access " << i;
      ASSERT_EQ(got_recent[i].write, want_recent[i].write) << "stop " << stop << ", access " << i;
    }
  }
  EXPECT_GT(fast.emulator.replayed_instructions(), 0u);
  EXPECT_GT(fast.board.lcd().data_written(), slow.board.lcd().data_written() / 2);
}

}  // namespace
