// What the waveform tests share: quilmor-sim runs that write a VCD and a trace, sigrok-cli on the
// VCD, and the trace's events.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sim_process.h"

namespace vcd_test {

using test_support::CommandResult;
using test_support::read_file;
using test_support::run_command;
using test_support::temp_path;

// sigrok's VCD input makes a sample of every timescale step (1 ns); a tenth of a microsecond is
// fine enough for every line here (I2C bits of 10 us, E pulses of a microsecond and more) and
// keeps a few seconds of capture quick to decode.
constexpr int kDownsample = 100;
constexpr double kSampleUs = kDownsample / 1000.0;

inline std::string scenario(const std::string& name) { return std::string(QUILMOR_TEST_DIR) + "/" + name; }
inline std::string sim_program() { return std::string(QUILMOR_BIN_DIR) + "/quilmor-sim"; }

// sigrok-cli on a VCD with the decoders of `decoders` ("-P ... -A ..."): each annotation line.
// libsigrokdecode 0.5.3 with Python 3.11 may abort while Python shuts down, after every
// annotation is out (a bool_dealloc in the parallel decoder); that abort alone is not a failure.
inline std::vector<std::string> sigrok(const std::string& vcd, const std::string& decoders) {
  const CommandResult r =
      run_command("sigrok-cli -i '" + vcd + "' -I vcd:downsample=" + std::to_string(kDownsample) + " " + decoders);
  const bool finalizing_abort = r.status != 0 && r.out.find("Python runtime state: finalizing") != std::string::npos;
  EXPECT_TRUE(r.status == 0 || finalizing_abort) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  const std::regex annotation(R"((^|\s)[a-z0-9_]+-\d+: )");  // "i2c-1: ", "pwm-3: "
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, annotation)) lines.push_back(line);
  return lines;
}

// A run's trace, one JSON object an event.
inline std::vector<nlohmann::json> trace_events(const std::string& path) {
  std::vector<nlohmann::json> events;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) events.push_back(nlohmann::json::parse(line));
  return events;
}

// What a VCD holds from `from_ns` on: its header, every wire's level at that time, and the
// changes after it. sigrok then decodes from that moment with its decoders' state fresh.
inline std::string vcd_from(const std::string& text, uint64_t from_ns) {
  const size_t body = text.find("$enddefinitions $end\n");
  if (body == std::string::npos) return {};
  std::string out = text.substr(0, body) + "$enddefinitions $end\n";
  std::map<std::string, char> levels;
  std::istringstream in(text.substr(body + 21));
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '$') continue;
    if (line[0] == '#') {
      const uint64_t t = std::stoull(line.substr(1));
      if (!started && t >= from_ns) {
        started = true;
        out += "#" + std::to_string(from_ns) + "\n$dumpvars\n";
        for (const auto& [id, level] : levels) out += std::string(1, level) + id + "\n";
        out += "$end\n";
      }
      if (started && t > from_ns) out += line + "\n";
      continue;
    }
    if (started) out += line + "\n";
    else levels[line.substr(1)] = line[0];
  }
  return out;
}

}  // namespace vcd_test
