// The CPU emulator as the scenario runner's executor: the image runs on the board's models.
#pragma once

#include "../cpu/emulator.h"
#include "executor.h"

namespace sim::scenario {

class EmulatorExecutor : public Executor {
 public:
  explicit EmulatorExecutor(Emulator& emulator) : emulator_(emulator) {}

  StopReason run_until(Picos t) override;
  void request_stop() override { emulator_.request_stop(); }
  void reset() override { emulator_.reset(); }
  std::optional<FaultEvent> fault() const override;

 private:
  Emulator& emulator_;
};

// The trace's record of a fault the emulator stopped on.
FaultEvent fault_event(const Fault& fault);

}  // namespace sim::scenario
