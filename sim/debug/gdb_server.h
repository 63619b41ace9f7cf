// A GDB server for the virtual board: the GDB remote serial protocol over TCP on the loopback
// interface, serving the emulated Cortex-M4F while a scenario runs.
//
// It is the scenario runner's executor: the runner asks it to run to a time, and it runs the
// core, stops where the client's breakpoints, watchpoints, steps or Ctrl-C say, and while the
// target is halted answers the client's packets without running the clock, so virtual time
// stands still. It waits for a client before the core's first instruction, and a fault halts
// the target with SIGSEGV rather than ending the run, so the client can look at it.
//
//   GdbServer server(emulator, 1234);      // listening on 127.0.0.1:1234
//   server.accept_client();                // blocks
//   ScenarioRunner runner(board, server);
//   runner.run(scenario);
//   server.finish(0);                      // tells the client the program exited
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../cpu/emulator.h"
#include "../scenario/executor.h"
#include "rsp.h"

namespace sim::debug {

class GdbServer : public scenario::Executor {
 public:
  // Listens on 127.0.0.1:port (0: any free port). Throws std::runtime_error.
  GdbServer(Emulator& emulator, uint16_t port);
  ~GdbServer() override;

  uint16_t port() const { return port_; }
  // Waits for the client to connect.
  void accept_client();
  // `monitor ...` commands: the text after `monitor`, answered with text for the console.
  void on_monitor(std::function<std::string(const std::string&)> handler) { monitor_ = std::move(handler); }

  // Executor.
  StopReason run_until(Picos t) override;
  void request_stop() override { emulator_.request_stop(); }
  void reset() override { emulator_.reset(); }
  std::optional<scenario::FaultEvent> fault() const override;

  // The run has ended with `exit_code`: a client waiting for the target is told it exited, then
  // served (the final state can be looked at) until it detaches, kills or goes.
  void finish(int exit_code);
  // The client asked to kill the target: the run ends.
  bool killed() const { return state_ == State::kKilled; }

 private:
  enum class State { kHalted, kRunning, kDetached, kKilled, kExited };
  // Answers packets while halted, until the client resumes, detaches or kills.
  void serve();
  // One packet; returns true when the target is to run.
  bool handle(const std::string& packet);
  void report_stop();
  std::string read_registers();
  std::optional<uint64_t> read_register(size_t n);
  void write_register(size_t n, uint64_t value);
  std::string read_memory(uint32_t address, uint32_t length);
  bool readable(uint32_t address, uint32_t length) const;
  std::string monitor(const std::string& command);
  bool breakpoint(char type, bool insert, uint32_t address, uint32_t length);

  Emulator& emulator_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<RspConnection> client_;
  std::function<std::string(const std::string&)> monitor_;
  State state_ = State::kHalted;
  bool stepping_ = false;
  std::string stop_reply_ = "S05";
  bool faulted_ = false;
  int exit_code_ = 0;
};

}  // namespace sim::debug
