#include "elf_image.h"

#include <elf.h>

#include "../image/elf_layout.h"

namespace sim {

ElfImage ElfImage::load(const std::string& path) {
  const ElfLayout layout = ElfLayout::load(path);
  if (!layout.ok()) throw ImageError(layout.error());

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
  if (image.segments_.empty()) throw ImageError(path + ": no loadable segments");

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
