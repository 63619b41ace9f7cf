#include "emulator_executor.h"

namespace sim::scenario {

StopReason EmulatorExecutor::run_until(Picos t) {
  switch (emulator_.run_until(t).reason) {
    case sim::StopReason::kTimeReached: return StopReason::reached;
    case sim::StopReason::kFault: return StopReason::fault;
    case sim::StopReason::kExited: return StopReason::exited;
    case sim::StopReason::kStopRequested:
    case sim::StopReason::kBreakpoint: break;
  }
  return StopReason::requested;
}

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
