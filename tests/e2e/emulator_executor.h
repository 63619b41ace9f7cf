// Runs a scenario's firmware on the emulated core: the scenario runner's executor over
// sim::Emulator, translating its stops and faults into the trace's terms.
#pragma once

#include <optional>

#include "cpu/emulator.h"
#include "scenario/executor.h"
#include "scenario/trace.h"

namespace e2e {

class EmulatorExecutor : public sim::scenario::Executor {
 public:
  explicit EmulatorExecutor(sim::Emulator& cpu) : cpu_(cpu) {}

  sim::scenario::StopReason run_until(sim::Picos t) override {
    switch (cpu_.run_until(t).reason) {
      case sim::StopReason::kTimeReached:
        return sim::scenario::StopReason::reached;
      case sim::StopReason::kFault:
        return sim::scenario::StopReason::fault;
      default:  // a stop request, a breakpoint or an exit all end the run here
        return sim::scenario::StopReason::requested;
    }
  }

  void request_stop() override { cpu_.request_stop(); }

  std::optional<sim::scenario::FaultEvent> fault() const override {
    const auto& f = cpu_.fault();
    if (!f) return std::nullopt;
    sim::scenario::FaultEvent e{f->when, f->exception, f->pc, f->lr, f->address, f->detail, {}};
    for (const sim::BusAccess& a : f->recent) e.recent.push_back({a.when, a.write, a.address, a.value, a.size});
    return e;
  }

 private:
  sim::Emulator& cpu_;
};

}  // namespace e2e
