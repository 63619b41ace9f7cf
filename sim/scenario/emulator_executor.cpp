#include "emulator_executor.h"

namespace sim::scenario {

StopReason EmulatorExecutor::run_until(Picos t) { return emulator_.run_until(t).reason; }

std::optional<FaultEvent> EmulatorExecutor::fault() const {
  if (!emulator_.fault()) return std::nullopt;
  return fault_event(*emulator_.fault());
}

FaultEvent fault_event(const Fault& fault) {
  FaultEvent event{fault.when, fault.exception, fault.pc, fault.lr, fault.address, fault.detail, {}};
  for (const auto& access : fault.recent)
    event.recent.push_back({access.when, access.write, access.address, access.value, access.size});
  return event;
}

}  // namespace sim::scenario
