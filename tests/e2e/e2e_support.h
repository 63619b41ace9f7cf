// One run of the firmware image on the arm's board under a scenario file of this folder, and
// the questions the end-to-end tests ask of it: the screen and the servo pulses at each
// snapshot, the pulse changes over the run, and the compare-register writes that command the
// servos.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "core/bus.h"
#include "core/time.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "scenario/trace.h"

namespace e2e {

using Pulses = std::map<std::string, double>;  // pin -> high time in us
constexpr double kNoPulse = 0.0;
// The timers' tick is a fraction of a microsecond, so a pulse lands within a microsecond of
// what was commanded; a degree is 10 us.
constexpr double kPulseToleranceUs = 1.0;

constexpr double degrees_us(int degrees) { return 500.0 + 10.0 * degrees; }

struct PulseChange {
  sim::Picos t;
  std::string pin;
  double us;
};

struct Screen {
  sim::Picos t;
  double t_ms;
  std::vector<std::string> rows;
};

struct CompareWrite {
  sim::Picos t;
  std::string pin;
  uint32_t value;
};

// The compare register behind each servo pin: TIM5 CH1/CH2, TIM4 CH1/CH2, TIM8 CH1/CH2.
struct CompareRegister {
  const char* pin;
  uint32_t address;
};
constexpr uint32_t kTim4 = 0x40000800, kTim5 = 0x40000C00, kTim8 = 0x40010400;
constexpr uint32_t kCcr1 = 0x34, kCcr2 = 0x38;
inline constexpr CompareRegister kCompareRegisters[] = {
    {"PA0", kTim5 + kCcr1}, {"PA1", kTim5 + kCcr2}, {"PD12", kTim4 + kCcr1},
    {"PD13", kTim4 + kCcr2}, {"PC6", kTim8 + kCcr1}, {"PC7", kTim8 + kCcr2},
};

inline std::string scenario_path(const std::string& name) {
  return std::string(QUILMOR_TEST_DIR) + "/" + name + ".scn";
}

// The board corner the suite runs at: QUILMOR_BOARD="KEY=VALUE[,KEY=VALUE...]" (ctest sets it for
// each corner's label), else the datasheets' typical values.
inline std::vector<std::string> board_corner() {
  std::vector<std::string> settings;
  const char* text = std::getenv("QUILMOR_BOARD");
  if (text == nullptr) return settings;
  std::string rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (comma != 0) settings.push_back(rest.substr(0, comma));
    if (comma == std::string::npos) break;
    rest.erase(0, comma + 1);
  }
  return settings;
}

// The one finding the suite lets through: the wiring itself (the Nunchuk's lines pulled up
// only by the pins' own resistors rise slower than standard mode allows). A builder adds
// external pull-ups; the README says so.
inline bool is_wiring_finding(const sim::scenario::DiagnosticEvent& d) {
  return d.message.rfind("wiring:", 0) == 0;
}

class ArmRun {
 public:
  using Prepare = std::function<void(sim::ArmBoard&)>;

  // `bus_events`: the trace also holds every event on the Nunchuk's I2C bus.
  explicit ArmRun(const std::string& scenario_name, bool bus_events = false)
      : ArmRun(sim::scenario::load_scenario(scenario_path(scenario_name)), bus_events) {}
  // A scenario built by the test; `prepare` may watch the board before the run starts.
  ArmRun(const sim::scenario::Scenario& scenario, bool bus_events, const Prepare& prepare = {},
         std::vector<std::string> board_settings = board_corner())
      : name_(scenario.source) {
    sim::ArmBoard board;
    if (prepare) prepare(board);
    board.chip().bus().set_observer([this](const sim::BusAccess& access) {
      if (!access.write) return;
      for (const CompareRegister& reg : kCompareRegisters) {
        if (access.address == reg.address) writes_.push_back({access.when, reg.pin, access.value});
      }
    });
    sim::Emulator emulator(board.chip(), QUILMOR_IMAGE);
    sim::scenario::EmulatorExecutor executor(emulator);
    sim::scenario::ScenarioRunner runner(board, executor);
    sim::scenario::RunOptions options;
    options.bus_events = bus_events;
    options.board = std::move(board_settings);
    trace_ = runner.run(scenario, options);
    board.chip().bus().set_observer(nullptr);
    // QUILMOR_E2E_TRACE=1 prints the run's trace, one JSON event a line, for a failing case.
    if (const char* dump = std::getenv("QUILMOR_E2E_TRACE"); dump && *dump) {
      std::fprintf(stderr, "%s", trace_.json_lines(false).c_str());
    }
  }

  const sim::scenario::Trace& trace() const { return trace_; }

  // The run ended without a fault, without a model's finding, and with every step applied.
  void expect_clean() const {
    if (const auto* fault = trace_.fault()) {
      ADD_FAILURE() << name_ << ": firmware fault " << fault->exception << " at pc 0x" << std::hex << fault->pc
                    << ": " << fault->detail;
    }
    for (const auto& d : trace_.all<sim::scenario::DiagnosticEvent>()) {
      if (is_wiring_finding(d)) continue;
      ADD_FAILURE() << name_ << ": " << d.source << " at " << sim::to_ms(d.t) << " ms: " << d.message;
    }
    for (const auto& e : trace_.all<sim::scenario::ErrorEvent>()) {
      ADD_FAILURE() << name_ << ": " << e.message;
    }
  }

