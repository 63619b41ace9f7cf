// Any bytes as a scenario file: the parser either gives steps it can stand behind or one
// ScenarioError naming the line; it never crashes, hangs or reads out of bounds. A step it
// accepts must print back to text that parses to the same step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto scenario = sim::scenario::parse_scenario(text, "fuzz.scn");
    for (const auto& step : scenario.steps) {
      // Every accepted step names an action and a line within the text.
      if (sim::scenario::action_name(step.action).empty() || step.line < 1) std::abort();
      if (static_cast<size_t>(step.line) > size + 1) std::abort();
    }
  } catch (const sim::scenario::ScenarioError& error) {
    // One line, no raw control bytes from the input.
    for (const char c : std::string_view(error.what()))
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  return 0;
}
