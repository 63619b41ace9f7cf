// The built image as the chip will see it: the vector table at the start of flash and the
// memory layout of the link.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/elf_layout.h"

namespace {

constexpr uint32_t kFlashBase = 0x08000000u, kFlashEnd = 0x08100000u;
constexpr uint32_t kSramBase = 0x20000000u, kSramTop = 0x20020000u;
constexpr uint32_t kCcmBase = 0x10000000u;
constexpr unsigned kVectorWords = 98;

// Entry names in table order; empty for the reserved words.
const std::array<const char*, kVectorWords> kEntries = {
    "_estack", "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
    "UsageFault_Handler", "", "", "", "", "SVC_Handler", "DebugMon_Handler", "", "PendSV_Handler",
    "SysTick_Handler", "WWDG_IRQHandler", "PVD_IRQHandler", "TAMP_STAMP_IRQHandler", "RTC_WKUP_IRQHandler",
    "FLASH_IRQHandler", "RCC_IRQHandler", "EXTI0_IRQHandler", "EXTI1_IRQHandler", "EXTI2_IRQHandler",
    "EXTI3_IRQHandler", "EXTI4_IRQHandler", "DMA1_Stream0_IRQHandler", "DMA1_Stream1_IRQHandler",
    "DMA1_Stream2_IRQHandler", "DMA1_Stream3_IRQHandler", "DMA1_Stream4_IRQHandler", "DMA1_Stream5_IRQHandler",
    "DMA1_Stream6_IRQHandler", "ADC_IRQHandler", "CAN1_TX_IRQHandler", "CAN1_RX0_IRQHandler",
    "CAN1_RX1_IRQHandler", "CAN1_SCE_IRQHandler", "EXTI9_5_IRQHandler", "TIM1_BRK_TIM9_IRQHandler",
    "TIM1_UP_TIM10_IRQHandler", "TIM1_TRG_COM_TIM11_IRQHandler", "TIM1_CC_IRQHandler", "TIM2_IRQHandler",
    "TIM3_IRQHandler", "TIM4_IRQHandler", "I2C1_EV_IRQHandler", "I2C1_ER_IRQHandler", "I2C2_EV_IRQHandler",
    "I2C2_ER_IRQHandler", "SPI1_IRQHandler", "SPI2_IRQHandler", "USART1_IRQHandler", "USART2_IRQHandler",
    "USART3_IRQHandler", "EXTI15_10_IRQHandler", "RTC_Alarm_IRQHandler", "OTG_FS_WKUP_IRQHandler",
    "TIM8_BRK_TIM12_IRQHandler", "TIM8_UP_TIM13_IRQHandler", "TIM8_TRG_COM_TIM14_IRQHandler",
    "TIM8_CC_IRQHandler", "DMA1_Stream7_IRQHandler", "FSMC_IRQHandler", "SDIO_IRQHandler", "TIM5_IRQHandler",
    "SPI3_IRQHandler", "UART4_IRQHandler", "UART5_IRQHandler", "TIM6_DAC_IRQHandler", "TIM7_IRQHandler",
    "DMA2_Stream0_IRQHandler", "DMA2_Stream1_IRQHandler", "DMA2_Stream2_IRQHandler", "DMA2_Stream3_IRQHandler",
    "DMA2_Stream4_IRQHandler", "ETH_IRQHandler", "ETH_WKUP_IRQHandler", "CAN2_TX_IRQHandler",
    "CAN2_RX0_IRQHandler", "CAN2_RX1_IRQHandler", "CAN2_SCE_IRQHandler", "OTG_FS_IRQHandler",
    "DMA2_Stream5_IRQHandler", "DMA2_Stream6_IRQHandler", "DMA2_Stream7_IRQHandler", "USART6_IRQHandler",
    "I2C3_EV_IRQHandler", "I2C3_ER_IRQHandler", "OTG_HS_EP1_OUT_IRQHandler", "OTG_HS_EP1_IN_IRQHandler",
    "OTG_HS_WKUP_IRQHandler", "OTG_HS_IRQHandler", "DCMI_IRQHandler", "CRYP_IRQHandler", "HASH_RNG_IRQHandler",
    "FPU_IRQHandler",
};

// The entries that modules of the system take over; every other one is Default_Handler.
bool overridden(unsigned word) { return word == 15 || word == 27 || word == 63 || word == 67; }

class Image : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = new sim::ElfLayout(sim::ElfLayout::load(QUILMOR_IMAGE)); }
  static void TearDownTestSuite() { delete image_; }

  const sim::ElfLayout& image() const { return *image_; }
  uint32_t symbol(const std::string& name) const {
    auto s = image_->symbol(name);
    EXPECT_TRUE(s.has_value()) << "no symbol " << name;
    return s ? s->value : 0;
  }
  uint32_t vector(unsigned word) const {
    auto w = image_->word_at(kFlashBase + 4 * word);
    EXPECT_TRUE(w.has_value()) << "vector word " << word << " not in the image";
    return w.value_or(0);
  }

  static sim::ElfLayout* image_;
};
sim::ElfLayout* Image::image_ = nullptr;

