// The log of stores made on trial: taken back, every byte is as before, however many stores
// (past the room it starts with) and however they overlap; kept, they stay, and the log lists
// each with the bytes it overwrote.
#include "cpu/store_log.h"

#include <gtest/gtest.h>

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
