// quilmor-sim and other programs run by the tests that drive the simulator from outside (its
// command line, GDB, sigrok): files of the running test, a command's output and status, and
// quilmor-sim as a child process, its standard error read for the GDB port, waited for with a
// bound.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A file of the running test in the build tree: ctest runs tests side by side, and other
// checkouts may test at the same time, so one fixed name in the shared /tmp gets overwritten.
inline std::string temp_path(const std::string& name) {
  const std::string dir = std::string(QUILMOR_SOURCE_DIR) + "/build/tmp";
  std::filesystem::create_directories(dir);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return dir + "/" + info->test_suite_name() + "_" + info->name() + "_" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

// What a command printed (run_command: standard output and error together), and its exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
// `shell_line` as it stands, its standard output read, with nothing on its standard input.
inline CommandResult run_shell(const std::string& shell_line) {
  CommandResult r;
  FILE* pipe = popen((shell_line + " </dev/null").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
inline CommandResult run_command(const std::string& command) { return run_shell(command + " 2>&1"); }

// quilmor-sim run to its end with `args`, its standard output and standard error apart.
struct SimResult {
  int status = -1;
  std::string err;  // standard error
  std::string out;  // standard output
};
inline SimResult run_sim(const std::string& args) {
  const std::string err_path = temp_path("stderr.txt");
  const CommandResult r = run_shell(std::string(QUILMOR_BIN_DIR) + "/quilmor-sim " + args + " 2>" + err_path);
  return {r.status, read_file(err_path), r.out};
}

class SimProcess {
 public:
  // Bounds, so that a hung server fails the test instead of hanging it.
  static constexpr auto kStartLimit = std::chrono::seconds(20);
  static constexpr auto kRunLimit = std::chrono::seconds(240);

  explicit SimProcess(const std::vector<std::string>& args) : err_path_(temp_path("sim_stderr.txt")) {
    std::filesystem::remove(err_path_);  // an earlier run's port is not this one's
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen(err_path_.c_str(), "w", stderr);
      std::freopen("/dev/null", "r", stdin);
      std::vector<char*> argv;
      static std::string program = std::string(QUILMOR_BIN_DIR) + "/quilmor-sim";
      argv.push_back(program.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~SimProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The port from "GDB server on 127.0.0.1:PORT"; 0 if it did not come.
  int gdb_port() {
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    const std::regex line("127\\.0\\.0\\.1:([0-9]+)");
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string err = read_file(err_path_);
      if (std::regex_search(err, m, line)) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // Waits for the exit; its status, or -1 if it did not end in time (it is killed then).
  int wait() {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string err() const { return read_file(err_path_); }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace test_support