TEST_F(Image, VectorTableSitsAtTheStartOfFlashWith98Words) {
  ASSERT_TRUE(image().ok()) << image().error();
  const auto table = image().symbol("g_pfnVectors");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->value, kFlashBase);
  EXPECT_EQ(table->size, kVectorWords * 4);
  const auto isr = image().section(".isr_vector");
  ASSERT_TRUE(isr.has_value());
  EXPECT_EQ(isr->addr, kFlashBase);
  EXPECT_EQ(isr->size, kVectorWords * 4);

  EXPECT_EQ(vector(0), kSramTop);
  EXPECT_EQ(vector(0), symbol("_estack"));
  // Thumb functions carry bit 0 in their symbol values, as the table must.
  EXPECT_EQ(symbol("Reset_Handler") & 1u, 1u);
  EXPECT_EQ(vector(1), symbol("Reset_Handler") | 1u);
  EXPECT_EQ(image().entry(), symbol("Reset_Handler"));
}

TEST_F(Image, EveryEntryLeadsToItsHandlerOrToDefaultHandler) {
  ASSERT_TRUE(image().ok()) << image().error();
  const uint32_t default_handler = symbol("Default_Handler");
  for (unsigned word = 2; word < kVectorWords; ++word) {
    const std::string name = kEntries[word];
    const uint32_t entry = vector(word);
    SCOPED_TRACE("word " + std::to_string(word) + " " + name);
    if (name.empty()) {
      EXPECT_EQ(entry, 0u);
      continue;
    }
    EXPECT_EQ(entry & 1u, 1u) << "a handler without the Thumb bit faults on entry";
    const auto handler = image().symbol(name);
    ASSERT_TRUE(handler.has_value());
    EXPECT_EQ(entry, handler->value) << "the entry is not " << name;
    if (overridden(word)) {
      EXPECT_EQ(handler->binding, STB_GLOBAL) << name << " should be the module's own definition";
      EXPECT_NE(handler->value, default_handler);
    } else {
      EXPECT_EQ(handler->binding, STB_WEAK);
      EXPECT_EQ(entry, default_handler);
    }
  }
}

TEST_F(Image, DefaultHandlerIsABranchToItself) {
  ASSERT_TRUE(image().ok()) << image().error();
  const uint32_t at = symbol("Default_Handler") & ~1u;
  const auto word = image().word_at(at & ~3u);
  ASSERT_TRUE(word.has_value());
  const uint16_t insn = static_cast<uint16_t>(*word >> ((at & 2u) * 8));
  EXPECT_EQ(insn, 0xE7FEu) << "expected `b .` (Thumb 0xE7FE)";
}

