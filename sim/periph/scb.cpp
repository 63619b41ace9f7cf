#include "scb.h"

#include <cstdio>
#include <string>

#include "../core/hex.h"

namespace sim {
namespace {
constexpr uint32_t CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR1 = 0x18,
                   SHPR3 = 0x20, SHCSR = 0x24, CFSR = 0x28, HFSR = 0x2C, DFSR = 0x30, MMFAR = 0x34, BFAR = 0x38,
                   AFSR = 0x3C, ID_FIRST = 0x40, ID_LAST = 0x7C, CPACR = 0x88;

// ICSR
constexpr uint32_t NMIPENDSET = 1u << 31, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27, PENDSTSET = 1u << 26,
                   PENDSTCLR = 1u << 25;
constexpr uint32_t kIcsrStatus = 0x005FF9FFu;  // VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING
// AIRCR
constexpr uint32_t kVectKey = 0x05FAu, kVectKeyStat = 0xFA05u;
constexpr uint32_t SYSRESETREQ = 1u << 2, VECTCLRACTIVE = 1u << 1, VECTRESET = 1u << 0;
constexpr uint32_t kVtorWritable = 0x3FFFFF80u;  // TBLOFF, bits 29:7
constexpr uint32_t kScrWritable = 0x16u;         // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr uint32_t kCcrWritable = 0x31Bu;        // NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN
constexpr uint32_t kShcsrWritable = 0x0007FD8Bu; // active, pended and enable bits
constexpr uint32_t kCpacrWritable = 0x00F00000u; // CP10, CP11: the only coprocessors
// Priority bytes: the implemented top bits of the programmable handlers (4-6, 11, 12, 14, 15).
constexpr uint32_t kShprWritable[3] = {0x00F0F0F0u, 0xF0000000u, 0xF0F000F0u};

// Feature registers of the Cortex-M4 with FPU (Cortex-M4 TRM 4.1).
constexpr uint32_t kIdRegisters[16] = {
    0x00000030u, 0x00000200u, 0x00100000u, 0x00000000u,  // ID_PFR0, ID_PFR1, ID_DFR0, ID_AFR0
    0x00100030u, 0x00000000u, 0x01000000u, 0x00000000u,  // ID_MMFR0-3
    0x01101110u, 0x02111000u, 0x21112231u, 0x01111110u,  // ID_ISAR0-3
    0x01310132u, 0x00000000u, 0x00000000u, 0x00000000u,  // ID_ISAR4, reserved
};

}  // namespace

Scb::Scb(Clock& clock, Diagnostics& diagnostics) : WordPeripheral("SCB"), clock_(clock), diagnostics_(diagnostics) {}

void Scb::reset() {
  vtor_ = 0;
  prigroup_ = 0;
  scr_ = 0;
  ccr_ = 0x00000200u;
  shpr_[0] = shpr_[1] = shpr_[2] = 0;
  shcsr_ = 0;
  cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = afsr_ = 0;
  cpacr_ = 0;
  nmi_pending_ = pendsv_pending_ = systick_pending_ = false;
  for (auto& listener : pend_listeners_) listener();
}

void Scb::report(const std::string& message) { diagnostics_.report(clock_.now(), name(), message); }

bool Scb::fpu_enabled() const {
  const uint32_t cp10 = (cpacr_ >> 20) & 3u, cp11 = (cpacr_ >> 22) & 3u;
  return cp10 == cp11 && (cp10 == 1u || cp10 == 3u);
}

uint8_t Scb::system_handler_priority(unsigned exception) const {
  if (exception < 4 || exception > 15) return 0;
  const unsigned byte = exception - 4;
  return static_cast<uint8_t>(shpr_[byte / 4] >> ((byte % 4) * 8));
}

bool Scb::pending(unsigned exception) const {
  switch (exception) {
    case kNmi: return nmi_pending_;
    case kPendSv: return pendsv_pending_;
    case kSysTick: return systick_pending_;
    default: return false;
  }
}

void Scb::set_pending(unsigned exception, bool pending) {
  switch (exception) {
    case kNmi: nmi_pending_ = pending; break;
    case kPendSv: pendsv_pending_ = pending; break;
    case kSysTick: systick_pending_ = pending; break;
    default: break;
  }
}

void Scb::record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
}

void Scb::set_fault_address(uint32_t mmfar, uint32_t bfar) {
  mmfar_ = mmfar;
  bfar_ = bfar;
}

