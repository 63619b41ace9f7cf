#include "bus.h"

#include <cstdio>
#include <stdexcept>

#include "hex.h"

namespace sim {

void Bus::map(uint32_t base, uint32_t size, Peripheral& model) {
  auto next = ranges_.lower_bound(base);
  if (next != ranges_.end() && next->first < base + size) throw std::logic_error("bus ranges overlap: " + model.name());
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > base) throw std::logic_error("bus ranges overlap: " + model.name());
  }
  ranges_.emplace(base, Range{size, &model});
}

Peripheral* Bus::find(uint32_t address, uint32_t* offset) const {
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin()) return nullptr;
  --it;
  if (address - it->first >= it->second.size) return nullptr;
  if (offset != nullptr) *offset = address - it->first;
  return it->second.model;
}

uint32_t Bus::read(uint32_t address, unsigned size) {
  clock_.advance_cycles(access_cycles_);
  uint32_t offset = 0;
  Peripheral* model = find(address, &offset);
  uint32_t value = 0;
  if (model != nullptr) {
    value = model->read(offset, size);
  } else {
    diagnostics_.report(clock_.now(), "bus", "read of unmodelled address " + hex(address));
  }
  log({clock_.now(), address, value, static_cast<uint8_t>(size), false, model != nullptr});
  return value;
}

void Bus::write(uint32_t address, unsigned size, uint32_t value) {
  clock_.advance_cycles(access_cycles_);
  uint32_t offset = 0;
  Peripheral* model = find(address, &offset);
  if (model != nullptr) {
    model->write(offset, size, value);
  } else {
    diagnostics_.report(clock_.now(), "bus", "write of " + hex(value) + " to unmodelled address " + hex(address));
  }
  log({clock_.now(), address, value, static_cast<uint8_t>(size), true, model != nullptr});
}

void Bus::log(const BusAccess& access) {
  log_[count_ % kLogSize] = access;
  ++count_;
  if (observer_) observer_(access);
}

std::vector<BusAccess> Bus::recent() const {
  std::vector<BusAccess> out;
  const uint64_t n = count_ < kLogSize ? count_ : kLogSize;
  for (uint64_t i = count_ - n; i < count_; ++i) out.push_back(log_[i % kLogSize]);
  return out;
}

}  // namespace sim
