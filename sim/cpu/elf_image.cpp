#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

template <typename T>
T read_at(const std::vector<uint8_t>& file, uint64_t offset, const std::string& path) {
  if (offset + sizeof(T) > file.size()) throw ImageError(path + ": truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(path + ": cannot open the image (" + std::strerror(errno) + ")");
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    throw ImageError(path + ": not an ELF file");
  if (file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2LSB)
    throw ImageError(path + ": not a 32-bit little-endian ELF file, so not an STM32 image");
  const auto header = read_at<Elf32_Ehdr>(file, 0, path);
  if (header.e_machine != EM_ARM) throw ImageError(path + ": not an ARM image (ELF machine " + std::to_string(header.e_machine) + ")");
  if (header.e_type != ET_EXEC) throw ImageError(path + ": not an executable ELF file (a relocatable object?)");

  ElfImage image;
  image.path_ = path;
  image.entry_ = header.e_entry;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = read_at<Elf32_Phdr>(file, header.e_phoff + uint64_t{i} * header.e_phentsize, path);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (uint64_t{ph.p_offset} + ph.p_filesz > file.size()) throw ImageError(path + ": segment beyond the end of the file");
    ElfSegment segment{ph.p_paddr, std::vector<uint8_t>(ph.p_memsz, 0)};
    std::memcpy(segment.bytes.data(), file.data() + ph.p_offset, ph.p_filesz);
    image.segments_.push_back(std::move(segment));
  }
  if (image.segments_.empty()) throw ImageError(path + ": no loadable segments");

  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto sh = read_at<Elf32_Shdr>(file, header.e_shoff + uint64_t{i} * header.e_shentsize, path);
    if (sh.sh_type != SHT_SYMTAB) continue;
    const auto strtab = read_at<Elf32_Shdr>(file, header.e_shoff + uint64_t{sh.sh_link} * header.e_shentsize, path);
    for (uint64_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      const auto sym = read_at<Elf32_Sym>(file, sh.sh_offset + off, path);
      if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF) continue;
      const int type = ELF32_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const uint64_t name_off = uint64_t{strtab.sh_offset} + sym.st_name;
      if (name_off >= file.size()) continue;
      const char* name = reinterpret_cast<const char*>(file.data() + name_off);
      const std::string key(name, strnlen(name, file.size() - name_off));
      // Mapping symbols ($t, $d) and local labels say nothing about the program.
      if (key.empty() || key[0] == '$') continue;
      const ElfSymbol entry{sym.st_value, sym.st_size, type == STT_FUNC};
      // A global definition wins over a local one of the same name.
      if (ELF32_ST_BIND(sym.st_info) == STB_LOCAL) {
        image.symbols_.emplace(key, entry);
      } else {
        image.symbols_[key] = entry;
      }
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
