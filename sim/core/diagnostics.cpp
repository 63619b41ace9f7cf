#include "diagnostics.h"

#include <cstdio>

namespace sim {

std::string Diagnostics::describe() const {
  std::string out;
  for (const Finding& f : findings_) {
    char when[32];
    std::snprintf(when, sizeof when, "%.6f ms", to_ms(f.when));
    out += std::string(when) + " " + f.source + ": " + f.message + "\n";
  }
  return out;
}

}  // namespace sim
