// The log of stores made on trial: taken back, every byte is as before, however many stores
// (past the room it starts with) and however they overlap; kept, they stay, and the log lists
// each with the bytes it overwrote.
#include "cpu/store_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace sim::cpu {
namespace {

struct Ram {
  std::vector<uint8_t> sram = std::vector<uint8_t>(kSramSize), ccm = std::vector<uint8_t>(kCcmSize);
  MemoryWindows windows() {
    MemoryWindows m;
    m.sram = sram.data();
    m.ccm = ccm.data();
    return m;
  }
};

TEST(StoreLog, UndoPutsBackEveryByteOfOverlappingStoresOfEachSize) {
  Ram ram;
  std::mt19937 random(99);
  for (auto& b : ram.sram) b = static_cast<uint8_t>(random());
  for (auto& b : ram.ccm) b = static_cast<uint8_t>(random());
  const Ram before = ram;
  const MemoryWindows m = ram.windows();
  StoreLog log;
  for (const size_t count : {size_t{3}, size_t{1000}}) {  // within the first room, and past it
    SCOPED_TRACE(count);
    for (size_t i = 0; i < count; ++i) {
      const unsigned size = 1u << (random() % 3);
      const uint32_t base = random() % 2 ? kSramBase : kCcmBase;
      const uint32_t address = base + 64 + (random() % 16) * size;  // few addresses: stores overlap
      ASSERT_TRUE(log.store(m, address, size, static_cast<uint32_t>(random())));
    }
    EXPECT_EQ(log.entries().size(), count);
    EXPECT_NE(ram.sram, before.sram);
    log.undo();
    EXPECT_EQ(ram.sram, before.sram);
    EXPECT_EQ(ram.ccm, before.ccm);
    EXPECT_TRUE(log.entries().empty());
  }
}

TEST(StoreLog, KeptStoresStayAndEachEntryHoldsWhatItOverwrote) {
  Ram ram;
  const MemoryWindows m = ram.windows();
  StoreLog log;
  ASSERT_TRUE(log.store(m, kSramBase + 8, 4, 0x11223344u));
  ASSERT_TRUE(log.store(m, kSramBase + 9, 2, 0xAABBu));
  ASSERT_TRUE(log.store(m, kCcmBase + kCcmSize - 1, 1, 0x5Au));
  ASSERT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(log.entries()[0].old, 0u);
  EXPECT_EQ(log.entries()[1].old, 0x2233u);  // the middle of the word before, lowest byte first
  EXPECT_EQ(log.entries()[1].where, ram.sram.data() + 9);
  EXPECT_EQ(log.entries()[2].size, 1u);
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  log.undo();  // nothing left to take back
  EXPECT_EQ(ram.sram[8], 0x44);
  EXPECT_EQ(ram.sram[9], 0xBB);
  EXPECT_EQ(ram.sram[10], 0xAA);
  EXPECT_EQ(ram.ccm.back(), 0x5A);
}

// A run of words logged at once leaves the RAM and the log as its words one by one do: inside
// RAM, and running off its end (the words before the end stored, then refused).
TEST(StoreLog, ARunOfWordsIsLoggedAsItsWordsOneByOne) {
  struct Run {
    uint32_t address;
    unsigned count;
    bool stored;
  };
  const Run runs[] = {
      {kSramBase + 0x100, 5, true},
      {kCcmBase + kCcmSize - 16, 4, true},         // up to the very end
      {kSramBase + kSramSize - 8, 5, false},       // two words in, then past the end
      {kCcmBase - 8, 3, false},                    // from below the start
      {kSramBase + 0x200, 16, true},
  };
  const uint32_t words[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Run& r : runs) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.address << " x" << r.count);
    Ram at_once, one_by_one;
    std::fill(at_once.sram.begin(), at_once.sram.end(), 0xA5);
    std::fill(at_once.ccm.begin(), at_once.ccm.end(), 0x5A);
    one_by_one = at_once;
    const Ram before = at_once;
    StoreLog log, reference;
    for (uint32_t i = 0; i < 60; ++i) {  // entries before the run: it grows the log's room
      ASSERT_TRUE(log.store(at_once.windows(), kSramBase + 2 * i, 2, i));
      ASSERT_TRUE(reference.store(one_by_one.windows(), kSramBase + 2 * i, 2, i));
    }
    EXPECT_EQ(log.store_words(at_once.windows(), r.address, words, r.count), r.stored);
    bool stored = true;
    for (unsigned i = 0; i < r.count && stored; ++i) stored = reference.store(one_by_one.windows(), r.address + 4 * i, 4, words[i]);
    EXPECT_EQ(at_once.sram, one_by_one.sram);
    EXPECT_EQ(at_once.ccm, one_by_one.ccm);
    ASSERT_EQ(log.entries().size(), reference.entries().size());
    // Each entry at the same address, with the same bytes overwritten.
    auto address = [](Ram& ram, const StoreLog::Entry& e) {
      uint32_t a = 0;
      EXPECT_TRUE(ram.windows().ram_address(e.where, &a));
      return a;
    };
    for (size_t i = 0; i < log.entries().size(); ++i) {
      EXPECT_EQ(address(at_once, log.entries()[i]), address(one_by_one, reference.entries()[i]));
      EXPECT_EQ(log.entries()[i].old, reference.entries()[i].old);
      EXPECT_EQ(log.entries()[i].size, reference.entries()[i].size);
    }
    log.undo();
    EXPECT_EQ(at_once.sram, before.sram);
    EXPECT_EQ(at_once.ccm, before.ccm);
  }
}

// Outside writable RAM (flash, a peripheral, a word running off the end) nothing is written or logged.
TEST(StoreLog, RefusesWhatIsNotWritableRam) {
  Ram ram;
  const MemoryWindows m = ram.windows();
  StoreLog log;
  for (const uint32_t address : {0x08000000u, 0x40020014u, kSramBase + kSramSize - 2, kCcmBase - 4})
    EXPECT_FALSE(log.store(m, address, 4, 0xFFFFFFFFu)) << std::hex << address;
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(ram.sram, std::vector<uint8_t>(kSramSize));
}

}  // namespace
}  // namespace sim::cpu
