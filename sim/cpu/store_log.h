// Stores into RAM that can be taken back: each keeps the bytes it overwrote, so that code run on
// trial (a loop's pass, an exception's handler) leaves no trace when its outcome is not kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "memory_windows.h"

namespace sim::cpu {

class StoreLog {
 public:
  struct Entry {
    uint8_t* where;
    uint32_t old;
    unsigned size;
  };

  // False, with nothing written, where `address` is not writable RAM.
  bool store(const MemoryWindows& memory, uint32_t address, unsigned size, uint32_t value) {
    uint8_t* p = memory.data_at(address, size, true);
    if (p == nullptr) return false;
    Entry e{p, 0, size};
    copy(&e.old, p, size);
    entries_.push_back(e);
    copy(p, &value, size);
    return true;
  }
  // Every store since the last clear() taken back, latest first.
  void undo() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) copy(it->where, &it->old, it->size);
    entries_.clear();
  }
  // The stores kept as they are.
  void clear() { entries_.clear(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // A store is a word, a halfword or a byte: copies of a fixed size the compiler inlines,
  // where a copy of a run-time size is a library call.
  static void copy(void* to, const void* from, unsigned size) {
    switch (size) {
      case 4: std::memcpy(to, from, 4); break;
      case 2: std::memcpy(to, from, 2); break;
      default: std::memcpy(to, from, size); break;
    }
  }

  std::vector<Entry> entries_;
};

}  // namespace sim::cpu
