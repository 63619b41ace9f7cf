#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "hex.h"

namespace sim {

void Bus::map(uint32_t base, uint32_t size, Peripheral& model) {
  auto next = std::upper_bound(ranges_.begin(), ranges_.end(), base,
                               [](uint32_t a, const Range& r) { return a < r.base; });
  if (next != ranges_.end() && next->base < base + size) throw std::logic_error("bus ranges overlap: " + model.name());
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->base + prev->size > base) throw std::logic_error("bus ranges overlap: " + model.name());
  }
  ranges_.insert(next, Range{base, size, &model});
  last_hit_ = 0;
  // One bit a block; a model mapped at two ranges keeps its first. Past 63 blocks the bits are
  // shared, which makes a declaration reach more, never less.
  if (model.reach() == (kReachEverything & ~kReachCore)) model.set_reach(Reach{1} << (models_++ % 63));
}

Peripheral* Bus::search(uint32_t address, uint32_t* offset) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint32_t a, const Range& r) { return a < r.base; });
  if (it == ranges_.begin()) return nullptr;
  --it;
  if (address - it->base >= it->size) return nullptr;
  last_hit_ = static_cast<size_t>(it - ranges_.begin());
  if (offset != nullptr) *offset = address - it->base;
  return it->model;
}

uint32_t Bus::read(uint32_t address, unsigned size) {
  clock_.advance_cycles(access_cycles_);
  uint32_t offset = 0;
  Peripheral* model = find(address, &offset);
  uint32_t value = 0;
  if (model != nullptr) {
    value = model->read(offset, size);
  } else {
    report_unmodelled_read(address);
  }
  log(address, value, size, false, model != nullptr);
  return value;
}

void Bus::write(uint32_t address, unsigned size, uint32_t value) {
  clock_.advance_cycles(access_cycles_);
  uint32_t offset = 0;
  Peripheral* model = find(address, &offset);
  if (model != nullptr) {
    // Before the write, so that what it schedules is declared afresh and stays as declared.
    clock_.written(model->grounds_written(offset));
    model->write(offset, size, value);
  } else {
    report_unmodelled_write(address, value);
  }
  log(address, value, size, true, model != nullptr);
}

void Bus::report_unmodelled_read(uint32_t address) {
  diagnostics_.report(clock_.now(), "bus", "read of unmodelled address " + hex(address));
}

void Bus::report_unmodelled_write(uint32_t address, uint32_t value) {
  diagnostics_.report(clock_.now(), "bus", "write of " + hex(value) + " to unmodelled address " + hex(address));
}

void Bus::log_repeated(const Repeated* pass, size_t count, uint64_t first, uint64_t period, uint64_t passes) {
  if (count == 0 || passes == 0) return;
  if (count == 1) return log_repeated_access(*pass, first, period, passes);
  Run& run = runs_[run_count_++ % kLogSize];
  run.order = count_;
  run.total = count * passes;
  run.single = false;
  run.pass.resize(count);  // the slot's buffers are reused: no allocation once warm
  run.mapped.resize(count);
  for (size_t i = 0; i < count; ++i) {
    run.pass[i] = pass[i];
    run.mapped[i] = find(pass[i].address) != nullptr;
  }
  run.first = first;
  run.period = period;
  run.rate = clock_.rate();
  count_ += run.total;
  tell_observer(run, 0);
}

inline bool Bus::lengthen(Run& run, const Repeated& access, uint64_t first, uint64_t period, uint64_t passes) {
  // Only the latest accesses, this very one again, at the same rate.
  if (!run.single || run.order + run.total != count_) return false;
  const Repeated& r = run.one;
  if (r.address != access.address || r.value != access.value || r.size != access.size || r.write != access.write ||
      r.cycle != access.cycle)
    return false;
  const Clock::Rate rate = clock_.rate();
  if (rate.epoch != run.rate.epoch || rate.epoch_cycles != run.rate.epoch_cycles || rate.hz != run.rate.hz) return false;
  // The spacing the lengthened run keeps: its own, or (one access so far) the step to this one.
  const uint64_t last = run.first + (run.total - 1) * run.period;
  if (first <= last) return false;
  const uint64_t step = run.total > 1 ? run.period : first - run.first;
  if (first - last != step || (passes > 1 && period != step)) return false;
  run.period = step;
  return true;
}

void Bus::log_repeated_access(const Repeated& access, uint64_t first, uint64_t period, uint64_t passes) {
  if (passes == 0) return;
  if (run_count_ != 0) {
    Run& latest = runs_[(run_count_ - 1) % kLogSize];
    if (lengthen(latest, access, first, period, passes)) {
      const uint64_t from = latest.total;
      latest.total += passes;
      count_ += passes;
      return tell_observer(latest, from);
    }
  }
  Run& run = runs_[run_count_++ % kLogSize];
  run.order = count_;
  run.total = passes;
  run.single = true;
  run.one = access;
  run.one_mapped = find(access.address) != nullptr;
  run.first = first;
  run.period = period;
  run.rate = clock_.rate();
  count_ += passes;
  tell_observer(run, 0);
}

void Bus::tell_observer(const Run& run, uint64_t from) const {
  if (!observer_) return;
  for (uint64_t i = from; i < run.total; ++i) observer_(repeated_access(run, i));
}

BusAccess Bus::repeated_access(const Run& run, uint64_t index) const {
  const uint64_t n = run.pass_size();
  const Repeated& r = run.access(index % n);
  const uint64_t cycle = run.first + (index / n) * run.period + r.cycle;
  return BusAccess{run.rate.time_of(cycle), r.address, r.value, r.size, r.write, run.access_mapped(index % n)};
}

std::vector<BusAccess> Bus::recent() const {
  // The last kLogSize of all accesses: those made one by one from the ring, the others from
  // the runs that hold them, in the order they were made.
  const uint64_t from = count_ < kLogSize ? 0 : count_ - kLogSize;
  std::vector<std::pair<uint64_t, BusAccess>> found;
  const uint64_t logged = logged_ < kLogSize ? logged_ : kLogSize;
  for (uint64_t i = logged_ - logged; i < logged_; ++i)
    if (order_[i % kLogSize] >= from) found.emplace_back(order_[i % kLogSize], log_[i % kLogSize]);
  const uint64_t runs = run_count_ < kLogSize ? run_count_ : kLogSize;
  for (uint64_t k = run_count_ - runs; k < run_count_; ++k) {
    const Run& run = runs_[k % kLogSize];
    if (run.order + run.total <= from) continue;
    for (uint64_t i = run.order < from ? from - run.order : 0; i < run.total; ++i)
      found.emplace_back(run.order + i, repeated_access(run, i));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BusAccess> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace sim
