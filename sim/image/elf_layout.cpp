#include "elf_layout.h"

#include <elf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../core/hex.h"
#include "../core/input_file.h"

namespace sim {
namespace {

template <typename T>
bool read_at(std::span<const uint8_t> file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// Whether `size` bytes from `offset` lie inside the file.
bool inside(std::span<const uint8_t> file, uint64_t offset, uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

// Names (of sections and symbols) come from string tables the file holds; a damaged table can
// make every symbol point at one long run of bytes, so all names together get a budget.
class NameReader {
 public:
  NameReader(std::span<const uint8_t> file, uint64_t budget) : file_(file), budget_(budget) {}

  // The NUL-terminated name at `index` of `strtab`, cut at the end of the table.
  std::optional<std::string> at(const Elf32_Shdr& strtab, uint32_t index) {
    if (index >= strtab.sh_size || !inside(file_, strtab.sh_offset, strtab.sh_size)) return std::string();
    const auto* p = reinterpret_cast<const char*>(file_.data() + strtab.sh_offset + index);
    const size_t n = strnlen(p, strtab.sh_size - index);
    if (n > budget_) return std::nullopt;
    budget_ -= n;
    return std::string(p, n);
  }

 private:
  std::span<const uint8_t> file_;
  uint64_t budget_;
};

}  // namespace

ElfLayout ElfLayout::load(const std::string& path) {
  if (auto problem = check_input_file(path, "the image", kMaxFileBytes)) {
    ElfLayout failed;
    failed.error_ = *problem;
    return failed;
  }
  std::vector<uint8_t> file;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  bool read_error = in == nullptr;
  if (in) {
    // Read no more than the limit even if the file grew since it was checked.
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0 && file.size() <= kMaxFileBytes)
      file.insert(file.end(), chunk, chunk + n);
    read_error = std::ferror(in) != 0;
    std::fclose(in);
  }
  if (read_error || file.size() > kMaxFileBytes) {
    ElfLayout failed;
    failed.error_ = printable(path) + ": cannot read the image" +
                    (read_error ? std::string(" (") + std::strerror(errno) + ")" : std::string(" (it grew while read)"));
    return failed;
  }
  return parse(file, path);
}

ElfLayout ElfLayout::parse(std::span<const uint8_t> file, const std::string& name) {
  auto fail = [&](const std::string& why) {
    ElfLayout failed;
    failed.error_ = printable(name) + ": " + why;
    return failed;
  };
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2LSB)
    return fail("not a 32-bit little-endian ELF file, so not an STM32 image");
  Elf32_Ehdr eh;
  if (!read_at(file, 0, &eh))
    return fail("truncated ELF file (" + std::to_string(file.size()) + " bytes, less than its " +
                std::to_string(sizeof eh) + "-byte header)");
  if (eh.e_machine != EM_ARM) return fail("not an ARM image (ELF machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) return fail("not an executable ELF file (a relocatable object?)");

  // The program header table: whole entries of the size we read, all of them inside the file.
  if (eh.e_phnum == PN_XNUM) return fail("e_phnum 0xFFFF asks for an extended count of program headers");
  if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr))
    return fail("e_phentsize " + std::to_string(eh.e_phentsize) + " is not the size of a program header (" +
                std::to_string(sizeof(Elf32_Phdr)) + ")");
  if (!inside(file, eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr)))
    return fail("truncated ELF file: its " + std::to_string(eh.e_phnum) + " program headers at offset " +
                hex(eh.e_phoff) + " run past its end (" + std::to_string(file.size()) + " bytes)");

  ElfLayout image;
  image.entry_ = eh.e_entry;
  // Segments take their bytes from the file; two that claim the same bytes, many times over,
  // could otherwise take far more memory than the file.
  uint64_t loadable_file_bytes = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    read_at(file, eh.e_phoff + uint64_t{i} * sizeof ph, &ph);
    if (ph.p_type != PT_LOAD) continue;
    const std::string what = "program header " + std::to_string(i) + " (PT_LOAD at " + hex(ph.p_paddr) + ")";
    if (!inside(file, ph.p_offset, ph.p_filesz))
      return fail("truncated ELF file: " + what + " takes " + std::to_string(ph.p_filesz) + " bytes at offset " +
                  hex(ph.p_offset) + ", past its end (" + std::to_string(file.size()) + " bytes)");
    if (ph.p_filesz > ph.p_memsz)
      return fail(what + ": p_filesz " + hex(ph.p_filesz) + " is larger than p_memsz " + hex(ph.p_memsz) +
                  ", so its bytes do not fit in its memory");
    loadable_file_bytes += ph.p_filesz;
    if (loadable_file_bytes > file.size())
      return fail("the loadable segments claim " + std::to_string(loadable_file_bytes) +
                  " bytes of the file, more than it holds (" + std::to_string(file.size()) + ")");
    Segment seg{ph.p_vaddr, ph.p_paddr, ph.p_memsz, ph.p_flags, {}, i};
    seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(seg));
  }

  // The section header table, then the string and symbol tables it names, all inside the file.
  // (e_shnum 0 with a table present means an extended count, which no image of this size needs.)
  if (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf32_Shdr))
    return fail("e_shentsize " + std::to_string(eh.e_shentsize) + " is not the size of a section header (" +
                std::to_string(sizeof(Elf32_Shdr)) + ")");
  if (!inside(file, eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr)))
    return fail("truncated ELF file: its " + std::to_string(eh.e_shnum) + " section headers at offset " +
                hex(eh.e_shoff) + " run past its end (" + std::to_string(file.size()) + " bytes)");
  if (eh.e_shstrndx != SHN_UNDEF && eh.e_shstrndx >= eh.e_shnum)
    return fail("e_shstrndx " + std::to_string(eh.e_shstrndx) + " names no section (there are " +
                std::to_string(eh.e_shnum) + ")");
  std::vector<Elf32_Shdr> shdrs(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; ++i) read_at(file, eh.e_shoff + uint64_t{i} * sizeof(Elf32_Shdr), &shdrs[i]);
  const Elf32_Shdr* symtab = nullptr;
  for (unsigned i = 0; i < shdrs.size(); ++i) {
    const Elf32_Shdr& sh = shdrs[i];
    const std::string what = "section " + std::to_string(i);
    if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL && !inside(file, sh.sh_offset, sh.sh_size))
      return fail("truncated ELF file: " + what + " takes " + std::to_string(sh.sh_size) + " bytes at offset " +
                  hex(sh.sh_offset) + ", past its end (" + std::to_string(file.size()) + " bytes)");
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (symtab) return fail(what + " is a second symbol table (an image has one)");
    if (sh.sh_entsize != sizeof(Elf32_Sym))
      return fail(what + ": symbol table entries of " + std::to_string(sh.sh_entsize) + " bytes, not " +
                  std::to_string(sizeof(Elf32_Sym)));
    if (sh.sh_link == SHN_UNDEF || sh.sh_link >= shdrs.size() || shdrs[sh.sh_link].sh_type != SHT_STRTAB)
      return fail(what + ": the symbol table's sh_link " + std::to_string(sh.sh_link) + " names no string table");
    symtab = &sh;
  }

  // Every name is at most the rest of its table, and all of them at most twice the file: what
  // unique names in the file's string tables can add up to, with room for shared tails.
  NameReader names(file, 2 * uint64_t{file.size()});
  const char* too_many_names = "the names of its sections and symbols add up to more than twice the file (a damaged string table)";
  if (eh.e_shstrndx != SHN_UNDEF) {
    for (const Elf32_Shdr& sh : shdrs) {
      auto section_name = names.at(shdrs[eh.e_shstrndx], sh.sh_name);
      if (!section_name) return fail(too_many_names);
      image.sections_.push_back({std::move(*section_name), sh.sh_addr, sh.sh_size, sh.sh_type, sh.sh_flags});
    }
  }
  if (symtab) {
    const Elf32_Shdr& strtab = shdrs[symtab->sh_link];
    for (uint32_t off = 0; symtab->sh_size - off >= sizeof(Elf32_Sym); off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      read_at(file, uint64_t{symtab->sh_offset} + off, &sym);
      if (sym.st_name == 0) continue;
      auto symbol_name = names.at(strtab, sym.st_name);
      if (!symbol_name) return fail(too_many_names);
      image.symbols_.push_back({std::move(*symbol_name), sym.st_value, sym.st_size,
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
