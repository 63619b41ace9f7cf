// The address map: which model answers which address, and a log of the latest accesses for
// fault reports and traces. Shared by host tests (through the register proxies) and by the CPU
// emulator (through its MMIO callbacks).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "diagnostics.h"
#include "peripheral.h"

namespace sim {

struct BusAccess {
  Picos when;
  uint32_t address;
  uint32_t value;
  uint8_t size;
  bool write;
  bool mapped;
};

class Bus {
 public:
  Bus(Clock& clock, Diagnostics& diagnostics) : clock_(clock), diagnostics_(diagnostics) {}

  // Maps [base, base + size) to `model`; ranges must not overlap.
  void map(uint32_t base, uint32_t size, Peripheral& model);
  // The model mapped at `address`, or null. Polling loops hit the same block access after
  // access, so the range that answered last is tried first, inline.
  Peripheral* find(uint32_t address, uint32_t* offset = nullptr) const {
    if (last_hit_ < ranges_.size()) {
      const Range& hit = ranges_[last_hit_];
      if (address - hit.base < hit.size) {
        if (offset != nullptr) *offset = address - hit.base;
        return hit.model;
      }
    }
    return search(address, offset);
  }

  // The reach bit of the block at `address` (Peripheral::reach), 0 where no model answers.
  Reach reach_of(uint32_t address) const {
    const Peripheral* model = find(address);
    return model != nullptr ? model->reach() : 0;
  }

  // An access to an address no model answers reads 0, is ignored as a write, and is reported
  // to the diagnostics: a test must never pass on a register nobody modelled.
  uint32_t read(uint32_t address, unsigned size);
  void write(uint32_t address, unsigned size, uint32_t value);

  // The model at an address and the offset there, found once for accesses made again and again
  // (a replayed call's). Ranges are never unmapped nor overlap, so a model found stays the one
  // that answers; where none was, the address is looked up afresh at each access.
  struct Target {
    Peripheral* model = nullptr;
    uint32_t offset = 0;
  };
  Target target(uint32_t address) const {
    Target t;
    t.model = find(address, &t.offset);
    return t;
  }
  // The same as read() and write() at `address`, through the model `target` names (found for
  // that very address).
  uint32_t read(const Target& target, uint32_t address, unsigned size) {
    if (target.model == nullptr) [[unlikely]]
      return read(address, size);
    clock_.advance_cycles(access_cycles_);
    const uint32_t value = target.model->read(target.offset, size);
    log(address, value, size, false, true);
    return value;
  }
  void write(const Target& target, uint32_t address, unsigned size, uint32_t value) {
    if (target.model == nullptr) [[unlikely]]
      return write(address, size, value);
    clock_.advance_cycles(access_cycles_);
    clock_.written(target.model->grounds_written(target.offset));
    target.model->write(target.offset, size, value);
    log(address, value, size, true, true);
  }

  // Cycles that each access costs, charged to the clock before the access. Host tests set it
  // so that polling loops meet ready bits the way they would on silicon; the emulator leaves it
  // at 0 and counts instructions instead.
  void set_access_cycles(uint64_t cycles) { access_cycles_ = cycles; }

  // The latest accesses, oldest first.
  std::vector<BusAccess> recent() const;
  // Every access, those of skipped passes (below) included.
  uint64_t access_count() const { return count_; }
  // The accesses made one by one, each through the model (those of skipped passes left out).
  uint64_t accesses_made() const { return logged_; }

