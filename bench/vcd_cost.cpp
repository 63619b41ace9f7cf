// What --vcd costs: the same run of the image with and without the pins' waveforms written to a
// file (all fifteen default pins), best wall time of a few rounds each, and the ratio.
//
//   build/bin/bench_vcd_cost [image.elf]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "arm_bench.h"
#include "board/vcd_writer.h"
#include "scenario/scenario.h"

namespace {

// The arm switched on, then the joints swept: the servos pulse and the screen changes all along.
std::string scenario_text() {
  return std::string(bench::kSwitchOnAndSweep) + R"(read 120 stick 124 132
read 120 accel 510 578 670
30s      end
)";
}
constexpr int kRounds = 3;

struct Result {
  double wall_s = 0;
  uint64_t edges = 0;
  uintmax_t bytes = 0;
};

Result run(const std::string& image, const std::string* vcd_path) {
  bench::ImageOnArm arm(image);
  std::ofstream file;
  std::unique_ptr<sim::VcdWriter> vcd;
  if (vcd_path) {
    file.open(*vcd_path, std::ios::binary);
    vcd = std::make_unique<sim::VcdWriter>(file, arm.board, sim::default_vcd_pins());
  }
  sim::scenario::RunOptions options;
  options.keep_events = false;
  const auto scenario = sim::scenario::parse_scenario(scenario_text(), "bench");
  const auto start = std::chrono::steady_clock::now();
  arm.runner.run(scenario, options);
  if (vcd) {
    vcd->finish();
    file.close();
  }
  Result r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (vcd) {
    r.edges = vcd->edges();
    r.bytes = std::filesystem::file_size(*vcd_path);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : QUILMOR_IMAGE;
  const std::string vcd_path = (std::filesystem::temp_directory_path() / "quilmor-bench-vcd.vcd").string();
  Result without, with;
  without.wall_s = with.wall_s = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    without.wall_s = std::min(without.wall_s, run(image, nullptr).wall_s);
    const Result r = run(image, &vcd_path);
    if (r.wall_s < with.wall_s) with = r;
  }
  std::filesystem::remove(vcd_path);
  std::printf("vcd cost: 30 s of virtual time, best of %d: %.3f s wall without --vcd, %.3f s with "
              "(%.2fx; at most 2x wanted); %llu edges, %.1f MB of VCD\n",
              kRounds, without.wall_s, with.wall_s, with.wall_s / without.wall_s,
              static_cast<unsigned long long>(with.edges), static_cast<double>(with.bytes) / 1e6);
  return with.wall_s <= 2.0 * without.wall_s ? 0 : 1;
}
