// The real gdb-multiarch against quilmor-sim --gdb: what a firmware engineer types works, the
// state GDB shows is the engine's, and a debugged run leaves the same trace as one without GDB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <regex>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "debug/rsp.h"
#include "tests/support/broken_image.h"
#include "tests/support/sim_process.h"

namespace sim {
namespace {

using namespace ::test_support;

const std::string kImage = QUILMOR_IMAGE;
const std::string kJoystick = std::string(QUILMOR_SOURCE_DIR) + "/tests/e2e/joystick_x.scn";

std::string gdb(int port, const std::string& commands, const std::string& image = kImage) {
  const std::string script = write_file("session.gdb", "set pagination off\nset confirm off\ntarget remote :" +
                                                           std::to_string(port) + "\n" + commands);
  return run_command("timeout 200 gdb-multiarch -nx -batch -x " + script + " " + image).out;
}

std::string without_wall_time(std::string trace) {
  return std::regex_replace(trace, std::regex("\"wall_s\":[-0-9.e+]+"), "\"wall_s\":0");
}

// The value GDB's `info registers` shows for `name`, or -1.
int64_t shown_register(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\n" + name + " +0x([0-9a-f]+)"))) return -1;
  return std::stoll(m[1], nullptr, 16);
}

TEST(GdbSession, WhatAnEngineerTypesWorks) {
  SimProcess sim({"--scenario", kJoystick, "--trace", temp_path("trace.jsonl"), "--gdb", "0"});
  const int port = sim.gdb_port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string out = gdb(port,
                              "break main\ncontinue\ninfo registers\nx/8xw 0x20000000\nprint encendido\n"
                              "next\nnext\nstep\nbt\nfinish\nx/i $pc\n"
                              "watch shoulderHPosition\ncontinue\nprint shoulderHPosition\ndelete\n"
                              "break SysTick_Handler\ncontinue\nbt\nmonitor time\nmonitor lcd\nmonitor pulses\n"
                              "delete\ndetach\n");
  EXPECT_EQ(sim.wait(), 0) << sim.err();

  EXPECT_NE(out.find("Breakpoint 1, main ()"), std::string::npos) << out;
  EXPECT_NE(out.find("0x20000000 <"), std::string::npos) << out;
  EXPECT_NE(out.find("$1 = 0"), std::string::npos) << out;  // encendido: the arm starts off
  EXPECT_NE(out.find("nunchuk_Init ("), std::string::npos) << out;       // step went into the call
  // `finish` lands on the return address the backtrace showed for main's frame. (GDB prints its
  // "Run till exit from" only for a command typed at a terminal, not for one of a batch script.)
  std::smatch caller, landed;
  ASSERT_TRUE(std::regex_search(out, caller, std::regex("\n#1  0x0*([0-9a-f]+) in main \\(\\)"))) << out;
  ASSERT_TRUE(std::regex_search(out, landed, std::regex("=> 0x([0-9a-f]+) <main"))) << out;
  EXPECT_EQ(landed[1], caller[1]) << out;
  // The stick full right turns the shoulder down one degree a pass, from 90.
  EXPECT_NE(out.find("Hardware watchpoint 2: shoulderHPosition"), std::string::npos) << out;
  EXPECT_NE(out.find("Old value = 90\nNew value = 89"), std::string::npos) << out;
  EXPECT_NE(out.find("$2 = 89"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 3, SysTick_Handler"), std::string::npos) << out;
  EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;  // GDB unwinds the exception frame
  EXPECT_TRUE(std::regex_search(out, std::regex("virtual time [0-9.]+ ms \\([0-9]+ core cycles\\)"))) << out;
  EXPECT_NE(out.find("|X:"), std::string::npos) << out;  // the LCD shows the readings once on
  EXPECT_TRUE(std::regex_search(out, std::regex("PA0 +shoulder_h +[0-9.]+ us  pulsing"))) << out;
  EXPECT_NE(out.find("(Remote target) detached]"), std::string::npos) << out;

  // At main, GDB's registers are those the engine has there without fast-forward.
  ArmBoard board;
  Emulator reference(board.chip(), kImage);
  reference.set_fast_forward(false);
  ASSERT_EQ(reference.run_to("main", ms(500)).reason, StopReason::kBreakpoint);
  const std::pair<const char*, int> regs[] = {{"r0", UC_ARM_REG_R0}, {"r2", UC_ARM_REG_R2}, {"r4", UC_ARM_REG_R4},
                                              {"sp", UC_ARM_REG_SP}, {"lr", UC_ARM_REG_LR}, {"pc", UC_ARM_REG_PC},
                                              {"xpsr", UC_ARM_REG_XPSR}};
  for (const auto& [name, id] : regs) EXPECT_EQ(shown_register(out, name), reference.reg(id)) << name << "\n" << out;

}

TEST(GdbSession, BreakpointsChangeNothingTheBoardDoes) {
  const std::string plain_trace = temp_path("plain.jsonl"), debugged_trace = temp_path("debugged.jsonl");
  ASSERT_EQ(run_command(std::string(QUILMOR_BIN_DIR) + "/quilmor-sim --scenario " + kJoystick + " --trace " + plain_trace).status, 0);
  SimProcess sim({"--scenario", kJoystick, "--trace", debugged_trace, "--gdb", "0"});
  const int port = sim.gdb_port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string out = gdb(port,
                              "break main\ncontinue\n"
                              // GDB steps by breakpoints at the next instructions, inside the
                              // IT blocks of libgcc's double arithmetic too.
                              "break __aeabi_ddiv\ncontinue\ndelete\nstepi 400\n"
                              "break SysTick_Handler\ncontinue\ncontinue\ndelete\n"
                              "break updateArm\ncontinue\ncontinue\ndelete\nmonitor lcd\ncontinue\n");
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  // updateArm is also inlined into main: GDB numbers the location it stops at, 4.1 or 4.2.
  EXPECT_TRUE(std::regex_search(out, std::regex("Breakpoint 4(\\.[0-9])?, updateArm"))) << out;
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  // Each stop fell where it would without fast-forward, and the run went on as if never stopped.
  EXPECT_EQ(without_wall_time(read_file(debugged_trace)), without_wall_time(read_file(plain_trace)));
}

// A client of our own for what batch GDB cannot send: Ctrl-C while the target runs.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    conn_ = std::make_unique<debug::RspConnection>(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string& payload) { conn_->send(payload); }
  void interrupt() { ::send(fd_, "\x03", 1, MSG_NOSIGNAL); }
  std::string receive() { return conn_->receive().value_or("(closed)"); }
  // A monitor command's console text.
  std::string monitor(const std::string& command) {
    send("qRcmd," + debug::to_hex(command));
    std::string text;
    for (std::string p = receive(); p != "OK" && p != "(closed)"; p = receive())
      if (!p.empty() && p[0] == 'O') text += debug::from_hex(p.substr(1)).value_or("?");
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::unique_ptr<debug::RspConnection> conn_;
};

TEST(GdbSession, CtrlCHaltsVirtualTimeAndMonitorCommandsMoveTheNunchuk) {
  const std::string scenario = write_file("on.scn",
                                          "0 stick 128 128\n0 accel 512 512 700\n0 buttons c z\nread 1 buttons none\n"
                                          "3000s end\n");
  SimProcess sim({"--scenario", scenario, "--trace", temp_path("trace.jsonl"), "--gdb", "0"});
  const int port = sim.gdb_port();
  ASSERT_NE(port, 0) << sim.err();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const uint32_t shoulder = ElfImage::load(kImage).find("shoulderHPosition")->value;
  char read_shoulder[32];
  std::snprintf(read_shoulder, sizeof read_shoulder, "m%x,4", shoulder);

  client.send("c");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.interrupt();
  EXPECT_EQ(client.receive(), "T02thread:01;");
  const std::string t1 = client.monitor("time");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(client.monitor("time"), t1);  // halted: the clock stands still
  EXPECT_NE(t1.find("virtual time"), std::string::npos) << t1;
  client.send(read_shoulder);
  EXPECT_EQ(client.receive(), "5a000000");  // 90 degrees, at rest

  EXPECT_EQ(client.monitor("stick 255 128"), "applied: stick 255 128\n");
  EXPECT_NE(client.monitor("stick 300 128").find("monitor:"), std::string::npos);
  client.send("c");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  client.interrupt();
  EXPECT_EQ(client.receive(), "T02thread:01;");
  EXPECT_NE(client.monitor("time"), t1);
  client.send(read_shoulder);
  const auto bytes = debug::from_hex(client.receive()).value_or("");
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_LT(static_cast<uint8_t>(bytes[0]), 90);  // the shoulder turned with the stick

  // Peripheral registers are not read behind the models' backs.
  client.send("m40005400,4");
  EXPECT_EQ(client.receive(), "E01");
  client.send("k");
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_NE(sim.err().find("the debugger killed the run"), std::string::npos) << sim.err();
}

TEST(GdbSession, AFaultStopsTheTargetForGdbAndIsReportedWithItsInstructionAndCalls) {
  const std::string image = broken_image("SysTick_Handler");
  // Without GDB: one line, with the instruction disassembled and the calls by symbol.
  const auto plain = run_command(std::string(QUILMOR_BIN_DIR) + "/quilmor-sim --image " + image + " --until 1s --trace /dev/null");
  EXPECT_EQ(plain.status, 3);
  EXPECT_NE(plain.out.find("instruction 0x"), std::string::npos) << plain.out;
  EXPECT_TRUE(std::regex_search(plain.out, std::regex("<SysTick_Handler>: (trap|udf)"))) << plain.out;
  EXPECT_TRUE(std::regex_search(plain.out, std::regex("backtrace SysTick_Handler <- [A-Za-z_]"))) << plain.out;

  SimProcess sim({"--image", image, "--until", "1s", "--trace", temp_path("trace.jsonl"), "--gdb", "0"});
  const int port = sim.gdb_port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string out = gdb(port, "continue\nx/i $pc\nbt\ncontinue\n", image);
  EXPECT_EQ(sim.wait(), 3) << sim.err();
  EXPECT_NE(out.find("faulting instruction: "), std::string::npos) << out;
  EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("=> 0x[0-9a-f]+ <SysTick_Handler(\\(\\))?>:\\s+\\S+"))) << out;
  EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;
  EXPECT_NE(out.find("Program terminated with signal SIGSEGV"), std::string::npos) << out;
}

}  // namespace
}  // namespace sim