  // Accesses the CPU's fast-forward did not make one by one, because the models would have
  // answered them as they answered the pass before: `passes` repetitions of `pass`, the first
  // starting at core cycle `first`, each `period` cycles after the one before, an access
  // `cycle` cycles into its pass. The log shows them as the engine would have made them; they
  // are written out only when the log is read (a run skips millions, a fault shows 32).
  struct Repeated {
    uint64_t cycle;
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool write;
  };
  void log_repeated(const Repeated* pass, size_t count, uint64_t first, uint64_t period, uint64_t passes);
  // One access repeated `passes` times (a replayed call's passed-over reads of one register): the
  // same as log_repeated of a pass of one access at cycle 0. Where it goes on from the latest
  // repeated access (the same access, nothing made in between, the same rate and spacing), it
  // lengthens that run instead of taking a new one: a wait's reads at even intervals are one run
  // however they are handed in.
  void log_repeated_access(const Repeated& access, uint64_t first, uint64_t period, uint64_t passes);

  // Called after every access (for a trace of bus events); one observer at a time.
  void set_observer(std::function<void(const BusAccess&)> observer) { observer_ = std::move(observer); }

 private:
  struct Range {
    uint32_t base;
    uint32_t size;
    Peripheral* model;
  };
  Peripheral* search(uint32_t address, uint32_t* offset) const;
  // Kept out of line, so that the common path does not carry their strings' stack frame.
  [[gnu::cold, gnu::noinline]] void report_unmodelled_read(uint32_t address);
  [[gnu::cold, gnu::noinline]] void report_unmodelled_write(uint32_t address, uint32_t value);
  // The record is filled in place in the ring: one built on the stack and copied in would be
  // read back before its byte-sized stores retire, a store-forwarding stall on every access.
  void log(uint32_t address, uint32_t value, unsigned size, bool write, bool mapped) {
    const size_t slot = logged_ % kLogSize;
    BusAccess& access = log_[slot];
    order_[slot] = count_;
    ++logged_;
    ++count_;
    access.when = clock_.now();
    access.address = address;
    access.value = value;
    access.size = static_cast<uint8_t>(size);
    access.write = write;
    access.mapped = mapped;
    if (observer_) observer_(access);
  }

  Clock& clock_;
  Diagnostics& diagnostics_;
  std::vector<Range> ranges_;  // by base address
  unsigned models_ = 0;        // models given a reach bit (bits are shared past 63)
  mutable size_t last_hit_ = 0;  // index in ranges_ of the range that answered last
  uint64_t access_cycles_ = 0;
  static constexpr size_t kLogSize = 32;
  std::array<BusAccess, kLogSize> log_{};
  std::array<uint64_t, kLogSize> order_{};  // each logged access's place among all accesses
  uint64_t logged_ = 0;                     // accesses made one by one
  uint64_t count_ = 0;                      // all accesses, repeated ones included
  // Runs of repeated accesses, written out when read: the latest kLogSize (each holds one
  // access at least, so older ones cannot reach the log's last kLogSize accesses).
  struct Run {
    uint64_t order;  // the place of its first access among all accesses
    uint64_t total;  // accesses in it
    // A pass of one access is held here, with no buffer to fill: most runs are a replay's.
    Repeated one;
    bool one_mapped;
    bool single;  // the pass is `one`, not `pass`
    std::vector<Repeated> pass;
    std::vector<uint8_t> mapped;  // bytes, not bits: set one at a time on a hot path
    uint64_t first, period;
    Clock::Rate rate;
    size_t pass_size() const { return single ? 1 : pass.size(); }
    const Repeated& access(size_t i) const { return single ? one : pass[i]; }
    bool access_mapped(size_t i) const { return single ? one_mapped : mapped[i] != 0; }
  };
  std::array<Run, kLogSize> runs_{};
  uint64_t run_count_ = 0;
  // Whether `run` goes on with `access` from `first` every `period` cycles, `passes` times; if so
  // it is lengthened.
  [[gnu::always_inline]] bool lengthen(Run& run, const Repeated& access, uint64_t first, uint64_t period, uint64_t passes);
  void tell_observer(const Run& run, uint64_t from) const;
  BusAccess repeated_access(const Run& run, uint64_t index) const;
  std::function<void(const BusAccess&)> observer_;
};

}  // namespace sim
