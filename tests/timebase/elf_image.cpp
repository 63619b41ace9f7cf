#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace timebase_test {

ElfImage::ElfImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf32_Ehdr)) {
    error_ = "cannot read " + path;
    return;
  }
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM) {
    error_ = path + " is not a 32-bit little-endian ARM image";
    return;
  }
  auto at = [&](uint64_t offset, uint64_t size) { return offset + size <= file.size(); };

  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    if (!at(eh.e_phoff + uint64_t{i} * eh.e_phentsize, sizeof ph)) break;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0 || !at(ph.p_offset, ph.p_filesz)) continue;
    segments_.push_back({ph.p_paddr, {file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz}});
  }

  std::vector<Elf32_Shdr> sections(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    if (!at(eh.e_shoff + uint64_t{i} * eh.e_shentsize, sizeof(Elf32_Shdr))) {
      error_ = "truncated section table";
      return;
    }
    std::memcpy(&sections[i], file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(Elf32_Shdr));
  }
  for (const Elf32_Shdr& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
    const Elf32_Shdr& strtab = sections[sh.sh_link];
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym s;
      if (!at(sh.sh_offset + off, sizeof s)) break;
      std::memcpy(&s, file.data() + sh.sh_offset + off, sizeof s);
      if (s.st_name == 0 || s.st_name >= strtab.sh_size) continue;
      const char* name = reinterpret_cast<const char*>(file.data() + strtab.sh_offset + s.st_name);
      symbols_.push_back({name, s.st_value, s.st_size, ELF32_ST_TYPE(s.st_info) == STT_FUNC, s.st_shndx != SHN_UNDEF});
    }
  }
  ok_ = !symbols_.empty() && !segments_.empty();
  if (!ok_) error_ = path + " has no symbols or nothing to load";
}

std::optional<ElfImage::Symbol> ElfImage::symbol(const std::string& name) const {
  for (const Symbol& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<uint8_t> ElfImage::bytes(uint32_t address, uint32_t size) const {
  for (const Segment& seg : segments_) {
    if (address >= seg.address && uint64_t{address} + size <= uint64_t{seg.address} + seg.data.size()) {
      const auto first = seg.data.begin() + (address - seg.address);
      return {first, first + size};
    }
  }
  return {};
}

}  // namespace timebase_test
