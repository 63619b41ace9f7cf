// Fast-forward must be exact whatever the image does, not only on the image as built: a flash
// byte changed at random (a bad flash, a wrong build) must give the same trace, fault and
// findings with fast-forward as without it, where Unicorn executes every instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "board/arm_board.h"
#include "cpu/emulator.h"
#include "scenario/emulator_executor.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"

namespace {

using namespace sim;
using namespace sim::scenario;

struct Mutant {
  uint32_t address;
  uint8_t value;
};

// The boot, the display's start-up and the first passes of the loop with the buttons held and
// the stick moved.
constexpr const char* kScenario =
    "0 stick 124 132\n0 accel 510 578 670\n0 buttons c z\n100ms stick 200 132\n130ms end\n";

std::string run(const Mutant& m, bool fast_forward) {
  ArmBoard board;
  Emulator emulator(board.chip(), QUILMOR_IMAGE);
  emulator.write_bytes(m.address, &m.value, 1);
  emulator.set_fast_forward(fast_forward);
  EmulatorExecutor executor(emulator);
  ScenarioRunner runner(board, executor);
  const Trace trace = runner.run(parse_scenario(kScenario, "mutant.scn"));
  return trace.json_lines(false);
}

// The first line where two traces part, and the line each has there.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t line = 1, at = 0;
  while (true) {
    const size_t ea = a.find('\n', at), eb = b.find('\n', at);
    const std::string la = a.substr(at, ea == std::string::npos ? std::string::npos : ea - at);
    const std::string lb = b.substr(at, eb == std::string::npos ? std::string::npos : eb - at);
    if (la != lb || ea == std::string::npos || eb == std::string::npos)
      return "line " + std::to_string(line) + "\n  fast-forward: " + la.substr(0, 600) + "\n  without:      " + lb.substr(0, 600);
    at = ea + 1;
    ++line;
  }
}

// Seeded, so that a failure names a mutant that can be run again: QUILMOR_MUTANTS=N for more.
std::vector<Mutant> mutants(size_t count) {
  ArmBoard board;
  Emulator probe(board.chip(), QUILMOR_IMAGE);
  uint32_t text_end = 0;
  for (const auto& segment : probe.image().segments())
    if (segment.address == 0x08000000u) text_end = segment.address + static_cast<uint32_t>(segment.bytes.size());
  std::mt19937 rng(20261225);
  std::vector<Mutant> out;
  // Past the vector table: a wrong vector is a fault at reset, the same both ways.
  std::uniform_int_distribution<uint32_t> where(0x08000188u, text_end - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < count; ++i) out.push_back({where(rng), static_cast<uint8_t>(byte(rng))});
  return out;
}

TEST(Exactness, FastForwardGivesTheSameTraceOnSeededMutantsOfTheImage) {
  size_t count = 32;
  if (const char* n = std::getenv("QUILMOR_MUTANTS")) count = std::strtoul(n, nullptr, 10);
  size_t differ = 0, faulted = 0;
  for (const Mutant& m : mutants(count)) {
    const std::string with = run(m, true), without = run(m, false);
    faulted += without.find("\"event\":\"fault\"") != std::string::npos;
    if (with != without) {
      ++differ;
      ADD_FAILURE() << "byte at 0x" << std::hex << m.address << " set to 0x" << int{m.value} << std::dec
                    << ": the traces differ from " << first_difference(with, without);
    }
  }
  std::printf("[ mutants  ] %zu mutants, %zu faulted, %zu traces differ\n", count, faulted, differ);
}

}  // namespace
