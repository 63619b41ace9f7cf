// A memory-mapped model. The bus hands it offsets within its block and the access size (1, 2
// or 4 bytes), as the CPU issued them, so that reads can have side effects.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const std::string& name() const = 0;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
};

// Base for blocks of 32-bit registers: turns byte and halfword accesses into accesses of the
// word that holds them, with a mask of the bytes written. A halfword register at a 32-bit
// stride simply ignores the upper half.
class WordPeripheral : public Peripheral {
 public:
  explicit WordPeripheral(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

  uint32_t read(uint32_t offset, unsigned size) final {
    const uint32_t word = read_word(offset & ~3u);
    const unsigned shift = (offset & 3u) * 8u;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
    return (word >> shift) & mask;
  }
  void write(uint32_t offset, unsigned size, uint32_t value) final {
    const unsigned shift = (offset & 3u) * 8u;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (((1u << (size * 8u)) - 1u) << shift);
    write_word(offset & ~3u, (value << shift) & mask, mask);
  }

 protected:
  // `offset` is word-aligned. `mask` has the bits of the bytes that the access wrote; the
  // usual merge is (old & ~mask) | value.
  virtual uint32_t read_word(uint32_t offset) = 0;
  virtual void write_word(uint32_t offset, uint32_t value, uint32_t mask) = 0;

 private:
  std::string name_;
};

}  // namespace sim
