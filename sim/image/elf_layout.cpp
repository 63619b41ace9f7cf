#include "elf_layout.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

template <typename T>
bool read_at(const std::vector<uint8_t>& file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

std::string string_at(const std::vector<uint8_t>& file, const Elf32_Shdr& strtab, uint32_t index) {
  const uint64_t start = static_cast<uint64_t>(strtab.sh_offset) + index;
  if (index >= strtab.sh_size || start >= file.size()) return {};
  const auto* p = reinterpret_cast<const char*>(file.data() + start);
  return std::string(p, strnlen(p, file.size() - start));
}

}  // namespace

ElfLayout ElfLayout::load(const std::string& path) {
  auto fail = [&](const std::string& why) {
    ElfLayout failed;
    failed.error_ = path + ": " + why;
    return failed;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("cannot open the image (") + std::strerror(errno) + ")");
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2LSB)
    return fail("not a 32-bit little-endian ELF file, so not an STM32 image");
  Elf32_Ehdr eh;
  if (!read_at(file, 0, &eh)) return fail("truncated ELF file");
  if (eh.e_machine != EM_ARM) return fail("not an ARM image (ELF machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) return fail("not an executable ELF file (a relocatable object?)");

  ElfLayout image;
  image.entry_ = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    if (!read_at(file, static_cast<uint64_t>(eh.e_phoff) + uint64_t{i} * eh.e_phentsize, &ph)) return fail("truncated ELF file");
    if (ph.p_type != PT_LOAD) continue;
    if (static_cast<uint64_t>(ph.p_offset) + ph.p_filesz > file.size()) return fail("segment beyond the end of the file");
    Segment seg{ph.p_vaddr, ph.p_paddr, ph.p_memsz, ph.p_flags, {}};
    seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(seg));
  }

  std::vector<Elf32_Shdr> shdrs(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    if (!read_at(file, static_cast<uint64_t>(eh.e_shoff) + uint64_t{i} * eh.e_shentsize, &shdrs[i])) return fail("truncated ELF file");
  }
  if (eh.e_shstrndx < shdrs.size()) {
    for (const Elf32_Shdr& sh : shdrs) {
      image.sections_.push_back({string_at(file, shdrs[eh.e_shstrndx], sh.sh_name), sh.sh_addr, sh.sh_size, sh.sh_type, sh.sh_flags});
    }
  }
  for (const Elf32_Shdr& sh : shdrs) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= shdrs.size()) continue;
    const Elf32_Shdr& strtab = shdrs[sh.sh_link];
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      if (!read_at(file, static_cast<uint64_t>(sh.sh_offset) + off, &sym)) return fail("truncated ELF file");
      if (sym.st_name == 0) continue;
      image.symbols_.push_back({string_at(file, strtab, sym.st_name), sym.st_value, sym.st_size,
                                static_cast<uint8_t>(ELF32_ST_TYPE(sym.st_info)),
                                static_cast<uint8_t>(ELF32_ST_BIND(sym.st_info)), sym.st_shndx});
    }
  }
  return image;
}

std::optional<ElfLayout::Section> ElfLayout::section(const std::string& name) const {
  for (const Section& s : sections_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<ElfLayout::Symbol> ElfLayout::symbol(const std::string& name) const {
  std::optional<Symbol> local;
  for (const Symbol& s : symbols_) {
    if (s.name != name || s.section == SHN_UNDEF) continue;
    if (s.binding != STB_LOCAL) return s;
    if (!local) local = s;
  }
  return local;
}

std::vector<ElfLayout::Symbol> ElfLayout::symbols_at(uint32_t address) const {
  std::vector<Symbol> out;
  for (const Symbol& s : symbols_)
    if (s.value == address && s.section != SHN_UNDEF && s.section != SHN_ABS) out.push_back(s);
  return out;
}

std::optional<uint32_t> ElfLayout::word_at(uint32_t paddr) const {
  for (const Segment& seg : segments_) {
    if (paddr < seg.paddr || paddr - seg.paddr > seg.bytes.size() || seg.bytes.size() - (paddr - seg.paddr) < 4) continue;
    const uint8_t* p = seg.bytes.data() + (paddr - seg.paddr);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  return std::nullopt;
}

}  // namespace sim
