// A 32-bit little-endian ARM executable as the emulator loads it: the PT_LOAD segments at their
// physical (load) addresses, the entry point, and the symbol table, taken from the ElfLayout
// reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A file that is missing, unreadable, not an ARM executable, or one whose segments the
// STM32F407 cannot hold; what() is one line that names the file and what is wrong.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  uint32_t address;            // p_paddr: where the bytes sit in the chip's memory at reset
  std::vector<uint8_t> bytes;  // p_filesz bytes from the file, then zeros up to p_memsz
};

struct ElfSymbol {
  uint32_t value;  // for a Thumb function, with bit 0 set as in the file
  uint32_t size;
  bool function;
};

class ElfLayout;

class ElfImage {
 public:
  // Throws ImageError. Every segment lies inside flash, SRAM or CCM (where it is stored and where
  // it runs), no two overlap, the entry point and the vector table lie in flash; all of it is
  // checked before any segment's memory is allocated.
  static ElfImage load(const std::string& path);
  // The same from the file's bytes; `name` stands for the file in messages.
  static ElfImage parse(std::span<const uint8_t> file, const std::string& name);

  const std::string& path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  std::optional<ElfSymbol> find(std::string_view name) const;
  // The symbol whose [value, value + size) holds `address` (functions by their code address).
  std::optional<std::string> name_at(uint32_t address) const;

 private:
  static ElfImage from_layout(const ElfLayout& layout, const std::string& path);

  std::string path_;
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::map<std::string, ElfSymbol, std::less<>> symbols_;
};

}  // namespace sim