uint32_t Scb::read_word(uint32_t offset) {
  if (offset >= ID_FIRST && offset <= ID_LAST) return kIdRegisters[(offset - ID_FIRST) / 4];
  switch (offset) {
    case CPUID: return kCpuid;
    case ICSR: {
      const uint32_t status = icsr_status_ ? (icsr_status_() & kIcsrStatus) : 0u;
      return status | (nmi_pending_ ? NMIPENDSET : 0u) | (pendsv_pending_ ? PENDSVSET : 0u) |
             (systick_pending_ ? PENDSTSET : 0u);
    }
    case VTOR: return vtor_;
    case AIRCR: return (kVectKeyStat << 16) | (prigroup_ << 8);  // little-endian
    case SCR: return scr_;
    case CCR: return ccr_;
    case SHPR1:
    case SHPR1 + 4:
    case SHPR3: return shpr_[(offset - SHPR1) / 4];
    case SHCSR: return shcsr_;
    case CFSR: return cfsr_;
    case HFSR: return hfsr_;
    case DFSR: return dfsr_;
    case MMFAR: return mmfar_;
    case BFAR: return bfar_;
    case AFSR: return afsr_;
    case CPACR: return cpacr_;
    default:
      report("read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void Scb::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  const auto merged = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
  switch (offset) {
    case CPUID: break;  // read-only
    case ICSR: {
      const uint32_t v = value & mask;
      if ((v & PENDSVSET) && (v & PENDSVCLR)) report("ICSR PENDSVSET and PENDSVCLR written together");
      if ((v & PENDSTSET) && (v & PENDSTCLR)) report("ICSR PENDSTSET and PENDSTCLR written together");
      const bool before[3] = {nmi_pending_, pendsv_pending_, systick_pending_};
      if (v & NMIPENDSET) nmi_pending_ = true;
      if (v & PENDSVSET) pendsv_pending_ = true;
      else if (v & PENDSVCLR) pendsv_pending_ = false;
      if (v & PENDSTSET) systick_pending_ = true;
      else if (v & PENDSTCLR) systick_pending_ = false;
      if (before[0] != nmi_pending_ || before[1] != pendsv_pending_ || before[2] != systick_pending_)
        for (auto& listener : pend_listeners_) listener();
      break;
    }
    case VTOR: {
      const uint32_t v = merged(vtor_);
      if (v & ~kVtorWritable) report("VTOR " + hex(v) + ": bits outside TBLOFF (29:7) ignored");
      vtor_ = v & kVtorWritable;
      break;
    }
    case AIRCR: {
      // Only a whole-word write carrying the key takes effect.
      if (mask != 0xFFFFFFFFu || (value >> 16) != kVectKey) {
        report("AIRCR written without VECTKEY 0x05FA: ignored");
        break;
      }
      prigroup_ = (value >> 8) & 7u;
      if (value & (VECTRESET | VECTCLRACTIVE)) report("AIRCR VECTRESET/VECTCLRACTIVE are for debug use only");
      if ((value & SYSRESETREQ) && reset_listener_) reset_listener_();
      break;
    }
    case SCR: scr_ = merged(scr_) & kScrWritable; break;
    case CCR: ccr_ = merged(ccr_) & kCcrWritable; break;
    case SHPR1:
    case SHPR1 + 4:
    case SHPR3: {
      const unsigned i = (offset - SHPR1) / 4;
      shpr_[i] = merged(shpr_[i]) & kShprWritable[i];
      break;
    }
    case SHCSR: shcsr_ = merged(shcsr_) & kShcsrWritable; break;
    // Fault status registers: write 1 to clear.
    case CFSR: cfsr_ &= ~(value & mask); break;
    case HFSR: hfsr_ &= ~(value & mask); break;
    case DFSR: dfsr_ &= ~(value & mask); break;
    case MMFAR: mmfar_ = merged(mmfar_); break;
    case BFAR: bfar_ = merged(bfar_); break;
    case AFSR: afsr_ &= ~(value & mask); break;
    case CPACR: {
      cpacr_ = merged(cpacr_) & kCpacrWritable;
      const uint32_t cp10 = (cpacr_ >> 20) & 3u, cp11 = (cpacr_ >> 22) & 3u;
      if (cp10 != cp11) report("CPACR CP10 and CP11 differ: floating-point access is unpredictable");
      break;
    }
    default:
      if (offset >= ID_FIRST && offset <= ID_LAST) break;  // read-only feature registers
      report("write to reserved offset " + std::to_string(offset));
  }
}

}  // namespace sim
