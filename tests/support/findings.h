// The questions tests ask of what the models found.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"
#include "periph/i2c_bus.h"

namespace test_support {

// A finding whose message holds `text`, from `source` ("RCC", "I2C1") unless that is empty.
inline bool has_finding(const sim::Diagnostics& diagnostics, std::string_view text, std::string_view source = {}) {
  return std::any_of(diagnostics.findings().begin(), diagnostics.findings().end(), [&](const sim::Finding& f) {
    return (source.empty() || f.source == source) && f.message.find(text) != std::string::npos;
  });
}

// The findings that are not about the wiring itself: a bus pulled up only by the pins' own
// resistors rises slower than standard mode allows, the one finding a run on such a board
// carries (a builder adds external pull-ups).
inline std::vector<sim::Finding> apart_from_wiring(const sim::Diagnostics& diagnostics) {
  std::vector<sim::Finding> out;
  for (const sim::Finding& f : diagnostics.findings())
    if (!sim::is_wiring_finding(f)) out.push_back(f);
  return out;
}
inline bool clean_apart_from_wiring(const sim::Diagnostics& diagnostics) {
  return apart_from_wiring(diagnostics).empty();
}
inline int wiring_findings(const sim::Diagnostics& diagnostics) {
  return static_cast<int>(diagnostics.findings().size() - apart_from_wiring(diagnostics).size());
}

}  // namespace test_support
