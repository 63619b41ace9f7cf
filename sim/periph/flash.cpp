#include "flash.h"

#include <string>

namespace sim {
namespace {
constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, OPTCR = 0x14;
// ACR: LATENCY 2:0, PRFTEN 8, ICEN 9, DCEN 10, ICRST 11, DCRST 12
constexpr uint32_t kAcrWritable = 0x1F07u;
constexpr uint32_t ICEN = 1u << 9, DCEN = 1u << 10, ICRST = 1u << 11, DCRST = 1u << 12;
constexpr uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;
constexpr uint32_t CR_LOCK = 1u << 31, CR_STRT = 1u << 16;
constexpr uint32_t kSrClearable = 0xF3u;  // EOP, OPERR, WRPERR, PGAERR, PGPERR, PGSERR: write 1 to clear
}  // namespace

Flash::Flash(Clock& clock, Diagnostics& diagnostics, Rcc& rcc)
    : WordPeripheral("FLASH"), clock_(clock), diagnostics_(diagnostics), rcc_(rcc) {
  rcc_.on_clock_change([this] { check(); });
}

void Flash::reset() {
  acr_ = 0;
  sr_ = 0;
  cr_ = kCrReset;
  optcr_ = kOptcrReset;
  keys_seen_ = 0;
  too_slow_ = false;
}

void Flash::check() {
  const uint32_t hz = rcc_.hclk_hz();
  const unsigned needed = required_wait_states(hz);
  const bool too_slow = latency() < needed;
  if (too_slow && !too_slow_) {
    diagnostics_.report(clock_.now(), name(),
                        "HCLK " + std::to_string(hz / 1'000'000u) + " MHz needs " + std::to_string(needed) +
                            " wait states, ACR LATENCY is " + std::to_string(latency()));
  }
  too_slow_ = too_slow;
}

uint32_t Flash::read_word(uint32_t offset) {
  switch (offset) {
    case ACR: return acr_;
    case KEYR:
    case OPTKEYR: return 0;  // write-only
    case SR: return sr_;
    case CR: return cr_;
    case OPTCR: return optcr_;
    default:
      diagnostics_.report(clock_.now(), name(), "read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void Flash::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  const auto merged = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
  switch (offset) {
    case ACR: {
      const uint32_t next = merged(acr_) & kAcrWritable;
      if ((next & ICRST) && (next & ICEN)) diagnostics_.report(clock_.now(), name(), "ICRST set while the instruction cache is on");
      if ((next & DCRST) && (next & DCEN)) diagnostics_.report(clock_.now(), name(), "DCRST set while the data cache is on");
      acr_ = next;
      check();
      break;
    }
    case KEYR:
      // The unlock sequence; a wrong key locks the control register until reset.
      if (keys_seen_ == 0 && value == kKey1) {
        keys_seen_ = 1;
      } else if (keys_seen_ == 1 && value == kKey2) {
        keys_seen_ = 2;
        cr_ &= ~CR_LOCK;
      } else {
        keys_seen_ = 3;
        cr_ |= CR_LOCK;
        diagnostics_.report(clock_.now(), name(), "wrong key sequence in KEYR: locked until reset");
      }
      break;
    case OPTKEYR: break;  // option bytes are not modelled
    case SR: sr_ &= ~(value & mask & kSrClearable); break;
    case CR: {
      if (cr_ & CR_LOCK) {
        diagnostics_.report(clock_.now(), name(), "CR written while locked: ignored");
        break;
      }
      const uint32_t next = merged(cr_);
      if (next & CR_STRT) diagnostics_.report(clock_.now(), name(), "erase started: not modelled");
      cr_ = next & ~CR_STRT;
      if (next & CR_LOCK) keys_seen_ = 0;
      break;
    }
    case OPTCR: optcr_ = merged(optcr_); break;
    default:
      diagnostics_.report(clock_.now(), name(), "write to reserved offset " + std::to_string(offset));
  }
}

}  // namespace sim
