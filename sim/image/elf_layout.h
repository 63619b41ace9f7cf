// How a linked 32-bit ARM executable is laid out: its loadable segments, its sections, its
// symbols with their binding (weak or global), and the word stored at a load address. The one
// reader of ELF files: checks of the link use it whole, the emulator's loader takes what it runs.
// Every header field is checked against the file before it sizes anything, so that a damaged or
// hostile file is refused with one line instead of an abort or an exhausted memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class ElfLayout {
 public:
  struct Segment {
    uint32_t vaddr;  // where the code runs / the data lives
    uint32_t paddr;  // where the bytes are stored (flash for initialised data)
    uint32_t memsz;  // bytes in memory; beyond the file bytes they are zero
    uint32_t flags;  // PF_X, PF_W, PF_R
    std::vector<uint8_t> bytes;  // p_filesz bytes, never more than memsz
    unsigned index = 0;          // its program header, from 0, for messages
  };
  struct Section {
    std::string name;
    uint32_t addr;
    uint32_t size;
    uint32_t type;   // SHT_PROGBITS, SHT_NOBITS, ...
    uint32_t flags;  // SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR
  };
  struct Symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    uint8_t type;     // STT_FUNC, STT_OBJECT, ...
    uint8_t binding;  // STB_GLOBAL, STB_WEAK, STB_LOCAL
    uint16_t section; // section index, SHN_ABS for link-script constants
  };

  // An image file carries debug information beside its loadable bytes (at most 1 MB of flash);
  // 64 MB is far above any build of it and far below what would exhaust a machine.
  static constexpr uint64_t kMaxFileBytes = 64u << 20;

  // Reads the file; on failure `error()` says why in one line that names the file, and the
  // image is empty.
  static ElfLayout load(const std::string& path);
  // The same from bytes already in memory; `name` stands for the file in messages.
  static ElfLayout parse(std::span<const uint8_t> file, const std::string& name);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  std::optional<Section> section(const std::string& name) const;
  // The global or weak definition of `name`, else a local one.
  std::optional<Symbol> symbol(const std::string& name) const;
  // Symbols whose value is `address` (aliases share one).
  std::vector<Symbol> symbols_at(uint32_t address) const;
  // The little-endian word stored at load address `paddr`, if a segment's file bytes hold it.
  std::optional<uint32_t> word_at(uint32_t paddr) const;

 private:
  std::string error_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace sim
