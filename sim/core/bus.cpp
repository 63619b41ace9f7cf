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

std::vector<BusAccess> Bus::recent() const {
  std::vector<BusAccess> out;
  const uint64_t n = count_ < kLogSize ? count_ : kLogSize;
  for (uint64_t i = count_ - n; i < count_; ++i) out.push_back(log_[i % kLogSize]);
  return out;
}

}  // namespace sim