  const sim::scenario::SnapshotEvent* find_snapshot(const std::string& label) const {
    for (const auto& event : trace_.events) {
      if (const auto* s = std::get_if<sim::scenario::SnapshotEvent>(&event); s && s->label == label) return s;
    }
    return nullptr;
  }

  sim::Picos snapshot_time(const std::string& label) const {
    const auto* s = find_snapshot(label);
    EXPECT_NE(s, nullptr) << name_ << ": no snapshot " << label;
    return s ? s->t : 0;
  }
  double snapshot_time_ms(const std::string& label) const { return sim::to_ms(snapshot_time(label)); }

  void expect_screen(const std::string& label, const std::vector<std::string>& rows) const {
    const auto* s = find_snapshot(label);
    ASSERT_NE(s, nullptr) << name_ << ": no snapshot " << label;
    EXPECT_EQ(std::vector<std::string>(s->lcd.begin(), s->lcd.end()), rows) << name_ << " at " << label;
  }

  std::optional<double> pulse_at(const std::string& label, const std::string& pin) const {
    const auto* s = find_snapshot(label);
    if (!s) return std::nullopt;
    for (const auto& p : s->pulses_us) {
      if (p.pin == pin) return p.us;
    }
    return std::nullopt;
  }

  void expect_pulse(const std::string& label, const std::string& pin, double us) const {
    const std::optional<double> measured = pulse_at(label, pin);
    ASSERT_TRUE(measured.has_value()) << name_ << ": no pulse of " << pin << " at " << label;
    EXPECT_NEAR(*measured, us, kPulseToleranceUs) << name_ << ": " << pin << " at " << label;
  }

  void expect_pulses(const std::string& label, const Pulses& pulses) const {
    for (const auto& [pin, us] : pulses) expect_pulse(label, pin, us);
  }

  // The I2C transfers, each as its START and the events up to its STOP.
  struct Transfer {
    sim::Picos start = 0, stop = 0;
    bool read = false;
    std::vector<uint8_t> bytes;
    // The end of the last byte's acknowledge: a master that sends asks for its STOP here.
    sim::Picos last_byte = 0;
  };
  std::vector<Transfer> transfers() const {
    std::vector<Transfer> out;
    for (const auto& e : trace_.all<sim::scenario::I2cEvent>()) {
      if (e.kind == "start" || e.kind == "restart") out.push_back({e.t, 0, false, {}});
      if (out.empty()) continue;
      if (e.kind == "address" && e.read) out.back().read = *e.read;
      if (e.kind == "byte" && e.byte) {
        out.back().bytes.push_back(*e.byte);
        out.back().last_byte = e.t;
      }
      if (e.kind == "stop") out.back().stop = e.t;
    }
    return out;
  }

  std::vector<PulseChange> pulse_changes() const {
    std::vector<PulseChange> out;
    for (const auto& p : trace_.all<sim::scenario::PulseEvent>()) out.push_back({p.t, p.pin, p.us});
    return out;
  }

  // The pulse widths one pin went through over the run, in order, each within a microsecond of
  // the expected one.
  void expect_pulse_sequence(const std::string& pin, const std::vector<double>& expected) const {
    std::vector<double> seen;
    for (const auto& p : trace_.all<sim::scenario::PulseEvent>()) {
      if (p.pin == pin) seen.push_back(p.us);
    }
    ASSERT_EQ(seen.size(), expected.size()) << name_ << ": pulse changes on " << pin;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_NEAR(seen[i], expected[i], kPulseToleranceUs) << name_ << ": change " << i << " on " << pin;
    }
  }

  // The screens shown in (from, to], in order.
  std::vector<Screen> screens_between(sim::Picos from, sim::Picos to) const {
    std::vector<Screen> out;
    for (const auto& e : trace_.all<sim::scenario::LcdEvent>()) {
      if (e.t > from && e.t <= to) out.push_back({e.t, sim::to_ms(e.t), {e.rows[0], e.rows[1]}});
    }
    return out;
  }

  // Compare-register writes of one pin's channel in [from, to).
  size_t compare_writes(const std::string& pin, sim::Picos from, sim::Picos to) const {
    size_t n = 0;
    for (const auto& w : writes_) {
      if (w.pin == pin && w.t >= from && w.t < to) ++n;
    }
    return n;
  }

  // The first compare-register write of each pin after `since`, in the order they happened.
  std::vector<CompareWrite> first_compare_writes(sim::Picos since) const {
    std::vector<CompareWrite> out;
    for (const auto& w : writes_) {
      if (w.t < since) continue;
      bool seen = false;
      for (const auto& o : out) seen = seen || o.pin == w.pin;
      if (!seen) out.push_back(w);
    }
    return out;
  }

 private:
  std::string name_;
  sim::scenario::Trace trace_;
  std::vector<CompareWrite> writes_;
};

}  // namespace e2e
