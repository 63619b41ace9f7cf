// The Discovery audio handlers against stand-ins of DMA1 and SPI3: a long buffer goes out in
// chunks the DMA counter can hold, the end is served once, and every SPI3 sample request is
// answered with the application's sample.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "stm32f4_discovery_audio.h"
#include "stm32f4xx.h"
#include "tests/support/attached_board.h"

namespace {

// DMA1 with flags a test raises, clear registers that clear them, and a record of every stream
// start (address and count at the moment EN is set).
class DmaStandIn : public sim::WordPeripheral {
 public:
  struct Start {
    uint32_t stream, address, count;
  };
  DmaStandIn() : WordPeripheral("DMA1") {}
  void reset() override {
    lisr_ = hisr_ = 0;
    regs_.clear();
  }
  void raise(uint32_t lisr, uint32_t hisr) {
    lisr_ |= lisr;
    hisr_ |= hisr;
  }
  uint32_t lisr() const { return lisr_; }
  uint32_t hisr() const { return hisr_; }
  const std::vector<Start>& starts() const { return starts_; }

 protected:
  uint32_t read_word(uint32_t offset) override {
    if (offset == 0x00) return lisr_;
    if (offset == 0x04) return hisr_;
    return regs_[offset];
  }
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override {
    if (offset == 0x08) { lisr_ &= ~(value & mask); return; }
    if (offset == 0x0C) { hisr_ &= ~(value & mask); return; }
    uint32_t& reg = regs_[offset];
    const uint32_t before = reg;
    reg = (reg & ~mask) | (value & mask);
    const uint32_t stream = (offset - 0x10) / 0x18, field = (offset - 0x10) % 0x18;
    if (offset >= 0x10 && field == 0 && (reg & DMA_SxCR_EN) && !(before & DMA_SxCR_EN)) {
      const uint32_t base = 0x10 + stream * 0x18;
      starts_.push_back({stream, regs_[base + 0x0C], regs_[base + 0x04]});
    }
  }

 private:
  uint32_t lisr_ = 0, hisr_ = 0;
  std::map<uint32_t, uint32_t> regs_;
  std::vector<Start> starts_;
};

// SPI3 whose transmit buffer is always empty; keeps what is written to DR.
class SpiStandIn : public sim::WordPeripheral {
 public:
  SpiStandIn() : WordPeripheral("SPI3") {}
  void reset() override {}
  std::vector<uint32_t> sent;

 protected:
  uint32_t read_word(uint32_t offset) override { return offset == 0x08 ? SPI_SR_TXE : 0u; }
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override {
    if (offset == 0x0C) sent.push_back(value & mask);
  }
};

class DiscoveryAudio : public ::testing::Test, protected test_support::AttachedBoard {
 protected:
  DiscoveryAudio() {
    board.bus().map(DMA1_BASE, 0x400, dma);
    board.bus().map(SPI3_BASE, 0x400, spi);
  }
  DmaStandIn dma;
  SpiStandIn spi;
};

TEST_F(DiscoveryAudio, ALongBufferGoesOutInChunksAndEndsOnce) {
  constexpr uint32_t kBuffer = 0x20001000u, kSamples = 2 * 0xFFFFu + 2;
  Audio_MAL_Play(kBuffer, kSamples);
  for (int i = 0; i < 4; ++i) {
    dma.raise(0, DMA_HISR_TCIF7);
    DMA1_Stream7_IRQHandler();
    EXPECT_EQ(dma.hisr() & DMA_HISR_TCIF7, 0u) << "the flag must be cleared, or the interrupt repeats";
  }
  ASSERT_EQ(dma.starts().size(), 3u);
  EXPECT_EQ(dma.starts()[0].address, kBuffer);
  EXPECT_EQ(dma.starts()[0].count, 0xFFFFu);
  EXPECT_EQ(dma.starts()[1].address, kBuffer + 2 * 0xFFFFu);
  EXPECT_EQ(dma.starts()[1].count, 0xFFFFu);
  EXPECT_EQ(dma.starts()[2].address, kBuffer + 4 * 0xFFFFu);
  EXPECT_EQ(dma.starts()[2].count, 2u);
  for (const auto& s : dma.starts()) EXPECT_EQ(s.stream, 7u);
}

TEST_F(DiscoveryAudio, NeverStartedTheHandlersOnlyClearTheirFlags) {
  dma.raise(DMA_LISR_TCIF0, DMA_HISR_TCIF7);
  DMA1_Stream0_IRQHandler();
  DMA1_Stream7_IRQHandler();
  EXPECT_EQ(dma.lisr(), 0u);
  EXPECT_EQ(dma.hisr(), 0u);
  EXPECT_TRUE(dma.starts().empty());
}

TEST_F(DiscoveryAudio, EverySampleRequestSendsTheApplicationsSample) {
  for (int i = 0; i < 3; ++i) SPI3_IRQHandler();
  EXPECT_EQ(spi.sent, (std::vector<uint32_t>{0xFFFFu, 0xFFFFu, 0xFFFFu}));
}

}  // namespace
