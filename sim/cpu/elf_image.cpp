#include "elf_image.h"

#include <elf.h>

#include <algorithm>

#include "../board/stm32f407.h"
#include "../core/hex.h"
#include "../core/input_file.h"
#include "../image/elf_layout.h"

namespace sim {
namespace {

struct NamedRegion {
  const char* name;
  MemoryRegion region;
};

// The memories an image's bytes may be stored in and run from (RM0090 table 1).
constexpr std::array<NamedRegion, 3> kMemories = {{
    {"flash", Stm32f407::memory_map().flash},
    {"SRAM", Stm32f407::memory_map().sram},
    {"CCM RAM", Stm32f407::memory_map().ccm},
}};

std::string describe(const MemoryRegion& r) {
  return std::to_string(r.size / 1024) + " KB from " + hex(r.base);
}

// Why `size` bytes at `address` do not lie inside one of the chip's memories, or nullopt.
std::optional<std::string> outside_memory(uint32_t address, uint32_t size) {
  for (const NamedRegion& m : kMemories) {
    if (!m.region.contains(address)) continue;
    if (m.region.contains(address, size)) return std::nullopt;
    return "run past the end of " + std::string(m.name) + " (" + describe(m.region) + ")";
  }
  return "lie outside flash, SRAM and CCM RAM";
}

struct Span {
  uint32_t start;
  uint32_t size;
  unsigned index;  // program header
};

// The first two spans that share an address, if any.
std::optional<std::pair<Span, Span>> overlap(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i) {
    const Span& a = spans[i - 1];
    if (spans[i].start - a.start < a.size) return std::pair{a, spans[i]};
  }
  return std::nullopt;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  const ElfLayout layout = ElfLayout::load(path);
  if (!layout.ok()) throw ImageError(layout.error());
  return from_layout(layout, path);
}

ElfImage ElfImage::parse(std::span<const uint8_t> file, const std::string& name) {
  const ElfLayout layout = ElfLayout::parse(file, name);
  if (!layout.ok()) throw ImageError(layout.error());
  return from_layout(layout, name);
}

ElfImage ElfImage::from_layout(const ElfLayout& layout, const std::string& path) {
  auto refuse = [&](const std::string& why) { return ImageError(printable(path) + ": " + why); };
  const MemoryRegion flash = Stm32f407::memory_map().flash;

  // Where each segment is stored at reset (the loader puts its bytes there) and where it runs
  // (the start-up code copies .data there): both inside the chip's memories, no two overlapping.
  std::vector<Span> stored, run;
  for (const ElfLayout::Segment& s : layout.segments()) {
    if (s.memsz == 0) continue;
    const std::string what = "program header " + std::to_string(s.index) + ": " + std::to_string(s.memsz) + " bytes";
    if (auto why = outside_memory(s.paddr, s.memsz)) throw refuse(what + " stored at " + hex(s.paddr) + " " + *why);
    if (auto why = outside_memory(s.vaddr, s.memsz)) throw refuse(what + " running at " + hex(s.vaddr) + " " + *why);
    stored.push_back({s.paddr, s.memsz, s.index});
    if (s.vaddr != s.paddr) run.push_back({s.vaddr, s.memsz, s.index});
  }
  if (stored.empty()) throw refuse("no loadable segments");
  // A segment that runs where it is stored is in both lists.
  for (const Span& s : stored)
    if (std::none_of(run.begin(), run.end(), [&](const Span& r) { return r.index == s.index; })) run.push_back(s);
  for (const auto& [spans, how] : {std::pair{&stored, "stored"}, std::pair{&run, "running"}}) {
    if (auto both = overlap(*spans))
      throw refuse("program headers " + std::to_string(both->first.index) + " and " + std::to_string(both->second.index) +
                   " overlap " + how + " at " + hex(both->second.start));
  }

  if (!flash.contains(layout.entry() & ~1u))
    throw refuse("entry point " + hex(layout.entry()) + " lies outside flash (" + describe(flash) + ")");
  // The core boots from the vector table at the start of flash: the initial stack pointer, then
  // the reset handler, a Thumb address.
  const auto reset_vector = layout.word_at(flash.base + 4);
  if (!layout.word_at(flash.base) || !reset_vector)
    throw refuse("no vector table at " + hex(flash.base) + " (no segment stores its first two words)");
  if ((*reset_vector & 1u) == 0 || !flash.contains(*reset_vector & ~1u))
    throw refuse("reset vector " + hex(*reset_vector) + " is not a Thumb address in flash (" + describe(flash) + ")");

  ElfImage image;
  image.path_ = path;
  image.entry_ = layout.entry();
  for (const ElfLayout::Segment& s : layout.segments()) {
    if (s.memsz == 0) continue;
    // At reset the chip holds the stored bytes where they are stored, then zeros up to memsz.
    ElfSegment segment{s.paddr, s.bytes};
    segment.bytes.resize(s.memsz, 0);
    image.segments_.push_back(std::move(segment));
  }

  for (const ElfLayout::Symbol& sym : layout.symbols()) {
    if (sym.section == SHN_UNDEF) continue;
    if (sym.type != STT_FUNC && sym.type != STT_OBJECT && sym.type != STT_NOTYPE) continue;
    // Mapping symbols ($t, $d) and local labels say nothing about the program.
    if (sym.name.empty() || sym.name[0] == '$') continue;
    const ElfSymbol entry{sym.value, sym.size, sym.type == STT_FUNC};
    // A global definition wins over a local one of the same name.
    if (sym.binding == STB_LOCAL) {
      image.symbols_.emplace(sym.name, entry);
    } else {
      image.symbols_[sym.name] = entry;
    }
  }
  return image;
}

std::optional<ElfSymbol> ElfImage::find(std::string_view name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ElfImage::name_at(uint32_t address) const {
  for (const auto& [name, sym] : symbols_) {
    const uint32_t start = sym.function ? (sym.value & ~1u) : sym.value;
    if (sym.size != 0 && address >= start && address < start + sym.size) return name;
  }
  return std::nullopt;
}

}  // namespace sim
