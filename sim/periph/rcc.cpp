#include "rcc.h"

#include <cstdio>
#include <string>

#include "../core/hex.h"

namespace sim {
namespace {
constexpr uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C, AHB1RSTR = 0x10, AHB2RSTR = 0x14,
                   AHB3RSTR = 0x18, APB1RSTR = 0x20, APB2RSTR = 0x24, AHB1ENR = 0x30, AHB2ENR = 0x34,
                   AHB3ENR = 0x38, APB1ENR = 0x40, APB2ENR = 0x44, AHB1LPENR = 0x50, AHB2LPENR = 0x54,
                   AHB3LPENR = 0x58, APB1LPENR = 0x60, APB2LPENR = 0x64, BDCR = 0x70, CSR = 0x74,
                   SSCGR = 0x80, PLLI2SCFGR = 0x84;

// CR
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18,
                   PLLON = 1u << 24, PLLRDY = 1u << 25, PLLI2SON = 1u << 26, PLLI2SRDY = 1u << 27;
constexpr uint32_t kCrWritable = 0x050D00F9u;  // HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON, PLLI2SON
// PLLCFGR: M 5:0, N 14:6, P 17:16, SRC 22, Q 27:24, and bit 29 (reserved, set at reset, kept as written)
constexpr uint32_t kPllcfgrWritable = 0x2F437FFFu;
constexpr uint32_t PLLSRC_HSE = 1u << 22;
// CFGR: everything but SWS (3:2) and bits 9:8
constexpr uint32_t kCfgrWritable = 0xFFFFFCF3u;
constexpr uint32_t SW = 0x3u;
// CIR: ready flags 5:0 and CSSF 7 (read-only), interrupt enables 13:8, clear bits 23:16 (write-only)
constexpr uint32_t kCirEnables = 0x3F00u;
constexpr unsigned kHseRdyFlag = 3, kPllRdyFlag = 4, kPllI2sRdyFlag = 5;
// CSR: LSION 0, LSIRDY 1, RMVF 24, reset flags 31:25
constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24, kCsrResetFlags = 0xFE000000u;
constexpr uint32_t PINRSTF = 1u << 26;

// Device limits (RM0090 6.3.3, datasheet: STM32F407 up to 168 MHz).
constexpr uint32_t kMaxHclkHz = 168'000'000u, kMaxPclk2Hz = 84'000'000u, kMaxPclk1Hz = 42'000'000u;
constexpr uint32_t kVcoInMinHz = 1'000'000u, kVcoInMaxHz = 2'000'000u;
constexpr uint32_t kVcoOutMinHz = 100'000'000u, kVcoOutMaxHz = 432'000'000u;

// HPRE: 0xxx = 1, then 2, 4, 8, 16, 64, 128, 256, 512 (32 is skipped). PPRE: 0xx = 1, then 2..16.
uint32_t ahb_divider(uint32_t cfgr) {
  static constexpr uint32_t kDiv[16] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 64, 128, 256, 512};
  return kDiv[(cfgr >> 4) & 0xFu];
}
uint32_t apb_divider(uint32_t field) {
  static constexpr uint32_t kDiv[8] = {1, 1, 1, 1, 2, 4, 8, 16};
  return kDiv[field & 7u];
}
uint32_t ppre1(uint32_t cfgr) { return (cfgr >> 10) & 7u; }
uint32_t ppre2(uint32_t cfgr) { return (cfgr >> 13) & 7u; }

std::string mhz(uint64_t hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g MHz", static_cast<double>(hz) / 1e6);
  return buf;
}
}  // namespace

Rcc::Rcc(Clock& clock, Diagnostics& diagnostics)
    : WordPeripheral("RCC"), clock_(clock), diagnostics_(diagnostics) {}

void Rcc::reset() {
  for (auto* event : {&hse_event_, &pll_event_, &plli2s_event_}) {
    if (*event) clock_.cancel(**event);
    event->reset();
  }
  cr_ = kCrReset;
  hsi_ready_ = true;
  hse_ready_ = pll_ready_ = plli2s_ready_ = false;
  pllcfgr_ = kPllcfgrReset;
  cfgr_ = 0;
  sws_ = Source::kHsi;
  cir_ = 0;
  ahb1rstr_ = ahb2rstr_ = ahb3rstr_ = apb1rstr_ = apb2rstr_ = 0;
  ahb1enr_ = kAhb1enrReset;
  ahb2enr_ = ahb3enr_ = apb1enr_ = apb2enr_ = 0;
  ahb1lpenr_ = kAhb1lpenrReset;
  ahb2lpenr_ = kAhb2lpenrReset;
  ahb3lpenr_ = kAhb3lpenrReset;
  apb1lpenr_ = kApb1lpenrReset;
  apb2lpenr_ = kApb2lpenrReset;
  // The LSI stops; the reset flags keep what they had and record the pin reset (RM0090 7.3.21).
  // RCC_BDCR belongs to the backup domain, which NRST does not reset.
  csr_ = (csr_ & kCsrResetFlags) | PINRSTF;
  sscgr_ = 0;
  plli2scfgr_ = kPlli2scfgrReset;
  settle();  // back to 16 MHz: the listeners hear of it
}

