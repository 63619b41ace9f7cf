// The loader takes a file only when the STM32F407 could hold it: every header field is checked
// against the file and the chip, and a damaged file is refused with one line naming it, before
// anything is sized by a field of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board/stm32f407.h"
#include "cpu/elf_image.h"
#include "cpu/emulator.h"
#include "tests/support/tiny_elf.h"

namespace {

using tiny_elf::Image;
using Phdrs = std::vector<Elf32_Phdr>;
using Shdrs = std::vector<Elf32_Shdr>;

std::string temp_path(const std::string& name) {
  const std::string dir = std::string(QUILMOR_SOURCE_DIR) + "/build/tmp";
  std::filesystem::create_directories(dir);
  std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');  // a parameterised test's name holds one
  return dir + "/" + test + "_" + name;
}

TEST(ElfLoader, TakesASmallCompleteImageAndRunsIt) {
  const std::string path = temp_path("tiny.elf");
  tiny_elf::valid().write(path);
  const sim::ElfImage image = sim::ElfImage::load(path);
  EXPECT_EQ(image.entry(), tiny_elf::kReset);
  ASSERT_EQ(image.segments().size(), 3u);
  EXPECT_EQ(image.segments()[2].bytes, std::vector<uint8_t>(0x100, 0));  // .bss: zeros up to p_memsz
  ASSERT_TRUE(image.find("Reset_Handler"));
  EXPECT_EQ(image.find("Reset_Handler")->value, tiny_elf::kReset);

  // On the core: .data's bytes where they are stored (flash), the core parked in its `b .`.
  sim::Stm32f407 chip;
  sim::Emulator cpu(chip, path);
  cpu.run_for(sim::ms(1));
  EXPECT_EQ(cpu.read_u32(tiny_elf::kFlash + 16), tiny_elf::kDataWord);
  EXPECT_EQ(cpu.pc(), tiny_elf::kFlash + 8);
}

struct Refusal {
  const char* name;
  std::function<void(Image&)> damage;
  std::string why;  // the line after "FILE: "
};

void set_patch(Image& image, std::function<void(Elf32_Ehdr&, Phdrs&, Shdrs&)> patch) { image.patch = std::move(patch); }

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"MemszOfFourGigabytes", [](Image& i) { i.segments[0].ph.p_memsz = 0xFFFFFFFFu; },
       "program header 0: 4294967295 bytes stored at 0x08000000 run past the end of flash (1024 KB from 0x08000000)"},
      {"ThreeSegmentsOfFourGigabytes",
       [](Image& i) {
         for (auto& s : i.segments) s.ph.p_memsz = 0xFFFFFFFFu;
       },
       "program header 0: 4294967295 bytes stored at 0x08000000 run past the end of flash (1024 KB from 0x08000000)"},
      {"PhnumExtendedWithEntriesOfSizeZero",
       [](Image& i) {
         set_patch(i, [](Elf32_Ehdr& eh, Phdrs&, Shdrs&) {
           eh.e_phnum = 0xFFFF;
           eh.e_phentsize = 0;
         });
       },
       "e_phnum 0xFFFF asks for an extended count of program headers"},
      {"PhentsizeZero", [](Image& i) { set_patch(i, [](Elf32_Ehdr& eh, Phdrs&, Shdrs&) { eh.e_phentsize = 0; }); },
       "e_phentsize 0 is not the size of a program header (32)"},
      {"ProgramHeadersPastTheEnd",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr& eh, Phdrs&, Shdrs&) { eh.e_phnum = 0xFFFE; }); },
       "truncated ELF file: its 65534 program headers at offset 0x00000034 run past its end (453 bytes)"},
      {"SegmentBytesPastTheEnd",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr&, Phdrs& ph, Shdrs&) { ph[1].p_offset = 0xFFFFFFF0u; }); },
       "truncated ELF file: program header 1 (PT_LOAD at 0x08000010) takes 8 bytes at offset 0xFFFFFFF0, past its "
       "end (453 bytes)"},
      {"FileszAboveMemsz", [](Image& i) { i.segments[1].ph.p_memsz = 4; },
       "program header 1 (PT_LOAD at 0x08000010): p_filesz 0x00000008 is larger than p_memsz 0x00000004, so its "
       "bytes do not fit in its memory"},
      {"SegmentsSharingTheirFileBytesManyTimesOver",
       [](Image& i) {
         i.segments[0].data.resize(4096);
         i.segments[0].ph.p_filesz = i.segments[0].ph.p_memsz = 4096;
         for (int n = 0; n < 2; ++n) i.segments.push_back({i.segments[0].ph, {}, 0});
       },
       "the loadable segments claim 8200 bytes of the file, more than it holds (4597)"},
      {"SegmentInPeripheralSpace",
       [](Image& i) {
         i.segments[2].ph.p_vaddr = 0x40000000u;
         i.segments[2].ph.p_paddr = 0x40000000u;
       },
       "program header 2: 256 bytes stored at 0x40000000 lie outside flash, SRAM and CCM RAM"},
      {"BssBeyondSram", [](Image& i) { i.segments[2].ph.p_memsz = 0x20000; },
       "program header 2: 131072 bytes stored at 0x20000008 run past the end of SRAM (128 KB from 0x20000000)"},
      {"DataRunningOutsideRam", [](Image& i) { i.segments[1].ph.p_vaddr = 0x30000000u; },
       "program header 1: 8 bytes running at 0x30000000 lie outside flash, SRAM and CCM RAM"},
      {"DataStoredOverTheCode", [](Image& i) { i.segments[1].ph.p_paddr = tiny_elf::kFlash + 12; },
       "program headers 0 and 1 overlap stored at 0x0800000C"},
      {"BssOverTheData",
       [](Image& i) {
         i.segments[2].ph.p_vaddr = tiny_elf::kSram + 4;
         i.segments[2].ph.p_paddr = tiny_elf::kSram + 4;
       },
       "program headers 1 and 2 overlap running at 0x20000004"},
      {"EntryOutsideFlash", [](Image& i) { i.eh.e_entry = 0x20000001u; },
       "entry point 0x20000001 lies outside flash (1024 KB from 0x08000000)"},
      {"NoVectorTable",
       [](Image& i) {
         i.segments[0].ph.p_vaddr += 0x100;
         i.segments[0].ph.p_paddr += 0x100;
       },
       "no vector table at 0x08000000 (no segment stores its first two words)"},
      {"ResetVectorInSram", [](Image& i) { tiny_elf::put_u32(i.segments[0].data, 0), i.segments[0].data[4] = 0x01,
                                           i.segments[0].data[7] = 0x20; },
       "reset vector 0x20000001 is not a Thumb address in flash (1024 KB from 0x08000000)"},
      {"ResetVectorNotThumb", [](Image& i) { i.segments[0].data[4] = 0x08; },
       "reset vector 0x08000008 is not a Thumb address in flash (1024 KB from 0x08000000)"},
      {"NothingToLoad", [](Image& i) { i.segments.clear(); }, "no loadable segments"},
      {"ShentsizeZero", [](Image& i) { set_patch(i, [](Elf32_Ehdr& eh, Phdrs&, Shdrs&) { eh.e_shentsize = 0; }); },
       "e_shentsize 0 is not the size of a section header (40)"},
      {"SectionHeadersPastTheEnd",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr& eh, Phdrs&, Shdrs&) { eh.e_shnum = 200; }); },
       "truncated ELF file: its 200 section headers at offset 0x000000FD run past its end (453 bytes)"},
      {"SectionNamesFromNoSection",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr& eh, Phdrs&, Shdrs&) { eh.e_shstrndx = 9; }); },
       "e_shstrndx 9 names no section (there are 5)"},
      {"StringTablePastTheEnd",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr&, Phdrs&, Shdrs& sh) { sh[3].sh_size = 0x7FFFFFFFu; }); },
       "truncated ELF file: section 3 takes 2147483647 bytes at offset 0x000000CC, past its end (453 bytes)"},
      {"SecondSymbolTable",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr&, Phdrs&, Shdrs& sh) { sh[1] = sh[2]; }); },
       "section 2 is a second symbol table (an image has one)"},
      {"SymbolEntriesOfTheWrongSize",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr&, Phdrs&, Shdrs& sh) { sh[2].sh_entsize = 24; }); },
       "section 2: symbol table entries of 24 bytes, not 16"},
      {"SymbolNamesFromNoStringTable",
       [](Image& i) { set_patch(i, [](Elf32_Ehdr&, Phdrs&, Shdrs& sh) { sh[2].sh_link = 1; }); },
       "section 2: the symbol table's sh_link 1 names no string table"},
      {"EverySymbolNamedByOneLongRun",
       [](Image& i) {
         i.strtab_extra = std::string(2000, 'a');
         Elf32_Sym sym = i.symbols[0].sym;
         sym.st_name = 16;  // into the run of 'a's
         for (int n = 0; n < 400; ++n) i.symbols.push_back({"", sym});
       },
       "the names of its sections and symbols add up to more than twice the file (a damaged string table)"},
  };
  return cases;
}

