// A memory-mapped model. The bus hands it offsets within its block and the access size (1, 2
// or 4 bytes), as the CPU issued them, so that reads can have side effects.
//
// The contract every model keeps (tests/core/model_contract_test.cpp holds the chip's models to
// it), on which the CPU's exact fast-forward rests:
//   1. State changes only in the model's own clock events (Clock::schedule_*) and in read() and
//      write(). Nothing else moves it: not the passing of time as such, not wall time, not
//      another model except through an event or an access. A value that follows time, such as a
//      counter, is worked out from the clock when it is read, from state that only events and
//      accesses change. So between two events, a loop that reads the same registers and sees
//      the same values would see them on every further pass, and may be jumped over.
//   2. A read that changes state shows it in the value it returns (COUNTFLAG read as 1 and
//      cleared; ADDR cleared by reading SR1 then SR2); afterwards the same read returns the same
//      value until a write or an event. A pass of a loop that reads what the pass before read is
//      then the same pass.
//   3. Out of reset every register holds its reset value from the reference manual, and reset()
//      (NRST: the B2 button, ST-LINK after a flash) brings it back there at any moment, its own
//      pending events cancelled, while what lies outside the chip keeps its state.
//   4. An event reaches everything unless its model declares less (Clock::Narrow): the blocks
//      whose read values it may change, never an exception made pending, the run stopped or the
//      core clock changed. A declaration names the blocks of every register the event changes,
//      directly or through what it drives (an I2C edge changes the levels GPIOB's IDR shows, a
//      timer's compare match its own SR and its pins' ports), and what the devices it reaches
//      do in turn; it holds for as long as the state it rests on (its grounds) is not written.
//      Its lead bounds how soon anything it leads to may reach beyond it. A loop that reads
//      only other blocks is then jumped across such events, which run at their own times as
//      the clock passes them (tests/core/model_contract_test.cpp checks the chip's declarations
//      register by register).
#pragma once

#include <cstdint>
#include <string>

#include "clock.h"

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const std::string& name() const = 0;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
  virtual void reset() = 0;

  // This block's bit in an event's reach (clause 4 above), given by the bus that maps it; a
  // model on no bus counts as every block.
  Reach reach() const { return reach_; }
  void set_reach(Reach reach) { reach_ = reach; }
  // The grounds a register write at `offset` touches (clause 4): the declarations resting on
  // them reach everything from the write on. This block, unless the model knows that writes
  // there leave what its declarations rest on as it was (and widens them itself where one of
  // them does not, Clock::widen).
  virtual Reach grounds_written(uint32_t offset) const {
    (void)offset;
    return reach_;
  }

 private:
  Reach reach_ = kReachEverything & ~kReachCore;
};

// Base for blocks of 32-bit registers: turns byte and halfword accesses into accesses of the
// word that holds them, with a mask of the bytes written. A halfword register at a 32-bit
// stride simply ignores the upper half.
class WordPeripheral : public Peripheral {
 public:
  explicit WordPeripheral(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

  uint32_t read(uint32_t offset, unsigned size) final {
    const uint32_t word = read_word(offset & ~3u);
    const unsigned shift = (offset & 3u) * 8u;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
    return (word >> shift) & mask;
  }
  void write(uint32_t offset, unsigned size, uint32_t value) final {
    const unsigned shift = (offset & 3u) * 8u;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (((1u << (size * 8u)) - 1u) << shift);
    write_word(offset & ~3u, (value << shift) & mask, mask);
  }

 protected:
  // `offset` is word-aligned. `mask` has the bits of the bytes that the access wrote; the
  // usual merge is (old & ~mask) | value.
  virtual uint32_t read_word(uint32_t offset) = 0;
  virtual void write_word(uint32_t offset, uint32_t value, uint32_t mask) = 0;

 private:
  std::string name_;
};

}  // namespace sim
