// Durations as people write them in scenarios and board settings.
#pragma once

#include <optional>
#include <string_view>

#include "time.h"

namespace sim {

// "0", "250ms", "1.5s", "20us": exact to the picosecond (decimal digits, no floating point).
// A number other than 0 needs its unit. At most a day.
std::optional<Picos> parse_duration(std::string_view text);

}  // namespace sim
