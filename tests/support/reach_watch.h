// Holds the chip's models to what their events declare they reach (core/peripheral.h, clause
// 4): at every event declared narrow, the registers of every block outside its reach that can
// be read without changing anything, and what is pending in the core, must read the same just
// after the event as just before it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/stm32f407.h"

namespace test_support {

class ReachWatch {
 public:
  explicit ReachWatch(sim::Stm32f407& chip) : chip_(chip), blocks_(readable_blocks(chip)), before_(blocks_.size()) {
    chip.clock().watch_events([this](sim::Reach reach, bool after) { at_event(reach, after); });
  }
  ~ReachWatch() { chip_.clock().watch_events(nullptr); }
  ReachWatch(const ReachWatch&) = delete;
  ReachWatch& operator=(const ReachWatch&) = delete;

  // Narrow events seen, and those whose reach was exactly `reach` (one kind of event).
  uint64_t narrow() const { return narrow_; }
  uint64_t narrow_reaching(sim::Reach reach) const {
    uint64_t n = 0;
    for (const auto& [r, count] : by_reach_) n += r == reach ? count : 0;
    return n;
  }
  uint64_t narrow_touching(sim::Reach block) const {
    uint64_t n = 0;
    for (const auto& [r, count] : by_reach_) n += (r & block) != 0 ? count : 0;
    return n;
  }
  // Events that changed a block outside their reach.
  uint64_t wrong() const { return wrong_; }

 private:
  struct Block {
    std::string name;
    sim::Reach reach;
    std::function<std::vector<uint32_t>()> read;
  };

  static std::vector<uint32_t> words(sim::Peripheral& model, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t offset = 0; offset <= last; offset += 4) v.push_back(model.read(offset, 4));
    return v;
  }

  static std::vector<Block> readable_blocks(sim::Stm32f407& chip) {
    std::vector<Block> out;
    for (int port = 0; port < sim::Stm32f407::kGpioPorts; ++port) {
      sim::Gpio& g = chip.gpio(port);
      out.push_back({g.name(), g.reach(), [&g] { return words(g, 0x24); }});  // MODER..AFRH
    }
    for (int n = 1; n <= sim::Stm32f407::kTimers; ++n) {
      sim::Timer& t = chip.tim(n);
      out.push_back({t.name(), t.reach(), [&t] { return words(t, 0x50); }});  // CR1..OR
    }
    for (int n = 1; n <= 3; ++n) {
      sim::I2c& i = chip.i2c(n);  // through the model: an SR1 or DR read is half a clearing sequence
      out.push_back({i.name(), i.reach(), [&i] {
                       return std::vector<uint32_t>{i.cr1(), i.cr2(), i.oar1(), i.ccr(), i.trise(), i.sr1(), i.sr2()};
                     }});
    }
    sim::SysTickTimer& systick = chip.systick();  // CTRL through the model: a read clears COUNTFLAG
    out.push_back({"SysTick", systick.reach(), [&systick] {
                     return std::vector<uint32_t>{systick.ctrl(), systick.load(), systick.current()};
                   }});
    sim::Nvic& nvic = chip.nvic();
    sim::Clock& clock = chip.clock();
    out.push_back({"core", sim::kReachCore, [&nvic, &clock] {
                     std::vector<uint32_t> v{clock.core_hz()};
                     for (int e = 1; e < sim::Nvic::kExceptions; ++e) v.push_back(nvic.pending(e));
                     return v;
                   }});
    return out;
  }

  void at_event(sim::Reach reach, bool after) {
    if (reach == sim::kReachEverything) return;
    if (!after) {
      ++narrow_;
      bool found = false;
      for (auto& [r, count] : by_reach_) {
        if (r == reach) ++count, found = true;
      }
      if (!found) by_reach_.push_back({reach, 1});
    }
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if ((blocks_[i].reach & reach) != 0) continue;
      if (!after) {
        before_[i] = blocks_[i].read();
      } else if (blocks_[i].read() != before_[i] && ++wrong_ <= 5) {
        ADD_FAILURE() << "an event declared to reach " << std::hex << reach << " changed " << blocks_[i].name
                      << " at " << std::dec << sim::to_us(chip_.clock().now()) << " us";
      }
    }
  }

  sim::Stm32f407& chip_;
  std::vector<Block> blocks_;
  std::vector<std::vector<uint32_t>> before_;
  std::vector<std::pair<sim::Reach, uint64_t>> by_reach_;
  uint64_t narrow_ = 0, wrong_ = 0;
};

}  // namespace test_support
