// quilmor-sim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace sim::app {

struct Options {
  std::string image;
  std::optional<std::string> scenario;
  std::optional<Picos> until;
  std::optional<std::string> trace;  // "-" for standard output
  bool bus = false;
  bool realtime = false;
  bool interactive = false;
  bool fast_forward = true;
  bool log = false;  // a plain log for people on standard output instead of the trace
  bool help = false;
  std::vector<std::string> board;  // "KEY=VALUE" corners, in the order given
  std::optional<int> serve;        // --serve: the web twin on this port (0: any free one)
  std::string serve_address = "127.0.0.1";
  std::optional<std::string> record;  // write what the person did as a scenario
  // The engineer's tools: a GDB server on 127.0.0.1, a value-change dump of the pins.
  std::optional<uint16_t> gdb_port;        // 0: any free port
  std::optional<std::string> vcd;          // the VCD file
  std::optional<std::string> vcd_pins;     // "PB6,PB7,..."; all the wired pins when unset
};

// The web twin's port when --serve names none.
constexpr int kDefaultServePort = 8018;

// Parses argv; on a mistake returns nullopt and sets `error` to one line.
std::optional<Options> parse_options(int argc, char** argv, const std::string& default_image, std::string& error);

extern const char* const kUsage;

// Why `path` cannot be the firmware image (missing, not ELF, not 32-bit ARM), or nullopt.
std::optional<std::string> check_image(const std::string& path);

}  // namespace sim::app