TEST_F(Image, MemoryLayoutPutsDataThenBssThenTheReservationInSram) {
  ASSERT_TRUE(image().ok()) << image().error();
  const uint32_t sidata = symbol("_sidata"), sdata = symbol("_sdata"), edata = symbol("_edata");
  const uint32_t sbss = symbol("_sbss"), ebss = symbol("_ebss"), end = symbol("end");
  EXPECT_EQ(symbol("_estack"), kSramTop);
  EXPECT_EQ(sdata, kSramBase);
  EXPECT_LE(sdata, edata);
  EXPECT_LE(edata, sbss);
  EXPECT_LE(sbss, ebss);
  EXPECT_EQ(end, ebss);
  EXPECT_EQ(end % 8, 0u) << "malloc's heap must start 8-byte aligned";
  EXPECT_GE(sidata, kFlashBase + kVectorWords * 4);
  EXPECT_LT(sidata, kFlashEnd);

  // The load image of .data is what Reset_Handler copies from.
  const auto data = image().section(".data");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->addr, sdata);
  EXPECT_EQ(data->size, edata - sdata);
  bool found = false;
  for (const auto& seg : image().segments()) {
    if (seg.vaddr == sdata && seg.memsz >= data->size && data->size > 0) {
      EXPECT_EQ(seg.paddr, sidata);
      found = true;
    }
  }
  EXPECT_TRUE(found || data->size == 0) << "no segment loads .data from _sidata";

  // The heap+stack reservation: 0 + 0x400 bytes after .bss, below the top of SRAM.
  EXPECT_EQ(symbol("_Min_Heap_Size"), 0u);
  EXPECT_EQ(symbol("_Min_Stack_Size"), 0x400u);
  const auto reserve = image().section("._user_heap_stack");
  ASSERT_TRUE(reserve.has_value());
  EXPECT_EQ(reserve->addr, end);
  EXPECT_GE(reserve->size, 0x400u);
  EXPECT_LE(reserve->addr + reserve->size, kSramTop);

  const auto ccm = image().section(".ccmram");
  ASSERT_TRUE(ccm.has_value());
  EXPECT_EQ(ccm->addr, kCcmBase);
  EXPECT_EQ(ccm->size, 0u);

  // Every section the chip loads lies in flash, SRAM or CCM RAM.
  for (const auto& s : image().sections()) {
    if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
    SCOPED_TRACE(s.name);
    const bool in_flash = s.addr >= kFlashBase && s.addr + s.size <= kFlashEnd;
    const bool in_sram = s.addr >= kSramBase && s.addr + s.size <= kSramTop;
    EXPECT_TRUE(in_flash || in_sram);
    // Writable data lives in SRAM (the init/fini tables are flagged writable but stay in flash).
    if ((s.flags & SHF_WRITE) && (s.type == SHT_PROGBITS || s.type == SHT_NOBITS)) {
      EXPECT_TRUE(in_sram);
    }
  }
}

TEST_F(Image, SystemCoreClockStartsAt168MHzFromTheLoadImage) {
  ASSERT_TRUE(image().ok()) << image().error();
  const auto clock = image().symbol("SystemCoreClock");
  ASSERT_TRUE(clock.has_value()) << "SystemCoreClock is not in the image";
  const uint32_t sdata = symbol("_sdata"), edata = symbol("_edata");
  ASSERT_GE(clock->value, sdata);
  ASSERT_LT(clock->value, edata) << "SystemCoreClock is not initialised data";
  const auto initial = image().word_at(symbol("_sidata") + (clock->value - sdata));
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(*initial, 168'000'000u);
}

// The build leaves the flashable forms and the named objects beside the image.
TEST(ImageFiles, BuildLeavesBinHexMapAndTheNamedObjects) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QUILMOR_IMAGE).parent_path();
  for (const char* file : {"quilmor.bin", "quilmor.hex", "quilmor.map"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
  }
  for (const char* obj : {"main", "vorn_stm32f4_delay", "vorn_stm32f4_servo"}) {
    if (!fs::exists(fs::path(QUILMOR_SOURCE_DIR) / "src" / (std::string(obj) + ".cpp"))) continue;
    const fs::path path = dir / (std::string(obj) + ".o");
    std::ifstream in(path, std::ios::binary);
    Elf32_Ehdr eh{};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&eh), sizeof eh)) << path;
    EXPECT_EQ(eh.e_type, ET_REL) << path << " is not a relocatable object";
    EXPECT_EQ(eh.e_machine, EM_ARM) << path;
  }
}

}  // namespace
