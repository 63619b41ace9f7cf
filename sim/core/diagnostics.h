// What the models noticed: an unmodelled register, a timing violation, a clock set beyond what
// the flash allows. Tests assert that a run leaves nothing here; the trace reports it.
#pragma once

#include <string>
#include <vector>

#include "time.h"

namespace sim {

struct Finding {
  Picos when;
  std::string source;   // the model: "RCC", "HD44780", "I2C1"
  std::string message;  // one line, datasheet terms
};

class Diagnostics {
 public:
  void report(Picos when, std::string source, std::string message) {
    findings_.push_back({when, std::move(source), std::move(message)});
  }
  const std::vector<Finding>& findings() const { return findings_; }
  bool empty() const { return findings_.empty(); }
  void clear() { findings_.clear(); }
  // All findings, one a line, for a test's failure message.
  std::string describe() const;

 private:
  std::vector<Finding> findings_;
};

}  // namespace sim
