// The fixture the host tests of the firmware share: a fresh chip with the firmware compiled for
// the host attached to it (every register access goes to the chip's models), and the same chip
// with the clock tree SystemInit sets up (168 MHz core from the PLL on the 8 MHz crystal).
#pragma once

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "core/time.h"
#include "system_stm32f4xx.h"

namespace test_support {

struct AttachedBoard {
  // `access_cycles`: what each register access costs the clock (HostAttachment).
  explicit AttachedBoard(uint64_t access_cycles = sim::HostAttachment::kDefaultAccessCycles)
      : attachment(board, access_cycles) {}

  sim::Stm32f407 board;
  sim::HostAttachment attachment;

  // Lets virtual time pass without the firmware doing anything (its events run).
  void run_for(sim::Picos t) { board.clock().advance_to(board.clock().now() + t); }
  // Port `letter` ('A' to 'K'), and pin n of port `port` (0 for A).
  sim::Gpio& port(char letter) { return board.gpio(letter - 'A'); }
  sim::Signal& pin(int port, int n) { return board.gpio(port).pin(n); }
};

// After SystemInit. What it reported stays: a test that fails on findings fails on those too,
// since every test's firmware starts the same way.
struct ClockedBoard : AttachedBoard {
  explicit ClockedBoard(uint64_t access_cycles = sim::HostAttachment::kDefaultAccessCycles)
      : AttachedBoard(access_cycles) {
    SystemInit();
  }
};

}  // namespace test_support