void Rcc::report(const std::string& message) { diagnostics_.report(clock_.now(), name(), message); }

uint32_t Rcc::cr() const {
  return cr_ | (hsi_ready_ ? HSIRDY : 0u) | (hse_ready_ ? HSERDY : 0u) | (pll_ready_ ? PLLRDY : 0u) |
         (plli2s_ready_ ? PLLI2SRDY : 0u);
}

uint32_t Rcc::cfgr() const { return cfgr_ | (static_cast<uint32_t>(sws_) << 2); }

bool Rcc::source_ready(Source s) const {
  switch (s) {
    case Source::kHsi: return hsi_ready_;
    case Source::kHse: return hse_ready_;
    case Source::kPll: return pll_ready_;
  }
  return false;
}

bool Rcc::pll_input_ready() const { return (pllcfgr_ & PLLSRC_HSE) ? hse_ready_ : hsi_ready_; }
uint32_t Rcc::pll_input_hz() const { return (pllcfgr_ & PLLSRC_HSE) ? kHseHz : kHsiHz; }

uint32_t Rcc::pll_p_hz() const {
  const uint32_t m = pllcfgr_ & 0x3Fu, n = (pllcfgr_ >> 6) & 0x1FFu;
  const uint32_t p = (((pllcfgr_ >> 16) & 3u) + 1u) * 2u;
  if (m == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(pll_input_hz()) * n / m / p);
}

uint32_t Rcc::pll_q_hz() const {
  const uint32_t m = pllcfgr_ & 0x3Fu, n = (pllcfgr_ >> 6) & 0x1FFu, q = (pllcfgr_ >> 24) & 0xFu;
  if (m == 0 || q < 2) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(pll_input_hz()) * n / m / q);
}

uint32_t Rcc::compute_sysclk_hz() const {
  switch (sws_) {
    case Source::kHsi: return kHsiHz;
    case Source::kHse: return kHseHz;
    case Source::kPll: return pll_p_hz();
  }
  return kHsiHz;
}
uint32_t Rcc::apb1_timer_hz() const { return apb_divider(ppre1(cfgr_)) == 1 ? pclk1_hz() : 2 * pclk1_hz(); }
uint32_t Rcc::apb2_timer_hz() const { return apb_divider(ppre2(cfgr_)) == 1 ? pclk2_hz() : 2 * pclk2_hz(); }

Rcc::Tree Rcc::tree() const {
  const uint32_t sysclk = compute_sysclk_hz(), hclk = sysclk / ahb_divider(cfgr_);
  return {sysclk, hclk, hclk / apb_divider(ppre1(cfgr_)), hclk / apb_divider(ppre2(cfgr_))};
}

