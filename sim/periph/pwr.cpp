#include "pwr.h"

#include <string>

namespace sim {
namespace {
constexpr uint32_t CR = 0x00, CSR = 0x04;
constexpr uint32_t PWREN = 1u << 28;  // RCC APB1ENR
// CR: LPDS 0, PDDS 1, PVDE 4, PLS 7:5, DBP 8, FPDS 9, VOS 14 (bit 15 is reserved on this chip).
constexpr uint32_t kCrStored = 0x43F3u;
constexpr uint32_t CWUF = 1u << 2, CSBF = 1u << 3;
// CSR: WUF 0, SBF 1 (cleared through CR), EWUP 8 and BRE 9 writable, BRR 3 and VOSRDY 14 status.
constexpr uint32_t WUF = 1u << 0, SBF = 1u << 1, BRR = 1u << 3, EWUP = 1u << 8, BRE = 1u << 9, VOSRDY = 1u << 14;
}  // namespace

Pwr::Pwr(Clock& clock, Diagnostics& diagnostics, Rcc& rcc)
    : WordPeripheral("PWR"), clock_(clock), diagnostics_(diagnostics), rcc_(rcc) {
  rcc_.on_clock_change([this] { check(); });
}

void Pwr::reset() {
  cr_ = kVos;
  csr_ &= WUF | SBF | BRE;
  over_limit_ = false;
}

bool Pwr::clocked() const { return (rcc_.apb1enr() & PWREN) != 0; }

void Pwr::check() {
  const bool over = !scale1() && rcc_.hclk_hz() > kScale2MaxHclkHz;
  if (over && !over_limit_)
    diagnostics_.report(clock_.now(), name(),
                        "HCLK " + std::to_string(rcc_.hclk_hz() / 1'000'000u) +
                            " MHz with the regulator in scale 2 (144 MHz at most)");
  over_limit_ = over;
}

uint32_t Pwr::read_word(uint32_t offset) {
  if (!clocked()) return 0;
  switch (offset) {
    case CR: return cr_;
    case CSR: return csr_ | VOSRDY | ((csr_ & BRE) ? BRR : 0u);
    default:
      diagnostics_.report(clock_.now(), name(), "read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void Pwr::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  if (!clocked()) {
    diagnostics_.report(clock_.now(), name(), "write while its clock (RCC APB1ENR PWREN) is off: ignored");
    return;
  }
  const uint32_t next = (offset == CR ? cr_ : csr_) & ~mask;
  switch (offset) {
    case CR: {
      const uint32_t v = next | (value & mask);
      if (v & CWUF) csr_ &= ~WUF;
      if (v & CSBF) csr_ &= ~SBF;
      cr_ = v & kCrStored;
      check();
      break;
    }
    case CSR: csr_ = (csr_ & (WUF | SBF)) | ((next | (value & mask)) & (EWUP | BRE)); break;
    default:
      diagnostics_.report(clock_.now(), name(), "write to reserved offset " + std::to_string(offset));
  }
}

}  // namespace sim
