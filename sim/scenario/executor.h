// What runs the firmware for a scenario: the CPU emulator on the image, or any other driver of
// the board that advances its clock.
#pragma once

#include <optional>

#include "../core/stop_reason.h"
#include "../core/time.h"
#include "trace.h"

namespace sim::scenario {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs until virtual time `t`, a stop request or a fault.
  virtual StopReason run_until(Picos t) = 0;
  // May be called from a model's callback during run_until: the run stops soon after.
  virtual void request_stop() = 0;
  // The core's reset: it starts again from the reset vector with memory as the image loads it.
  // The board's models are the caller's to reset.
  virtual void reset() = 0;
  // The fault that ended the last run, as the trace reports it.
  virtual std::optional<FaultEvent> fault() const = 0;
};

}  // namespace sim::scenario