uint32_t Rcc::read_word(uint32_t offset) {
  switch (offset) {
    case CR: return cr();
    case PLLCFGR: return pllcfgr_;
    case CFGR: return cfgr();
    case CIR: return cir_;
    case AHB1RSTR: return ahb1rstr_;
    case AHB2RSTR: return ahb2rstr_;
    case AHB3RSTR: return ahb3rstr_;
    case APB1RSTR: return apb1rstr_;
    case APB2RSTR: return apb2rstr_;
    case AHB1ENR: return ahb1enr_;
    case AHB2ENR: return ahb2enr_;
    case AHB3ENR: return ahb3enr_;
    case APB1ENR: return apb1enr_;
    case APB2ENR: return apb2enr_;
    case AHB1LPENR: return ahb1lpenr_;
    case AHB2LPENR: return ahb2lpenr_;
    case AHB3LPENR: return ahb3lpenr_;
    case APB1LPENR: return apb1lpenr_;
    case APB2LPENR: return apb2lpenr_;
    case BDCR: return bdcr_;
    case CSR: return csr_;
    case SSCGR: return sscgr_;
    case PLLI2SCFGR: return plli2scfgr_;
    default:
      report("read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void Rcc::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  auto merged = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
  auto store = [&](uint32_t& reg) { reg = merged(reg); };
  switch (offset) {
    case CR: write_cr(merged(cr())); break;
    case PLLCFGR: write_pllcfgr(merged(pllcfgr_)); break;
    case CFGR: write_cfgr(merged(cfgr())); break;
    case CIR: write_cir(merged(cir_)); break;
    // Reset registers are kept; a peripheral reset does not reach the other models.
    case AHB1RSTR: store(ahb1rstr_); break;
    case AHB2RSTR: store(ahb2rstr_); break;
    case AHB3RSTR: store(ahb3rstr_); break;
    case APB1RSTR: store(apb1rstr_); break;
    case APB2RSTR: store(apb2rstr_); break;
    case AHB1ENR: store(ahb1enr_); break;
    case AHB2ENR: store(ahb2enr_); break;
    case AHB3ENR: store(ahb3enr_); break;
    case APB1ENR: store(apb1enr_); break;
    case APB2ENR: store(apb2enr_); break;
    case AHB1LPENR: store(ahb1lpenr_); break;
    case AHB2LPENR: store(ahb2lpenr_); break;
    case AHB3LPENR: store(ahb3lpenr_); break;
    case APB1LPENR: store(apb1lpenr_); break;
    case APB2LPENR: store(apb2lpenr_); break;
    case BDCR: store(bdcr_); break;
    case CSR: {
      const uint32_t v = merged(csr_);
      csr_ = (csr_ & kCsrResetFlags) | (v & LSION);
      if (v & RMVF) csr_ &= ~kCsrResetFlags;
      if (csr_ & LSION) csr_ |= LSIRDY;  // the LSI starts within tens of microseconds; not timed
      break;
    }
    case SSCGR: store(sscgr_); break;
    case PLLI2SCFGR: {
      const uint32_t v = merged(plli2scfgr_);
      if ((cr_ & PLLI2SON) && v != plli2scfgr_) {
        report("PLLI2SCFGR written while PLLI2S is on: ignored");
      } else {
        plli2scfgr_ = v;
      }
      break;
    }
    default:
      report("write to reserved offset " + std::to_string(offset));
      return;
  }
}

void Rcc::write_cr(uint32_t value) {
  uint32_t next = (value & kCrWritable);
  const uint32_t old = cr_;
  const bool pll_uses_hse = (pllcfgr_ & PLLSRC_HSE) != 0;
  // An oscillator that drives the system, directly or through the PLL, cannot be stopped.
  if (!(next & HSION) && (sws_ == Source::kHsi || (sws_ == Source::kPll && !pll_uses_hse))) next |= HSION;
  if ((old & HSEON) && !(next & HSEON) && (sws_ == Source::kHse || (sws_ == Source::kPll && pll_uses_hse))) {
    report("HSEON cleared while the HSE drives the system clock: ignored");
    next |= HSEON;
  }
  if ((old & PLLON) && !(next & PLLON) && sws_ == Source::kPll) {
    report("PLLON cleared while the PLL drives the system clock: ignored");
    next |= PLLON;
  }
  if ((old ^ next) & HSEBYP && (old & HSEON)) {
    report("HSEBYP changed while the HSE is on: ignored");
    next = (next & ~HSEBYP) | (old & HSEBYP);
  }
  cr_ = next;

  // HSE: a crystal (not bypassed) starts after its start-up time; without one it never does.
  if ((next & HSEON) && !(old & HSEON)) {
    if (hse_present_ && !(next & HSEBYP)) {
      hse_event_ = clock_.schedule_in(hse_startup_, [this] { hse_became_ready(); });
    }
  } else if (!(next & HSEON) && (old & HSEON)) {
    if (hse_event_) clock_.cancel(*hse_event_);
    hse_event_.reset();
    hse_ready_ = false;
  }
  if ((next & PLLON) && !(old & PLLON)) check_pll_config("PLL", pllcfgr_);
  if ((next & PLLI2SON) && !(old & PLLI2SON)) check_pll_config("PLLI2S", plli2scfgr_);
  hsi_ready_ = (next & HSION) != 0;  // HSI runs within 2 us; not timed
  update_plls();
  settle();
}

void Rcc::check_pll_config(const char* pll, uint32_t cfg) {
  const std::string who(pll);
  const uint32_t m = pllcfgr_ & 0x3Fu;  // both PLLs share the input divider
  const uint32_t n = (cfg >> 6) & 0x1FFu;
  if (m < 2) {
    report(who + " on with PLLM " + std::to_string(m) + " (2 to 63 allowed)");
    return;
  }
  const uint64_t vco_in = pll_input_hz() / m, vco_out = vco_in * n;
  if (vco_in < kVcoInMinHz || vco_in > kVcoInMaxHz)
    report(who + " on with VCO input " + mhz(vco_in) + " (1 to 2 MHz required)");
  if (n < 50 || n > 432) report(who + " on with N " + std::to_string(n) + " (50 to 432 allowed)");
  if (vco_out < kVcoOutMinHz || vco_out > kVcoOutMaxHz)
    report(who + " on with VCO output " + mhz(vco_out) + " (100 to 432 MHz required)");
  if (who == "PLL") {
    const uint32_t q = (cfg >> 24) & 0xFu;
    if (q < 2) report("PLL on with PLLQ " + std::to_string(q) + " (2 to 15 allowed)");
    if (pll_p_hz() > kMaxHclkHz) report("PLL on with P output " + mhz(pll_p_hz()) + " (168 MHz at most)");
  } else {
    const uint32_t r = (cfg >> 28) & 7u;
    if (r < 2) report("PLLI2S on with R " + std::to_string(r) + " (2 to 7 allowed)");
  }
}

void Rcc::write_pllcfgr(uint32_t value) {
  const uint32_t next = value & kPllcfgrWritable;
  if (next == pllcfgr_) return;
  if (cr_ & (PLLON | PLLI2SON)) {
    report("PLLCFGR written (" + hex(next) + ") while a PLL is on: ignored");
    return;
  }
  pllcfgr_ = next;
  hz_ = tree();  // the PLL does not drive the system here, but the cache follows the registers
}

void Rcc::write_cfgr(uint32_t value) {
  uint32_t next = value & kCfgrWritable;
  if ((next & SW) == 3u) {
    report("CFGR SW = 0b11 (not allowed): switch ignored");
    next = (next & ~SW) | (cfgr_ & SW);
  }
  cfgr_ = next;
  settle();
}

void Rcc::write_cir(uint32_t value) {
  const uint32_t flags = cir_ & 0xBFu & ~((value >> 16) & 0xBFu);  // clear bits 23:16 clear flags
  cir_ = flags | (value & kCirEnables);
}

void Rcc::update_plls() {
  const bool input = pll_input_ready();
  auto update = [&](uint32_t on_bit, bool& ready, std::optional<Clock::EventId>& event, void (Rcc::*locked)()) {
    if ((cr_ & on_bit) && input) {
      if (!ready && !event) event = clock_.schedule_in(pll_lock_, [this, locked] { (this->*locked)(); });
    } else {
      if (event) clock_.cancel(*event);
      event.reset();
      ready = false;
    }
  };
  update(PLLON, pll_ready_, pll_event_, &Rcc::pll_locked);
  update(PLLI2SON, plli2s_ready_, plli2s_event_, &Rcc::plli2s_locked);
}

void Rcc::hse_became_ready() {
  hse_event_.reset();
  hse_ready_ = true;
  if (cir_ & (1u << (8 + kHseRdyFlag))) cir_ |= 1u << kHseRdyFlag;
  update_plls();
  settle();
}

void Rcc::pll_locked() {
  pll_event_.reset();
  pll_ready_ = true;
  if (cir_ & (1u << (8 + kPllRdyFlag))) cir_ |= 1u << kPllRdyFlag;
  settle();
}

void Rcc::plli2s_locked() {
  plli2s_event_.reset();
  plli2s_ready_ = true;
  if (cir_ & (1u << (8 + kPllI2sRdyFlag))) cir_ |= 1u << kPllI2sRdyFlag;
}

void Rcc::settle() {
  const auto wanted = static_cast<Source>(cfgr_ & SW);
  if (wanted != sws_ && source_ready(wanted)) sws_ = wanted;
  const Tree now = hz_ = tree();
  if (now == last_tree_) return;
  last_tree_ = now;
  if (now.hclk > kMaxHclkHz) report("HCLK " + mhz(now.hclk) + " exceeds 168 MHz");
  if (now.pclk2 > kMaxPclk2Hz) report("PCLK2 " + mhz(now.pclk2) + " exceeds 84 MHz");
  if (now.pclk1 > kMaxPclk1Hz) report("PCLK1 " + mhz(now.pclk1) + " exceeds 42 MHz");
  clock_.set_core_hz(now.hclk);
  for (auto& listener : listeners_) listener();
}

}  // namespace sim
