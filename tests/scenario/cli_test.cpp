// quilmor-sim's error exits: one clear line on standard error and a non-zero status.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cpu/elf_image.h"
#include "tests/support/broken_image.h"
#include "tests/support/sim_process.h"
#include "tests/support/tiny_elf.h"

namespace {

using test_support::broken_image;
using test_support::run_sim;
using test_support::temp_path;
using test_support::write_file;

// Every case runs the program as its own process and compares the exit status, the whole of
// standard error and an empty standard output. The input files come first, because the expected
// messages quote their paths.
TEST(QuilmorSim, RefusesWhatCannotBeRunWithOneLine) {
  const std::string bad_scenario = write_file("cli_bad.scn", "0 buttons c z\n# fine\n2s wiggle 3\n");
  const std::string text_file = write_file("cli_not_elf.elf", "just text, not an image\n");
  // ESC [2J would clear the screen if a terminal received it raw, so the message has to spell the
  // bytes out as \x01\x1B[2J.
  const std::string control_bytes = write_file("cli_control.scn", "0 stick \x01\x1b[2J 5\n");
  // Images that would have the loader allocate gigabytes, read past the file or load overlapping
  // bytes if it trusted their headers.
  auto damaged = [](const std::string& name, const std::function<void(tiny_elf::Image&)>& damage) {
    // A fresh valid image each time, so the one damage done to it is the only reason for a
    // refusal.
    tiny_elf::Image image = tiny_elf::valid();
    damage(image);
    const std::string path = temp_path(name);
    image.write(path);
    return path;
  };
  // 0xFFFFFFFF is the 4294967295 in the expected message. Every segment gets it, and the message
  // names header 0, the first one met.
  const std::string huge_memsz = damaged("memsz.elf", [](auto& i) {
    for (auto& seg : i.segments) seg.ph.p_memsz = 0xFFFFFFFFu;
  });
  // In ELF, 0xFFFF in e_phnum means that the real count is kept elsewhere. With an entry size of 0
  // the table works out at 65535 * 0 = 0 bytes, so comparing its length with the file's size would
  // not catch it; the count itself has to be refused.
  const std::string phnum = damaged("phnum.elf", [](auto& i) {
    i.patch = [](Elf32_Ehdr& eh, auto&, auto&) {
      eh.e_phnum = 0xFFFF;
      eh.e_phentsize = 0;
    };
  });
  // Header 1 holds 8 bytes in the file, so a memory size of 4 leaves half of them without a place.
  const std::string filesz = damaged("filesz.elf", [](auto& i) { i.segments[1].ph.p_memsz = 4; });
  // The physical address is where the bytes are stored in flash. Offset 12 is still inside header
  // 0's bytes, so the overlap begins at 0x0800000C.
  const std::string overlapping = damaged("overlap.elf", [](auto& i) { i.segments[1].ph.p_paddr = tiny_elf::kFlash + 12; });
  // The lowest bit is set, as Thumb code needs, so the address is refused for lying in RAM and not
  // for being even.
  const std::string entry = damaged("entry.elf", [](auto& i) { i.eh.e_entry = 0x20000001u; });
  const std::string truncated = temp_path("truncated.elf");
  {
    // 100 bytes keep the 52-byte ELF header whole but cut the table after it: three headers of 32
    // bytes from offset 0x34 would end at byte 148. The stream is a temporary, so the file is
    // closed before the program opens it.
    const auto bytes = tiny_elf::valid().bytes();
    std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 100);
  }
  const std::string fifo = temp_path("cli.fifo");
  // mkfifo fails if the name exists, as it would after an earlier run.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Status 1 stands for a file that cannot be used, 2 for a command line that cannot be understood
  // or combined.
  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  // Where the trace names the bad scenario, the expected message is about overwriting and not
  // about 'wiggle': that check comes before the scenario is parsed. Several of the status 2 cases
  // give no image and still get the message about their option.
  const Case cases[] = {
      {"--image /nonexistent/quilmor.elf", 1,
       "quilmor-sim: /nonexistent/quilmor.elf: cannot open the image (No such file or directory)\n"},
      {"--image " + text_file, 1, "quilmor-sim: " + text_file + ": not an ELF file\n"},
      // The host's own programs are ELF, but not for the STM32's core.
      {"--image /bin/sh", 1, "quilmor-sim: /bin/sh: not a 32-bit little-endian ELF file, so not an STM32 image\n"},
      {"--image " QUILMOR_IMAGE " --scenario " + bad_scenario, 1,
       "quilmor-sim: " + bad_scenario +
           ":3: unknown action 'wiggle' (report, stick, accel, buttons, unplug, plug, snapshot, end, reset, board)\n"},
      {"--image " QUILMOR_IMAGE " --scenario /nonexistent.scn", 1,
       "quilmor-sim: /nonexistent.scn: cannot open the scenario file (No such file or directory)\n"},
      // What is not a regular file is refused before anything reads it: it could block (a FIFO)
      // or never end (/dev/zero).
      {"--image /tmp", 1, "quilmor-sim: /tmp: is a directory, not the image\n"},
      {"--image /dev/zero", 1, "quilmor-sim: /dev/zero: is not a regular file, so it cannot be the image\n"},
      {"--image " + huge_memsz, 1,
       "quilmor-sim: " + huge_memsz +
           ": program header 0: 4294967295 bytes stored at 0x08000000 run past the end of flash (1024 KB from "
           "0x08000000)\n"},
      {"--image " + phnum, 1, "quilmor-sim: " + phnum + ": e_phnum 0xFFFF asks for an extended count of program headers\n"},
      {"--image " + filesz, 1,
       "quilmor-sim: " + filesz +
           ": program header 1 (PT_LOAD at 0x08000010): p_filesz 0x00000008 is larger than p_memsz 0x00000004, so "
           "its bytes do not fit in its memory\n"},
      {"--image " + overlapping, 1, "quilmor-sim: " + overlapping + ": program headers 0 and 1 overlap stored at 0x0800000C\n"},
      {"--image " + entry, 1,
       "quilmor-sim: " + entry + ": entry point 0x20000001 lies outside flash (1024 KB from 0x08000000)\n"},
      {"--image " + truncated, 1,
       "quilmor-sim: " + truncated +
           ": truncated ELF file: its 3 program headers at offset 0x00000034 run past its end (100 bytes)\n"},
      {"--image " QUILMOR_IMAGE " --scenario /tmp", 1, "quilmor-sim: /tmp: is a directory, not the scenario file\n"},
      {"--image " QUILMOR_IMAGE " --scenario " + fifo, 1,
       "quilmor-sim: " + fifo + ": is not a regular file, so it cannot be the scenario file\n"},
      {"--image " QUILMOR_IMAGE " --scenario " + control_bytes, 1,
       "quilmor-sim: " + control_bytes + ":1: stick X '\\x01\\x1B[2J' is not a number from 0 to 255\n"},
      // Output: a trace that would overwrite an input, or that cannot be written.
      {"--image " QUILMOR_IMAGE " --trace " QUILMOR_IMAGE, 1,
       "quilmor-sim: " QUILMOR_IMAGE ": the trace would overwrite the image; give another file\n"},
      {"--image " QUILMOR_IMAGE " --scenario " + bad_scenario + " --trace " + bad_scenario, 1,
       "quilmor-sim: " + bad_scenario + ": the trace would overwrite the scenario; give another file\n"},
      {"--image " QUILMOR_IMAGE " --until 10ms --trace /dev/full", 1,
       "quilmor-sim: /dev/full: cannot write the trace (No space left on device)\n"},
      {"--board lcd-osc=fast", 2,
       "quilmor-sim: --board: board setting lcd-osc: 'fast' is not a frequency from 50kHz to 1MHz (write 190kHz, "
       "270kHz)\n"},
      {"--until soon", 2, "quilmor-sim: --until: bad time 'soon' (write 250ms, 1.5s, 60s)\n"},
      {"--scenario", 2, "quilmor-sim: --scenario needs the path of a scenario file\n"},
      {"--colour", 2, "quilmor-sim: unknown option '--colour' (see --help)\n"},
      {"--image " QUILMOR_IMAGE " --log --trace -", 2,
       "quilmor-sim: --trace - would mix with the log; give a file name\n"},
      {"--image " QUILMOR_IMAGE " --interactive", 2,
       "quilmor-sim: --interactive needs a terminal on standard input and output\n"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it; the
  // arguments tell which case failed.
  for (const auto& c : cases) {
    const auto result = run_sim(c.args);
    EXPECT_EQ(result.status, c.status) << c.args;
    EXPECT_EQ(result.err, c.err) << c.args;
    EXPECT_EQ(result.out, "") << c.args;
  }
}

// The fault has to be told twice with the same address: in the line on standard error and as an
// event in the trace, which must be written although the run failed.
TEST(QuilmorSim, AFirmwareFaultIsOneLineWithWhereItHappened) {
  const std::string image = broken_image("main");
  char pc[16];
  // A Thumb function's symbol has bit 0 set while the PC does not, so the bit is cleared: a symbol
  // of 0x08000101 would give 0x08000100.
  std::snprintf(pc, sizeof pc, "0x%08X", sim::ElfImage::load(image).find("main")->value & ~1u);
  const std::string trace = temp_path("fault.jsonl");
  // The time limit ends the run even if no fault comes; the status check then fails instead of the
  // test hanging.
  const auto result = run_sim("--image " + image + " --until 2s --trace " + trace);
  EXPECT_EQ(result.status, 3);
  // Searching backwards from position 0 can match only there, so this asks that the text starts
  // with these words.
  EXPECT_EQ(result.err.rfind("quilmor-sim: firmware fault at ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(std::string("PC ") + pc), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(", LR 0x"), std::string::npos) << result.err;
  // One newline means a single line, with nothing printed after it.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  std::ifstream in(trace);
  const std::string lines((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(lines.find(std::string("{\"event\":\"fault\"")), std::string::npos) << lines;
  EXPECT_NE(lines.find(std::string("\"pc\":\"") + pc + "\""), std::string::npos) << lines;
}

// One scenario is run three times, with the trace to a file, to standard output, and with the log
// in its place, so the outputs can be compared.
TEST(QuilmorSim, TheTraceGoesToAFileOrToStandardOutputAndTheLogIsForPeople) {
  // The end is timed relative to the snapshot, so it falls at 1 s, the 1000.0 ms looked for in the
  // trace.
  const std::string scenario = write_file("cli_boot.scn", "0 buttons none\n1s snapshot booted\n+0 end\n");
  const std::string trace = temp_path("boot.jsonl");
  // Each row is the display's full 16 characters, so the space after Start belongs to the match.
  const std::string prompt = R"("rows":["System OFF Press","C+Z 2s to Start "])";

  const auto to_file = run_sim("--image " QUILMOR_IMAGE " --scenario " + scenario + " --trace " + trace);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  std::ifstream in(trace);
  const std::string lines((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(lines.find(prompt), std::string::npos);
  EXPECT_NE(lines.find(R"({"event":"end","t_ms":1000.0,)"), std::string::npos) << lines;

  const auto to_stdout = run_sim("--image " QUILMOR_IMAGE " --scenario " + scenario);
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  // Line for line the same trace, apart from the wall-clock seconds at the end.
  auto without_end = [](const std::string& text) { return text.substr(0, text.rfind("{\"event\":\"end\"")); };
  // The cut is at the last end event. If a trace had none, the search would give npos and the
  // whole text would be compared.
  EXPECT_EQ(without_end(to_stdout.out), without_end(lines));

  const auto log = run_sim("--image " QUILMOR_IMAGE " --scenario " + scenario + " --log");
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find("lcd      |System OFF Press|C+Z 2s to Start |"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("snapshot booted"), std::string::npos) << log.out;
  // The log replaces the JSON events on standard output and must not be mixed with them.
  EXPECT_EQ(log.out.find("{\"event\""), std::string::npos) << log.out;
}

// Help is a success and goes to standard output, unlike the message for an unknown option, which
// goes to standard error with status 2.
TEST(QuilmorSim, HelpListsEveryOption) {
  const auto result = run_sim("--help");
  EXPECT_EQ(result.status, 0);
  for (const char* option : {"--image", "--scenario", "--until", "--trace", "--bus", "--realtime", "--interactive",
                             "--no-fast-forward", "--log"})
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

}  // namespace
