#include "nvic.h"

#include <bit>

namespace sim {
namespace {
// Register offsets within the block mapped at 0xE000E100.
constexpr uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200, kIp = 0x300;
constexpr int kWords = 8;  // 8 words of 32 bits each, of which the chip implements 82 bits
bool in_bank(uint32_t offset, uint32_t base) { return offset >= base && offset < base + kWords * 4; }
}  // namespace

Nvic::Nvic(Clock& clock, Diagnostics& diagnostics, Scb& scb)
    : WordPeripheral("NVIC"), clock_(clock), diagnostics_(diagnostics), scb_(scb) {
  for (int e = 1; e < kFirstDeviceException; ++e) enabled_.set(e);
  scb_.on_pend_change([this] { sync_from_scb(); });
  scb_.set_icsr_status([this] { return icsr_status(); });
}

void Nvic::reset() {
  pending_.reset();
  active_.reset();
  enabled_.reset();
  for (int e = 1; e < kFirstDeviceException; ++e) enabled_.set(e);
  for (auto& p : irq_priority_) p = 0;
  sync_from_scb();
}

void Nvic::sync_from_scb() {
  for (unsigned e : {Scb::kNmi, Scb::kPendSv, Scb::kSysTick}) pending_.set(e, scb_.pending(e));
}

void Nvic::set_pending(int exception) {
  if (exception <= 0 || exception >= kExceptions) return;
  pending_.set(exception);
  if (in_scb(exception)) scb_.set_pending(static_cast<unsigned>(exception), true);
}
void Nvic::clear_pending(int exception) {
  if (exception <= 0 || exception >= kExceptions) return;
  pending_.reset(exception);
  if (in_scb(exception)) scb_.set_pending(static_cast<unsigned>(exception), false);
}
void Nvic::activate(int exception) {
  clear_pending(exception);
  active_.set(exception);
}

uint32_t Nvic::icsr_status() const {
  int current = 0, count = 0;
  for (int e = 1; e < kExceptions; ++e) {
    if (!active_.test(e)) continue;
    ++count;
    if (current == 0 || priority(e) < priority(current)) current = e;
  }
  uint32_t status = static_cast<uint32_t>(current);                                  // VECTACTIVE
  if (count <= 1) status |= 1u << 11;                                               // RETTOBASE
  status |= static_cast<uint32_t>(highest_pending(nullptr)) << 12;                  // VECTPENDING
  if ((pending_ >> kFirstDeviceException).any()) status |= 1u << 22;                // ISRPENDING
  return status;
}
void Nvic::deactivate(int exception) { active_.reset(exception); }

int Nvic::priority(int exception) const {
  if (exception < 4) return exception == kHardFault ? -1 : -2;  // fixed: HardFault -1, NMI -2
  if (exception < kFirstDeviceException) return scb_.system_handler_priority(static_cast<unsigned>(exception)) & kPriorityMask;
  return irq_priority_[exception - kFirstDeviceException];
}

int Nvic::highest_pending(uint8_t* priority_out) const {
  const auto candidates = pending_ & enabled_;
  int best = 0;
  int best_priority = 0x100;
  if (candidates.none()) return 0;  // the usual answer, asked before every block
  // Only the set bits, 64 at a time, in rising order: the lowest number still wins a tie.
  static_assert(kExceptions <= 128, "two 64-bit words hold every exception");
  static const std::bitset<kExceptions> kLow64{~0ull};
  const uint64_t words[] = {(candidates & kLow64).to_ullong(), (candidates >> 64).to_ullong()};
  for (int w = 0; w < 2; ++w) {
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const int e = w * 64 + std::countr_zero(bits);
      if (e == 0) continue;
      const int p = priority(e);
      if (p < best_priority) {
        best = e;
        best_priority = p;
      }
    }
  }
  if (priority_out != nullptr && best != 0) *priority_out = static_cast<uint8_t>(best_priority < 0 ? 0 : best_priority);
  return best;
}

uint32_t Nvic::bits_word(const std::bitset<kExceptions>& set, int word) const {
  uint32_t v = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const int e = kFirstDeviceException + word * 32 + bit;
    if (e < kExceptions && set.test(e)) v |= 1u << bit;
  }
  return v;
}

template <typename F>
void Nvic::for_bits(int word, uint32_t value, F&& f) {
  for (int bit = 0; bit < 32; ++bit) {
    const int e = kFirstDeviceException + word * 32 + bit;
    if ((value >> bit) & 1u && e < kExceptions) f(e);
  }
}

uint32_t Nvic::read_word(uint32_t offset) {
  const int word = static_cast<int>((offset & 0x7Fu) / 4);
  if (in_bank(offset, kIser) || in_bank(offset, kIcer)) return bits_word(enabled_, word);
  if (in_bank(offset, kIspr) || in_bank(offset, kIcpr)) return bits_word(pending_, word);
  if (in_bank(offset, kIabr)) return bits_word(active_, word);
  if (offset >= kIp && offset < kIp + 240) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t irq = offset - kIp + i;
      if (irq < kDeviceIrqs) v |= uint32_t{irq_priority_[irq]} << (8 * i);
    }
    return v;
  }
  diagnostics_.report(clock_.now(), name(), "read of reserved offset " + std::to_string(offset));
  return 0;
}

void Nvic::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  const int word = static_cast<int>((offset & 0x7Fu) / 4);
  value &= mask;
  if (in_bank(offset, kIser)) {
    for_bits(word, value, [&](int e) { enabled_.set(e); });
  } else if (in_bank(offset, kIcer)) {
    for_bits(word, value, [&](int e) { enabled_.reset(e); });
  } else if (in_bank(offset, kIspr)) {
    for_bits(word, value, [&](int e) { pending_.set(e); });
  } else if (in_bank(offset, kIcpr)) {
    for_bits(word, value, [&](int e) { pending_.reset(e); });
  } else if (in_bank(offset, kIabr)) {
    diagnostics_.report(clock_.now(), name(), "write to the read-only IABR registers");
  } else if (offset >= kIp && offset < kIp + 240) {
    for (int i = 0; i < 4; ++i) {
      const uint32_t irq = offset - kIp + i;
      if (irq < kDeviceIrqs && ((mask >> (8 * i)) & 0xFFu))
        irq_priority_[irq] = static_cast<uint8_t>((value >> (8 * i)) & kPriorityMask);
    }
  } else {
    diagnostics_.report(clock_.now(), name(), "write to reserved offset " + std::to_string(offset));
  }
}

}  // namespace sim