class RefusedImage : public ::testing::TestWithParam<size_t> {};

TEST_P(RefusedImage, IsOneLineNamingTheFile) {
  const Refusal& c = refusals()[GetParam()];
  Image image = tiny_elf::valid();
  c.damage(image);
  const std::string path = temp_path("damaged.elf");
  image.write(path);
  try {
    sim::ElfImage::load(path);
    FAIL() << "loaded";
  } catch (const sim::ImageError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": " + c.why);
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, RefusedImage, ::testing::Range<size_t>(0, refusals().size()),
                         [](const auto& param_info) { return std::string(refusals()[param_info.param].name); });

// Every way of cutting the valid file short is refused in one line, never read past its end.
TEST(ElfLoader, RefusesTheValidImageCutShortAnywhere) {
  const std::vector<uint8_t> whole = tiny_elf::valid().bytes();
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      sim::ElfImage::parse(cut, "cut.elf");
      ADD_FAILURE() << "cut at " << n << " loaded";
    } catch (const sim::ImageError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("cut.elf: ", 0), 0u) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST(ElfLoader, ShowsControlBytesOfTheFileNameEscaped) {
  try {
    sim::ElfImage::parse(std::vector<uint8_t>(8, 0), "bad\x1b[2J.elf");
    FAIL() << "loaded";
  } catch (const sim::ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "bad\\x1B[2J.elf: not an ELF file");
  }
}

}  // namespace
