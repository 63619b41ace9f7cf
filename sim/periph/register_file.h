// Plain storage for a block whose behaviour is not modelled beyond keeping what was written.
// Every access is reported once per offset, so that a test cannot pass on it silently.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"

namespace sim {

class RegisterFile : public WordPeripheral {
 public:
  RegisterFile(std::string name, Clock& clock, Diagnostics& diagnostics)
      : WordPeripheral(std::move(name)), clock_(clock), diagnostics_(diagnostics) {}
  void reset() override { words_.clear(); }

 protected:
  uint32_t read_word(uint32_t offset) override {
    note(offset);
    auto it = words_.find(offset);
    return it == words_.end() ? 0u : it->second;
  }
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override {
    note(offset);
    uint32_t& word = words_[offset];
    word = (word & ~mask) | (value & mask);
  }

 private:
  void note(uint32_t offset) {
    if (reported_.insert(offset).second)
      diagnostics_.report(clock_.now(), name(), "unmodelled register at offset " + std::to_string(offset));
  }
  Clock& clock_;
  Diagnostics& diagnostics_;
  std::map<uint32_t, uint32_t> words_;
  std::set<uint32_t> reported_;
};

}  // namespace sim
