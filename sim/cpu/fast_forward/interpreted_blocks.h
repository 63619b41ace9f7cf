// Flash blocks the interpreter runs in the engine's stead, from the block cache's decoded
// instructions, each begun through the block sequencer exactly as the engine begins one; the
// calls among them recorded and replayed (call_recording.h).
#pragma once

#include <cstdint>

#include "call_recording.h"
#include "cpu_port.h"

namespace sim::cpu {

class InterpretedBlocks {
 public:
  InterpretedBlocks(const CpuPort& cpu, CallRecording& calls) : cpu_(cpu), calls_(calls) {}

  // The engine is about to run the running block, one the interpreter knows: it runs that and
  // the blocks after it, until one it does not know, an exception entry or a stop.
  void run();

 private:
  // Back to the engine: the registers, then PC, where it goes on.
  void hand_back(thumb::Core& core);
  // Enters the block at `next` from the interpreter as the engine would; false: handed back.
  bool enter_block(thumb::Core& core, uint32_t next);

  CpuPort cpu_;
  CallRecording& calls_;
};

}  // namespace sim::cpu
