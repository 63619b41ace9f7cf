#include "board_monitor.h"

#include <cstdio>
#include <variant>

#include "../scenario/scenario.h"

namespace sim::debug {

std::string BoardMonitor::run(const std::string& command) {
  const size_t first = command.find_first_not_of(" \t");
  const std::string cmd = first == std::string::npos ? "" : command.substr(first);
  char buf[160];
  if (cmd.empty() || cmd == "help") return kHelp;
  if (cmd == "time") {
    std::snprintf(buf, sizeof buf, "virtual time %s ms (%llu core cycles)\n", scenario::format_ms(board_.clock().now()).c_str(),
                  static_cast<unsigned long long>(board_.clock().cycles()));
    return buf;
  }
  if (cmd == "lcd") {
    const auto rows = runner_.lcd_rows();
    return "+----------------+\n|" + rows[0] + "|\n|" + rows[1] + "|\n+----------------+\n";
  }
  if (cmd == "pulses") {
    std::string out;
    const auto pulses = runner_.pulses();
    for (size_t i = 0; i < pulses.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%-5s %-11s %8.1f us  %s\n", pulses[i].pin.c_str(), kServoWiring[i].joint,
                    pulses[i].us, pulses[i].state.c_str());
      out += buf;
    }
    return out;
  }
  // The Nunchuk's actions, written as in a scenario.
  try {
    const scenario::Scenario parsed = scenario::parse_scenario("0 " + cmd + "\n", "monitor");
    if (parsed.steps.size() != 1) return "monitor: one command, please (see monitor help)\n";
    const scenario::Action& action = parsed.steps[0].action;
    if (std::holds_alternative<scenario::End>(action) || std::holds_alternative<scenario::BoardSetting>(action) ||
        std::holds_alternative<scenario::Snapshot>(action))
      return "monitor: '" + cmd + "' belongs in a scenario file\n";
    runner_.apply(action);
    return "applied: " + cmd + "\n";
  } catch (const std::exception& error) {
    return std::string("monitor: ") + error.what() + " (see monitor help)\n";
  }
}

}  // namespace sim::debug
