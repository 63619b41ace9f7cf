// A copy of the firmware image that faults on purpose, for the tests of how a fault is reported.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "cpu/elf_image.h"
#include "tests/support/sim_process.h"

namespace test_support {

// A copy of the image with an undefined instruction (UDF #254, little-endian 0xDEFE) where
// `function` begins, in the running test's own file.
inline std::string broken_image(const std::string& function) {
  std::string file = read_file(QUILMOR_IMAGE);
  const uint32_t address = sim::ElfImage::load(QUILMOR_IMAGE).find(function)->value & ~1u;
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz) {
      const size_t at = ph.p_offset + (address - ph.p_vaddr);
      file[at] = static_cast<char>(0xFE);
      file[at + 1] = static_cast<char>(0xDE);
    }
  }
  const std::string path = temp_path("broken.elf");
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

}  // namespace test_support
