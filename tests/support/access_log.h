// The register accesses a test watches: those of chosen addresses, in order, while the log lives.
// The bus has one observer at a time: the log takes it and leaves none behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/bus.h"

namespace test_support {

// The bus address of a register named through the firmware's own headers (`&TIM8->CCR2`).
inline uint32_t address_of(const volatile void* reg) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg));
}

class AccessLog {
 public:
  AccessLog(sim::Bus& bus, std::vector<uint32_t> addresses) : bus_(bus), addresses_(std::move(addresses)) {
    bus_.set_observer([this](const sim::BusAccess& a) {
      if (std::find(addresses_.begin(), addresses_.end(), a.address) != addresses_.end()) accesses_.push_back(a);
    });
  }
  AccessLog(sim::Bus& bus, const volatile void* reg) : AccessLog(bus, std::vector<uint32_t>{address_of(reg)}) {}
  ~AccessLog() { bus_.set_observer(nullptr); }
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  const std::vector<sim::BusAccess>& accesses() const { return accesses_; }
  uint64_t reads() const { return count(false); }
  uint64_t writes() const { return count(true); }
  void clear() { accesses_.clear(); }

 private:
  uint64_t count(bool write) const {
    return static_cast<uint64_t>(
        std::count_if(accesses_.begin(), accesses_.end(), [write](const sim::BusAccess& a) { return a.write == write; }));
  }

  sim::Bus& bus_;
  std::vector<uint32_t> addresses_;
  std::vector<sim::BusAccess> accesses_;
};

}  // namespace test_support
