#include "clock.h"

namespace sim {

void Clock::set_core_hz(uint32_t hz) {
  if (hz == core_hz_ || hz == 0) return;
  rate_epoch_ = now_;
  rate_epoch_cycles_ = cycles_;
  core_hz_ = hz;
  for (auto& listener : rate_listeners_) listener();
}

Picos Clock::after_cycles(uint64_t n) const {
  return rate_epoch_ + periods(cycles_ - rate_epoch_cycles_ + n, core_hz_);
}

void Clock::advance_cycles(uint64_t n) {
  // An empty advance ends no later than now: with nothing due by now it has nothing to do.
  if (n == 0 && (queue_.empty() || queue_.begin()->first.first > now_)) return;
  const uint64_t target_cycles = cycles_ + n;
  const Picos planned = after_cycles(n);
  const Picos epoch = rate_epoch_;
  const uint32_t hz = core_hz_;
  run_due(planned);
  // An event may have changed the core clock part-way; the rest of the cycles run at the new rate.
  const Picos end = rate_epoch_ == epoch && core_hz_ == hz
                        ? planned
                        : rate_epoch_ + periods(target_cycles - rate_epoch_cycles_, core_hz_);
  run_due(end);
  cycles_ = target_cycles;
  if (end > now_) now_ = end;
}

void Clock::advance_to(Picos t) {
  if (t <= now_) return;
  run_due(t);
  // Whole cycles that fit into the interval at the current rate.
  const auto since_epoch = static_cast<unsigned __int128>(t - rate_epoch_) * core_hz_ / kPicosPerSecond;
  cycles_ = rate_epoch_cycles_ + static_cast<uint64_t>(since_epoch);
  now_ = t;
}

void Clock::run_due(Picos until) {
  while (!queue_.empty()) {
    auto it = queue_.begin();
    if (it->first.first > until) break;
    const Picos when = it->first.first;
    Action action = std::move(it->second);
    pending_.erase(it->first.second);
    queue_.erase(it);
    if (when > now_) {
      const auto since_epoch = static_cast<unsigned __int128>(when - rate_epoch_) * core_hz_ / kPicosPerSecond;
      cycles_ = rate_epoch_cycles_ + static_cast<uint64_t>(since_epoch);
      now_ = when;
    }
    action();
  }
}

Clock::EventId Clock::schedule_at(Picos when, Action action) {
  if (when < now_) when = now_;
  const EventId id = next_id_++;
  queue_.emplace(std::make_pair(when, id), std::move(action));
  pending_.emplace(id, when);
  return id;
}

void Clock::cancel(EventId id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  queue_.erase(std::make_pair(it->second, id));
  pending_.erase(it);
}

std::optional<Picos> Clock::next_event() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

}  // namespace sim
