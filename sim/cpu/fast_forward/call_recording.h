// Calls recorded while the interpreter runs them and replayed from those recordings
// (call_memo.h says what a recording holds and when a replay is exact): the recordings, the
// call being recorded, and the answers of a replay's register reads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "call_memo.h"
#include "cpu_port.h"
#include "loop_watch.h"

namespace sim::cpu {

class LiveMemory;

class CallRecording {
 public:
  CallRecording(const CpuPort& cpu, LoopWatch& loop) : cpu_(cpu), loop_(loop) {}

  // Whether a call is being recorded now (the interpreter follows every instruction of it).
  bool active() const { return recorder_.has_value(); }
  CallRecorder& recorder() { return *recorder_; }
  // The memory of the interpreter now running blocks, or null: a recording sees every load
  // through it, and a replay that goes another way resumes through it.
  void attach(LiveMemory* memory) { live_memory_ = memory; }
  // Every recording dropped, and the call being recorded with them (a reset).
  void reset() {
    recorder_.reset();
    fork_parent_ = nullptr;
    memo_.clear();
  }
  // Flash was patched: the recordings made from its old code go.
  void forget_recordings() { memo_.clear(); }

  // Runs the running block's instructions from `first` while recording: the number run, and in
  // `stopped` how the last ended.
  size_t record_block(thumb::Core& core, LiveMemory& memory, const CachedBlock& block, size_t first, thumb::Step* stopped);
  bool may_record(uint32_t entry_pc) const { return memo_.may_record(entry_pc); }
  void start(const thumb::Core& core);
  // The interpreter ran a block of the call being recorded, and goes on at `next`: the call
  // returned there, or goes on into another block (or has run too long to be worth it).
  void block_ran(const thumb::Core& core, uint32_t next) {
    if (recorder_) recorded_block_ran(core, next);
  }
  // `counts`: the call itself cannot be recorded (rather than an exception coming in between).
  void abort(bool counts = true);
  // A register access of the call being recorded.
  void recorded_access(uint32_t address, unsigned size, bool write, uint32_t value);

  enum class Replay { kNone, kNotNow, kReplayed, kResumed, kFault };
  // At the entry of a call: replays a recording of it, to its return or to the access that
  // answered otherwise (then `first` is the instruction of the running block to resume at).
  Replay try_replay(thumb::Core& core, size_t* first);

 private:
  void recorded_block_ran(const thumb::Core& core, uint32_t next);
  void finish(const thumb::Core& core);

  CpuPort cpu_;
  LoopWatch& loop_;
  CallMemo memo_;
  std::optional<CallRecorder> recorder_;  // while a call is being recorded
  struct Recording {
    uint32_t entry_pc, return_pc, sp;
    uint64_t entry_cycle, entry_instructions;
    size_t findings;  // the models' findings when it started
  } rec_{};
  size_t record_index_ = 0;  // the instruction of the running block being recorded
  // A recording that goes on from a replay gone another way: whose fork it becomes, and where.
  RecordedCall* fork_parent_ = nullptr;
  uint32_t fork_at_ = 0, fork_value_ = 0;
  LiveMemory* live_memory_ = nullptr;
  std::vector<uint32_t> replay_reads_;
  struct AlikeRun {  // reads [begin, end) of a replay answered `value`
    size_t begin, end;
    uint32_t value;
  };
  std::vector<AlikeRun> replay_alike_;  // kept between replays for its capacity
};

}  // namespace sim::cpu
