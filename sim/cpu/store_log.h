// Stores into RAM that can be taken back: each keeps the bytes it overwrote, so that code run on
// trial (a loop's pass, an exception's handler) leaves no trace when its outcome is not kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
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

  // False, with nothing written, where `address` is not writable RAM. `size` is 1, 2 or 4 (a
  // byte, a halfword, a word: the only stores there are).
  // (Every store of a trial comes here: the entries' room grows out of line, and stays, so that
  // a store is the window test, two fixed-size copies and one entry written, with no call.)
  bool store(const MemoryWindows& memory, uint32_t address, unsigned size, uint32_t value) {
    uint8_t* p = memory.data_at(address, size, true);
    if (p == nullptr) return false;
    if (used_ == entries_.size()) [[unlikely]] return grow_and_store(p, size, value);
    record(p, size, value);
    return true;
  }
  // `count` words from `address` up, as store() takes them one by one (up to the first outside
  // writable RAM): one window test for the run where it lies inside.
  bool store_words(const MemoryWindows& memory, uint32_t address, const uint32_t* words, unsigned count) {
    uint8_t* p = memory.data_at(address, 4 * count, true);
    if (p == nullptr) {
      for (unsigned i = 0; i < count; ++i)
        if (!store(memory, address + 4 * i, 4, words[i])) return false;
      return true;
    }
    if (entries_.size() - used_ < count) [[unlikely]] grow(used_ + count);
    for (unsigned i = 0; i < count; ++i, p += 4) record(p, 4, words[i]);
    return true;
  }
  // Every store since the last clear() taken back, latest first.
  void undo() {
    for (size_t i = used_; i-- > 0;) copy(entries_[i].where, &entries_[i].old, entries_[i].size);
    used_ = 0;
  }
  // The stores kept as they are.
  void clear() { used_ = 0; }
  std::span<const Entry> entries() const { return {entries_.data(), used_}; }

 private:
  static void copy(void* to, const void* from, unsigned size) {
    switch (size) {
      case 4: std::memcpy(to, from, 4); break;
      case 2: std::memcpy(to, from, 2); break;
      default: std::memcpy(to, from, 1); break;
    }
  }
  void record(uint8_t* p, unsigned size, uint32_t value) {
    Entry& e = entries_[used_++];
    e.where = p;
    e.size = size;
    e.old = 0;
    copy(&e.old, p, size);
    copy(p, &value, size);
  }
  [[gnu::noinline]] bool grow_and_store(uint8_t* p, unsigned size, uint32_t value) {
    grow(used_ + 1);
    record(p, size, value);
    return true;
  }
  // Room for `entries` at least, twice that so that it grows seldom.
  void grow(size_t entries) { entries_.resize(std::max<size_t>(64, 2 * entries)); }

  std::vector<Entry> entries_;  // entries_[0, used_) are the stores since the last clear()
  size_t used_ = 0;
};

}  // namespace sim::cpu
