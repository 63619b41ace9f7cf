// quilmor-sim's error exits: one clear line on standard error and a non-zero status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Result {
  int status;
  std::string err;  // standard error
  std::string out;  // standard output
};

Result run_sim(const std::string& args) {
  const std::string err_path = testing::TempDir() + "/cli_stderr.txt";
  const std::string cmd = std::string(QUILMOR_SOURCE_DIR) + "/build/bin/quilmor-sim " + args + " 2>" + err_path + " </dev/null";
  Result result{-1, {}, {}};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path);
  result.err.assign(std::istreambuf_iterator<char>(err), {});
  return result;
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(QuilmorSim, RefusesWhatCannotBeRunWithOneLine) {
  const std::string bad_scenario = write_file("cli_bad.scn", "0 buttons c z\n# fine\n2s wiggle 3\n");
  const std::string text_file = write_file("cli_not_elf.elf", "just text, not an image\n");
  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"--image /nonexistent/quilmor.elf", 1,
       "quilmor-sim: /nonexistent/quilmor.elf: cannot open the image (No such file or directory)\n"},
      {"--image " + text_file, 1, "quilmor-sim: " + text_file + ": not an ELF file\n"},
      // The host's own programs are ELF, but not for the STM32's core.
      {"--image /bin/sh", 1, "quilmor-sim: /bin/sh: not a 32-bit little-endian ELF file, so not an STM32 image\n"},
      {"--image " QUILMOR_IMAGE " --scenario " + bad_scenario, 1,
       "quilmor-sim: " + bad_scenario +
           ":3: unknown action 'wiggle' (report, stick, accel, buttons, unplug, plug, snapshot, end)\n"},
      {"--image " QUILMOR_IMAGE " --scenario /nonexistent.scn", 1,
       "quilmor-sim: /nonexistent.scn: cannot open the scenario file\n"},
      {"--until soon", 2, "quilmor-sim: --until: bad time 'soon' (write 250ms, 1.5s, 60s)\n"},
      {"--scenario", 2, "quilmor-sim: --scenario needs the path of a scenario file\n"},
      {"--colour", 2, "quilmor-sim: unknown option '--colour' (see --help)\n"},
      {"--image " QUILMOR_IMAGE " --interactive", 2,
       "quilmor-sim: --interactive needs a terminal on standard input and output\n"},
  };
  for (const auto& c : cases) {
    const auto result = run_sim(c.args);
    EXPECT_EQ(result.status, c.status) << c.args;
    EXPECT_EQ(result.err, c.err) << c.args;
    EXPECT_EQ(result.out, "") << c.args;
  }
}

TEST(QuilmorSim, HelpListsEveryOption) {
  const auto result = run_sim("--help");
  EXPECT_EQ(result.status, 0);
  for (const char* option : {"--image", "--scenario", "--until", "--trace", "--bus", "--realtime", "--interactive",
                             "--no-fast-forward", "--log"})
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

}  // namespace
