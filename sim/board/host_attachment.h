// Connects firmware compiled for the host to a board: while an attachment lives, every register
// access of the firmware goes to the board's bus, costing a fixed number of core cycles, and the
// core registers (IPSR, PRIMASK) are the attachment's own.
#pragma once

#include <cstdint>

#include "../../platform/host_port.h"
#include "stm32f407.h"

namespace sim {

class HostAttachment : public platform::HostPort {
 public:
  // A register access on the STM32F4's AHB/APB takes a few core cycles; 4 keeps polling loops
  // in the same order of time as on silicon.
  static constexpr uint64_t kDefaultAccessCycles = 4;

  explicit HostAttachment(Stm32f407& board, uint64_t access_cycles = kDefaultAccessCycles);
  ~HostAttachment() override;
  HostAttachment(const HostAttachment&) = delete;
  HostAttachment& operator=(const HostAttachment&) = delete;

  uint32_t read(uint32_t address, unsigned size) override { return board_.bus().read(address, size); }
  void write(uint32_t address, unsigned size, uint32_t value) override { board_.bus().write(address, size, value); }
  uint32_t ipsr() override { return ipsr_; }
  uint32_t primask() override { return primask_; }
  void set_primask(uint32_t value) override { primask_ = value & 1u; }

  // A test runs firmware "inside" an exception by setting the active exception number.
  void set_ipsr(uint32_t exception) { ipsr_ = exception; }

 private:
  Stm32f407& board_;
  platform::HostPort* previous_;
  uint32_t ipsr_ = 0;
  uint32_t primask_ = 0;
};

}  // namespace sim
