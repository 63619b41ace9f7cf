// Why a run of the firmware ended: the one answer the CPU and every driver of the board give.
#pragma once

namespace sim {

enum class StopReason {
  kTimeReached,    // the virtual time asked for has come
  kStopRequested,  // request_stop() (an `end` step, a person quitting, a model's callback)
  kBreakpoint,     // the address a run was asked to reach was reached
  kExited,         // the program asked for exit by semihosting (BKPT 0xAB, SYS_EXIT)
  kFault,          // the firmware faulted; the emulator's fault() says how
};

}  // namespace sim
