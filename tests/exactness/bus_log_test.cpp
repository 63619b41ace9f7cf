// The bus's log with fast-forward is the log without it: the count of every access and the
// latest ones (what a fault report lists), wherever a run stops, on the image as built.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "tests/support/bus_log.h"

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
    ASSERT_TRUE(test_support::same_bus_log(fast.board.chip().bus(), slow.board.chip().bus())) << "stop " << stop;
  }
  EXPECT_GT(fast.emulator.replayed_instructions(), 0u);
  EXPECT_GT(fast.board.lcd().data_written(), slow.board.lcd().data_written() / 2);
}

}  // namespace
