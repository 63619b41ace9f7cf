#include "tim.h"

#include <algorithm>

namespace sim {
namespace {
// RM0090 17.4 / 18.4: register offsets.
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                   CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34,
                   CCR4 = 0x40, BDTR = 0x44, DCR = 0x48, DMAR = 0x4C, OR = 0x50;
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kCms = 3u << 5, kArpe = 1u << 7;
constexpr uint32_t kUg = 1u << 0, kUif = 1u << 0;
constexpr uint32_t kMoe = 1u << 15, kOssr = 1u << 11, kOssi = 1u << 10;
constexpr uint32_t kHalf = 0xFFFFu;

int channels_of(int number) {
  switch (number) {
    case 1: case 2: case 3: case 4: case 5: case 8: return 4;
    case 9: case 12: return 2;
    case 10: case 11: case 13: case 14: return 1;
    default: return 0;  // TIM6, TIM7: basic timers
  }
}
}  // namespace

Timer::Timer(int number, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled, KernelHz kernel_hz)
    : WordPeripheral("TIM" + std::to_string(number)),
      number_(number),
      channels_(channels_of(number)),
      counter_max_(number == 2 || number == 5 ? 0xFFFFFFFFu : kHalf),
      clock_(clock),
      diagnostics_(diagnostics),
      clock_enabled_(std::move(clock_enabled)),
      kernel_hz_(std::move(kernel_hz)),
      arr_(counter_max_),
      arr_active_(counter_max_) {
  for (auto& output : outputs_) output.set_floating(true);
}

void Timer::reset() {
  cancel_events();
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = 0;
  ccmr_[0] = ccmr_[1] = 0;
  psc_ = rcr_ = bdtr_ = dcr_ = or_ = 0;
  arr_ = counter_max_;
  ccr_ = {};
  psc_active_ = 0;
  arr_active_ = counter_max_;
  ccr_active_ = {};
  ref_ = {};
  counting_ = false;
  base_cycle_ = 0;
  base_count_ = 0;
  stopped_count_ = 0;
  sync_clock();
  drive_outputs();
}

unsigned Timer::mode(int ch) const { return (ccmr_[ch / 2] >> (4 + 8 * (ch % 2))) & 7u; }
bool Timer::preload(int ch) const { return (ccmr_[ch / 2] >> (3 + 8 * (ch % 2))) & 1u; }
// RM0090: on TIM2-5 and TIM9-14 CCxE alone enables OCx; on TIM1/TIM8 the table "Output control
// bits for complementary OCx and OCxN channels with break feature" (MOE, OSSI, OSSR, CCxE,
// CCxNE). An output "disabled (not driven by the timer)" is nullopt; the off state drives the
// inactive level CCxP (MOE = 1) or the idle level OISx (MOE = 0; dead time not modelled).
std::optional<bool> Timer::drive_of(int ch) const {
  const bool cce = (ccer_ >> (4 * ch)) & 1u;
  const bool ccp = (ccer_ >> (4 * ch + 1)) & 1u;  // active low
  const bool active = ref_[ch] != ccp;
  if (!is_advanced()) return cce ? std::optional<bool>(active) : std::nullopt;
  const bool ccne = ch < 3 && ((ccer_ >> (4 * ch + 2)) & 1u);  // channel 4 has no OC4N
  if (bdtr_ & kMoe) {
    if (cce) return active;
    if (ccne && (bdtr_ & kOssr)) return ccp;
    return std::nullopt;
  }
  if (!(bdtr_ & kOssi) || (!cce && !ccne)) return std::nullopt;
  return ((cr2_ >> (8 + 2 * ch)) & 1u) != 0;  // OISx
}

uint64_t Timer::cycle_now() const {
  if (hz_ == 0) return anchor_cycle_;
  return anchor_cycle_ + whole_periods(clock_.now() - anchor_time_, hz_);
}

// Rounded up, so that at the returned instant cycle_now() has reached `cycle`.
Picos Timer::time_of(uint64_t cycle) const {
  const auto span = static_cast<unsigned __int128>(cycle - anchor_cycle_) * kPicosPerSecond;
  return anchor_time_ + static_cast<Picos>((span + hz_ - 1) / hz_);
}

uint32_t Timer::top() const {
  // A counter already past ARR (ARR lowered without preload) runs on to its end and wraps.
  return base_count_ <= arr_active_ ? arr_active_ : counter_max_;
}

uint32_t Timer::counter() const {
  if (!counting_) return stopped_count_;
  const uint64_t now = cycle_now();
  if (now <= base_cycle_) return base_count_;
  const uint64_t ticks = (now - base_cycle_) / (static_cast<uint64_t>(psc_active_) + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(base_count_ + ticks, top()));
}

void Timer::report(const std::string& message) { diagnostics_.report(clock_.now(), name(), message); }

bool Timer::sync_clock() {
  const uint32_t hz = kernel_hz_();
  const bool gate = clock_enabled_();
  if (hz != hz_) {
    anchor_cycle_ = cycle_now();
    anchor_time_ = clock_.now();
    hz_ = hz;
  }
  gate_ = gate;
  const bool should_count = (cr1_ & kCen) && gate_ && hz_ > 0;
  if (should_count == counting_) return false;
  if (should_count) {
    start(stopped_count_);
  } else {
    stop();
  }
  return true;
}

void Timer::clock_changed() {
  const uint32_t before = hz_;
  if (!sync_clock() && counting_ && before != hz_) reschedule();
}

void Timer::start(uint32_t count) {
  counting_ = true;
  base_cycle_ = cycle_now();
  base_count_ = count;
  refresh(count);
  reschedule();
}

void Timer::stop() {
  stopped_count_ = counter();
  counting_ = false;
  cancel_events();
}

void Timer::update_event(bool from_overflow) {
  psc_active_ = psc_;
  arr_active_ = arr_;
  ccr_active_ = ccr_;
  if (from_overflow || !(cr1_ & kUrs)) sr_ |= kUif;
}

void Timer::match_action(int ch) {
  switch (mode(ch)) {
    case kActiveOnMatch: ref_[ch] = true; break;
    case kInactiveOnMatch: ref_[ch] = false; break;
    case kToggle: ref_[ch] = !ref_[ch]; break;
    default: break;  // PWM levels follow from the count; frozen and forced ignore matches
  }
}

void Timer::on_overflow(uint64_t cycle) {
  if (sync_clock() || !counting_) return;
  base_cycle_ = cycle;
  base_count_ = 0;
  if (!(cr1_ & kUdis)) update_event(true);
  if (cr1_ & kOpm) {
    // One-pulse mode: the counter stops at the update event.
    cr1_ &= ~kCen;
    stopped_count_ = 0;
    counting_ = false;
  }
  for (int ch = 0; ch < channels_; ++ch) {
    if (ccr_active_[ch] == 0) {
      sr_ |= 2u << ch;
      match_action(ch);
    }
  }
  refresh(0);
  reschedule();
}

void Timer::on_match(int ch) {
  if (sync_clock()) return;
  sr_ |= 2u << ch;  // CCxIF
  match_action(ch);
  refresh(counter());
}

void Timer::refresh(uint32_t count) {
  for (int ch = 0; ch < channels_; ++ch) {
    switch (mode(ch)) {
      case kPwm1: ref_[ch] = count < ccr_active_[ch]; break;
      case kPwm2: ref_[ch] = !(count < ccr_active_[ch]); break;
      case kForceInactive: ref_[ch] = false; break;
      case kForceActive: ref_[ch] = true; break;
      default: break;
    }
  }
  drive_outputs();
}

void Timer::drive_outputs() {
  for (int ch = 0; ch < channels_; ++ch) {
    const std::optional<bool> drive = drive_of(ch);
    // Released, the output keeps its last level; the pin it reaches does not look at it.
    outputs_[ch].set(drive.value_or(outputs_[ch].level()), !drive);
  }
}

void Timer::cancel_events() {
  for (Clock::EventId id : events_) clock_.cancel(id);
  events_.clear();
}

void Timer::reschedule() {
  cancel_events();
  if (!counting_) return;
  const uint64_t tick = static_cast<uint64_t>(psc_active_) + 1;
  const uint32_t last = top();
  const uint32_t count = counter();
  const uint64_t overflow = base_cycle_ + (static_cast<uint64_t>(last) - base_count_ + 1) * tick;
  // The update event sets UIF, loads the shadow registers and starts the period's outputs; a
  // compare match sets CCxIF and moves OCxREF, so its pins (RM0090, TIM2 to TIM5: time-base
  // unit, output compare and PWM modes). Neither pends anything while TIMx_DIER enables no
  // interrupt or DMA request, the only way either reaches the core: then they reach this timer
  // and its pins' ports only, and lead to nothing else (the next period's events reach the
  // same). DIER set, and they reach everything; a write to the timer or the clock tree widens
  // them until they are scheduled again.
  const std::optional<Clock::Narrow> narrow =
      dier_ == 0 ? std::optional<Clock::Narrow>(Clock::Narrow{reach() | pins_reach_, Clock::kNoLead, reach() | clock_tree_reach_})
                 : std::nullopt;
  auto at = [&](uint64_t cycle, Clock::Action action) {
    return narrow ? clock_.schedule_at(time_of(cycle), std::move(action), *narrow)
                  : clock_.schedule_at(time_of(cycle), std::move(action));
  };
  events_.push_back(at(overflow, [this, overflow] { on_overflow(overflow); }));
  for (int ch = 0; ch < channels_; ++ch) {
    const unsigned m = mode(ch);
    if (m == kFrozen || m == kForceInactive || m == kForceActive) continue;
    const uint32_t ccr = ccr_active_[ch];
    if (ccr <= count || ccr > last) continue;  // no match left in this period
    const uint64_t match = base_cycle_ + (static_cast<uint64_t>(ccr) - base_count_) * tick;
    events_.push_back(at(match, [this, ch] { on_match(ch); }));
  }
}

void Timer::check_unmodelled(uint32_t offset) {
  switch (offset) {
    case CR1:
      if (cr1_ & (kDir | kCms)) report("down and centre-aligned counting are not modelled");
      break;
    case CCMR1:
    case CCMR2:
      for (int ch = 0; ch < channels_; ++ch) {
        if ((ccmr_[ch / 2] >> (8 * (ch % 2))) & 3u) {
          report("channel " + std::to_string(ch + 1) + " set to input capture, which is not modelled");
        }
      }
      break;
    case CCER:
      if (is_advanced() && (ccer_ & 0x0444u)) report("complementary outputs are not modelled");
      break;
    case SMCR:
      if (smcr_) report("slave mode and external clocks are not modelled");
      break;
    case DIER:
      if (dier_) report("interrupt and DMA requests are not modelled");
      break;
    case RCR:
      if (rcr_) report("the repetition counter is not modelled");
      break;
    case DCR:
    case DMAR:
      report("DMA bursts are not modelled");
      break;
    default: break;
  }
}

uint32_t Timer::read_word(uint32_t offset) {
  sync_clock();
  if (!gate_) return 0;
  switch (offset) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case SMCR: return smcr_;
    case DIER: return dier_;
    case SR: return sr_;
    case EGR: return 0;  // write-only
    case CCMR1: return ccmr_[0];
    case CCMR2: return ccmr_[1];
    case CCER: return ccer_;
    case CNT: return counter();
    case PSC: return psc_;
    case ARR: return arr_;
    case RCR: return rcr_;
    case BDTR: return bdtr_;
    case DCR: return dcr_;
    case DMAR: return 0;
    case OR: return or_;
    default:
      if (offset >= CCR1 && offset <= CCR4) return ccr_[(offset - CCR1) / 4];
      report("read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void Timer::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  sync_clock();
  if (!gate_) {
    report("write while the timer's clock is off (ignored)");
    return;
  }
  const uint32_t v = value & mask;
  auto merge = [&](uint32_t old, uint32_t width) { return ((old & ~mask) | v) & width; };

  // Registers this timer does not have.
  const bool missing_ccr = offset >= CCR1 && offset <= CCR4 && static_cast<int>((offset - CCR1) / 4) >= channels_;
  const bool missing_ccmr = (offset == CCMR1 && channels_ == 0) || (offset == CCMR2 && channels_ <= 2);
  const bool missing_advanced = (offset == RCR || offset == BDTR) && !is_advanced();
  if (missing_ccr || missing_ccmr || missing_advanced) {
    report("write to offset " + std::to_string(offset) + ", which this timer does not have (ignored)");
    return;
  }

  switch (offset) {
    case CR1: {
      cr1_ = merge(cr1_, 0x3FFu);
      check_unmodelled(CR1);
      sync_clock();  // CEN may have changed
      if (counting_) reschedule();  // ARPE, UDIS
      break;
    }
    case CR2: cr2_ = merge(cr2_, kHalf); drive_outputs(); break;  // OISx
    case SMCR: smcr_ = merge(smcr_, kHalf); check_unmodelled(SMCR); break;
    case DIER: dier_ = merge(dier_, kHalf); check_unmodelled(DIER); break;
    case SR: sr_ &= v | ~mask; break;  // flags clear on writing 0
    case EGR: {
      const uint32_t events = v & kHalf;
      for (int ch = 0; ch < channels_; ++ch) {
        if (events & (2u << ch)) sr_ |= 2u << ch;  // CCxG
      }
      if (events & kUg) {
        // Re-initialises counter and prescaler; loads the shadows unless updates are disabled.
        if (!(cr1_ & kUdis)) update_event(false);
        if (counting_) {
          base_cycle_ = cycle_now();
          base_count_ = 0;
        } else {
          stopped_count_ = 0;
        }
        refresh(0);
        reschedule();
      }
      break;
    }
    case CCMR1:
    case CCMR2:
      ccmr_[(offset - CCMR1) / 4] = merge(ccmr_[(offset - CCMR1) / 4], kHalf);
      check_unmodelled(offset);
      refresh(counter());
      reschedule();
      break;
    case CCER:
      ccer_ = merge(ccer_, kHalf);
      check_unmodelled(CCER);
      drive_outputs();
      break;
    case CNT: {
      const uint32_t count = merge(counter(), counter_max_);
      if (counting_) {
        base_cycle_ = cycle_now();
        base_count_ = count;
      } else {
        stopped_count_ = count;
      }
      refresh(count);
      reschedule();
      break;
    }
    case PSC: psc_ = merge(psc_, kHalf); break;  // taken at the next update event
    case ARR:
      arr_ = merge(arr_, counter_max_);
      if (!(cr1_ & kArpe)) {
        arr_active_ = arr_;
        reschedule();
      }
      break;
    case RCR: rcr_ = merge(rcr_, 0xFFu); check_unmodelled(RCR); break;
    case BDTR: bdtr_ = merge(bdtr_, kHalf); drive_outputs(); break;
    case DCR: dcr_ = merge(dcr_, kHalf); check_unmodelled(DCR); break;
    case DMAR: check_unmodelled(DMAR); break;
    case OR: or_ = merge(or_, kHalf); break;
    default:
      if (offset >= CCR1 && offset <= CCR4) {
        const int ch = static_cast<int>((offset - CCR1) / 4);
        ccr_[ch] = merge(ccr_[ch], counter_max_);
        if (!preload(ch)) {
          // Without preload the comparator sees the new value at once.
          ccr_active_[ch] = ccr_[ch];
          refresh(counter());
          reschedule();
        }
        break;
      }
      report("write to reserved offset " + std::to_string(offset));
  }
}

}  // namespace sim
