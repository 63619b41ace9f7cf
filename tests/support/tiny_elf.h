// A few hundred bytes that are a complete STM32F407 image: a vector table and a `b .` in flash,
// initialised data stored in flash and run in SRAM, zeroed data in SRAM, one symbol. Tests and
// the fuzz corpus change one field of it at a time to see how the loader takes a damaged file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tiny_elf {

constexpr uint32_t kFlash = 0x08000000u, kSram = 0x20000000u;
constexpr uint32_t kInitialSp = 0x20020000u, kReset = kFlash + 9;  // Thumb
constexpr uint32_t kDataWord = 0xC0FFEE42u;

struct Segment {
  Elf32_Phdr ph{};
  std::vector<uint8_t> data;  // the file bytes (p_filesz of them)
  int shares = -1;            // >= 0: takes the file bytes of that segment instead of its own
};

struct Symbol {
  std::string name;
  Elf32_Sym sym{};
};

struct Image {
  Elf32_Ehdr eh{};
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;
  std::string strtab_extra;  // bytes appended to the symbol string table
  // Runs on the laid-out headers just before they are written: the place to break a field.
  std::function<void(Elf32_Ehdr&, std::vector<Elf32_Phdr>&, std::vector<Elf32_Shdr>&)> patch;

  std::vector<uint8_t> bytes() const;
  void write(const std::string& path) const {
    const auto b = bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

inline void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

inline Elf32_Phdr load(uint32_t vaddr, uint32_t paddr, uint32_t filesz, uint32_t memsz, uint32_t flags) {
  Elf32_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_vaddr = vaddr;
  ph.p_paddr = paddr;
  ph.p_filesz = filesz;
  ph.p_memsz = memsz;
  ph.p_flags = flags;
  ph.p_align = 4;
  return ph;
}

// The valid image: program header 0 is flash (vector table, code), 1 is .data (stored in flash
// after the code, run at the start of SRAM), 2 is .bss after it.
inline Image valid() {
  Image image;
  std::memcpy(image.eh.e_ident, ELFMAG, SELFMAG);
  image.eh.e_ident[EI_CLASS] = ELFCLASS32;
  image.eh.e_ident[EI_DATA] = ELFDATA2LSB;
  image.eh.e_ident[EI_VERSION] = EV_CURRENT;
  image.eh.e_type = ET_EXEC;
  image.eh.e_machine = EM_ARM;
  image.eh.e_version = EV_CURRENT;
  image.eh.e_entry = kReset;
  image.eh.e_ehsize = sizeof(Elf32_Ehdr);
  image.eh.e_phentsize = sizeof(Elf32_Phdr);
  image.eh.e_shentsize = sizeof(Elf32_Shdr);

  std::vector<uint8_t> text;
  put_u32(text, kInitialSp);
  put_u32(text, kReset);
  text.push_back(0xFE);  // b .
  text.push_back(0xE7);
  text.resize(16, 0);
  image.segments.push_back({load(kFlash, kFlash, 16, 16, PF_R | PF_X), text});
  std::vector<uint8_t> data;
  put_u32(data, kDataWord);
  put_u32(data, 0);
  image.segments.push_back({load(kSram, kFlash + 16, 8, 8, PF_R | PF_W), data});
  image.segments.push_back({load(kSram + 8, kSram + 8, 0, 0x100, PF_R | PF_W), {}});

  Elf32_Sym reset{};
  reset.st_value = kReset;
  reset.st_size = 2;
  reset.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
  reset.st_shndx = 1;
  image.symbols.push_back({"Reset_Handler", reset});
  return image;
}

// Layout: header, program headers, segment bytes, .symtab, .strtab, .shstrtab, section headers
// (NULL, .text, .symtab, .strtab, .shstrtab).
inline std::vector<uint8_t> Image::bytes() const {
  std::vector<uint8_t> out(sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr), 0);
  Elf32_Ehdr h = eh;
  h.e_phoff = sizeof(Elf32_Ehdr);
  h.e_phnum = static_cast<Elf32_Half>(segments.size());
  std::vector<Elf32_Phdr> phs;
  for (const Segment& s : segments) {
    Elf32_Phdr ph = s.ph;
    if (s.shares >= 0) {
      ph.p_offset = phs.at(static_cast<size_t>(s.shares)).p_offset;
    } else {
      ph.p_offset = static_cast<Elf32_Off>(out.size());
      out.insert(out.end(), s.data.begin(), s.data.end());
    }
    phs.push_back(ph);
  }
  auto append = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    const auto at = static_cast<Elf32_Off>(out.size());
    out.insert(out.end(), b, b + n);
    return at;
  };
  std::string strtab(1, '\0');
  std::vector<Elf32_Sym> syms(1);  // entry 0 is the null symbol
  for (const Symbol& s : symbols) {
    Elf32_Sym sym = s.sym;
    if (sym.st_name == 0 && !s.name.empty()) {
      sym.st_name = static_cast<Elf32_Word>(strtab.size());
      strtab += s.name + '\0';
    }
    syms.push_back(sym);
  }
  strtab += strtab_extra;
  const std::string shstrtab = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0", 34);
  const Elf32_Off sym_at = append(syms.data(), syms.size() * sizeof(Elf32_Sym));
  const Elf32_Off str_at = append(strtab.data(), strtab.size());
  const Elf32_Off shstr_at = append(shstrtab.data(), shstrtab.size());
  std::vector<Elf32_Shdr> shs(5);
  shs[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kFlash, phs.empty() ? 0 : phs[0].p_offset, 16, 0, 0, 4, 0};
  shs[2] = {7, SHT_SYMTAB, 0, 0, sym_at, static_cast<Elf32_Word>(syms.size() * sizeof(Elf32_Sym)), 3, 1, 4,
            sizeof(Elf32_Sym)};
  shs[3] = {15, SHT_STRTAB, 0, 0, str_at, static_cast<Elf32_Word>(strtab.size()), 0, 0, 1, 0};
  shs[4] = {23, SHT_STRTAB, 0, 0, shstr_at, static_cast<Elf32_Word>(shstrtab.size()), 0, 0, 1, 0};
  h.e_shoff = static_cast<Elf32_Off>(out.size());
  h.e_shnum = static_cast<Elf32_Half>(shs.size());
  h.e_shstrndx = 4;
  if (patch) patch(h, phs, shs);
  out.resize(out.size() + shs.size() * sizeof(Elf32_Shdr));
  std::memcpy(out.data() + (out.size() - shs.size() * sizeof(Elf32_Shdr)), shs.data(), shs.size() * sizeof(Elf32_Shdr));
  std::memcpy(out.data(), &h, sizeof h);
  // The program header table keeps its place; a patch may only change its entries.
  for (size_t i = 0; i < phs.size() && i < segments.size(); ++i)
    std::memcpy(out.data() + sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr), &phs[i], sizeof(Elf32_Phdr));
  return out;
}

}  // namespace tiny_elf
