#include "rcc.h"

namespace sim {
namespace {
constexpr uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C, AHB1ENR = 0x30, APB1ENR = 0x40,
                   APB2ENR = 0x44;
}

Rcc::Rcc(Clock& clock, Diagnostics& diagnostics) : WordPeripheral("RCC"), clock_(clock), diagnostics_(diagnostics) {}

// Until the oscillators are modelled the tree is HSI at 16 MHz with every prescaler at 1.
uint32_t Rcc::sysclk_hz() const { return 16'000'000u; }
uint32_t Rcc::hclk_hz() const { return sysclk_hz(); }
uint32_t Rcc::pclk1_hz() const { return hclk_hz(); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz(); }
uint32_t Rcc::apb1_timer_hz() const { return pclk1_hz(); }
uint32_t Rcc::apb2_timer_hz() const { return pclk2_hz(); }

uint32_t Rcc::read_word(uint32_t offset) {
  switch (offset) {
    case CR: return cr_;
    case PLLCFGR: return pllcfgr_;
    case CFGR: return cfgr_;
    case CIR: return cir_;
    case AHB1ENR: return ahb1enr_;
    case APB1ENR: return apb1enr_;
    case APB2ENR: return apb2enr_;
    default:
      diagnostics_.report(clock_.now(), name(), "read of unmodelled offset " + std::to_string(offset));
      return 0;
  }
}

void Rcc::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  auto merge = [&](uint32_t& reg) { reg = (reg & ~mask) | (value & mask); };
  switch (offset) {
    case CR: merge(cr_); break;
    case PLLCFGR: merge(pllcfgr_); break;
    case CFGR: merge(cfgr_); break;
    case CIR: merge(cir_); break;
    case AHB1ENR: merge(ahb1enr_); break;
    case APB1ENR: merge(apb1enr_); break;
    case APB2ENR: merge(apb2enr_); break;
    default:
      diagnostics_.report(clock_.now(), name(), "write to unmodelled offset " + std::to_string(offset));
  }
}

}  // namespace sim
