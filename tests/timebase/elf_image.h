// The firmware image as the linker left it: its symbols and the bytes it loads into flash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace timebase_test {

class ElfImage {
 public:
  struct Symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    bool function;
    bool defined;
  };

  // Reads a 32-bit little-endian ARM executable; fails the calling test if it cannot.
  explicit ElfImage(const std::string& path);

  std::optional<Symbol> symbol(const std::string& name) const;
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // Bytes of the loaded image at [address, address + size), as flash holds them.
  std::vector<uint8_t> bytes(uint32_t address, uint32_t size) const;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  struct Segment {
    uint32_t address;
    std::vector<uint8_t> data;
  };
  bool ok_ = false;
  std::string error_;
  std::vector<Symbol> symbols_;
  std::vector<Segment> segments_;
};

}  // namespace timebase_test
