#include "debug_hooks.h"

#include <algorithm>
#include <stdexcept>

#include "emulator_impl.h"

namespace sim {

namespace {

void code_hook(uc_engine*, uint64_t address, uint32_t, void* user) {
  static_cast<DebugPort*>(user)->on_code(static_cast<uint32_t>(address));
}
void write_hook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  static_cast<DebugPort*>(user)->on_write(static_cast<uint32_t>(address), static_cast<unsigned>(size));
}
bool in_system_memory(uint32_t pc) { return pc - kSystemMemoryBase < kSystemMemorySize; }

}  // namespace

DebugPort& Emulator::debug() {
  if (!impl_->debug) impl_->debug = std::make_unique<DebugPort>(*impl_);
  impl_->inputs_changed();
  return *impl_->debug;
}

DebugPort::DebugPort(Emulator::Impl& impl) : m_(impl) {}

// The engine's hooks go with the engine: nothing to detach here (the port lives as long).
DebugPort::~DebugPort() = default;

bool DebugPort::add_breakpoint(uint32_t address) {
  if (!breakpoints_.insert(address & ~1u).second) return false;
  update_hooks();
  return true;
}

bool DebugPort::remove_breakpoint(uint32_t address) {
  if (breakpoints_.erase(address & ~1u) == 0) return false;
  update_hooks();
  return true;
}

bool DebugPort::add_watchpoint(uint32_t address, uint32_t length) {
  if (length == 0) return false;
  const auto w = std::make_pair(address, length);
  if (std::find(watchpoints_.begin(), watchpoints_.end(), w) != watchpoints_.end()) return false;
  watchpoints_.push_back(w);
  update_hooks();
  return true;
}

bool DebugPort::remove_watchpoint(uint32_t address, uint32_t length) {
  const auto it = std::find(watchpoints_.begin(), watchpoints_.end(), std::make_pair(address, length));
  if (it == watchpoints_.end()) return false;
  watchpoints_.erase(it);
  update_hooks();
  return true;
}

void DebugPort::clear() {
  breakpoints_.clear();
  watchpoints_.clear();
  stepping_ = false;
  update_hooks();
}

void DebugPort::resume(bool single_step) {
  last_ = DebugStop{};
  stop_after_it_block_ = false;
  stepping_ = single_step;
  steps_seen_ = 0;
  late_watch_ = false;
  update_hooks();
}

uint32_t DebugPort::reg(int id) { return m_.reg(id); }
void DebugPort::set_reg(int id, uint32_t value) { m_.set_reg(id, value); }

// Attaches exactly the hooks the points need and flushes the engine's translations, since a
// code hook is compiled into the blocks translated after it.
void DebugPort::update_hooks() {
  bool changed = false;
  // Breakpoints: one hook each, on its own instruction.
  for (auto it = breakpoint_hooks_.begin(); it != breakpoint_hooks_.end();) {
    if (breakpoints_.count(it->first) == 0) {
      uc_hook_del(m_.uc, it->second);
      it = breakpoint_hooks_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (uint32_t address : breakpoints_) {
    const bool hooked = std::any_of(breakpoint_hooks_.begin(), breakpoint_hooks_.end(),
                                    [&](const auto& h) { return h.first == address; });
    if (hooked) continue;
    uc_hook h = 0;
    if (uc_hook_add(m_.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), this, address, address) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot hook a breakpoint");
    breakpoint_hooks_.emplace_back(address, h);
    changed = true;
  }
  // Watchpoints and steps: every instruction, and the writes into each range.
  const bool want_every = stepping_ || !watchpoints_.empty();
  if (want_every != have_every_instruction_hook_) {
    if (want_every) {
      uc_hook h = 0;
      if (uc_hook_add(m_.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), this, 1, 0) != UC_ERR_OK)
        throw std::runtime_error("unicorn: cannot hook instructions");
      every_instruction_hook_ = h;
    } else {
      uc_hook_del(m_.uc, every_instruction_hook_);
    }
    have_every_instruction_hook_ = want_every;
    changed = true;
  }
  for (size_t h : watch_hooks_) uc_hook_del(m_.uc, h);
  if (!watch_hooks_.empty()) changed = true;
  watch_hooks_.clear();
  for (const auto& [address, length] : watchpoints_) {
    uc_hook h = 0;
    if (uc_hook_add(m_.uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(write_hook), this, address,
                    static_cast<uint64_t>(address) + length - 1) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot hook writes");
    watch_hooks_.push_back(h);
    changed = true;
  }
  if (changed) uc_ctl(m_.uc, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
  if (active() && m_.calls.active()) m_.calls.abort(false);  // recorded with fast-forward, which is now off
  m_.debugging = active();
  m_.inputs_changed();
}

bool DebugPort::predicted_store(uint32_t pc, uint32_t* address) {
  const uint8_t* code = m_.code_at(pc, 4);
  if (code == nullptr) code = m_.code_at(pc, 2);
  if (code == nullptr) return false;
  const uint16_t hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
  const unsigned len = thumb::length(hw1);
  const uint16_t hw2 = len == 4 ? static_cast<uint16_t>(code[2] | (code[3] << 8)) : 0;
  const thumb::Instruction in = thumb::decode(hw1, hw2);
  const thumb::MemOperand& op = in.memory;
  if (!op.valid || !in.writes_memory) return false;
  uint32_t at = m_.core_reg(op.base) + static_cast<uint32_t>(op.offset);
  if (op.index >= 0) at += m_.core_reg(op.index) << op.shift;
  for (const auto& [w, length] : watchpoints_) {
    const uint64_t lo = std::max<uint64_t>(w, at), hi = std::min<uint64_t>(uint64_t{w} + length, uint64_t{at} + op.span);
    if (lo < hi) {
      *address = static_cast<uint32_t>(lo);
      return true;
    }
  }
  return false;
}

void DebugPort::on_code(uint32_t pc) {
  if (in_system_memory(pc)) return;  // exception entry and return stubs, the call trap
  current_pc_ = pc;
  // Inside an IT block the engine cannot stop (Unicorn 2.0.1 runs it without code hooks, and
  // ignores a stop asked for there): the block runs as one unit with its IT.
  if (pc - it_begin_ < it_end_ - it_begin_) return;
  it_begin_ = it_end_ = 1;
  if (stop_after_it_block_ && !inside_it_block(pc)) {
    stop_after_it_block_ = false;
    return stop_at(pc, DebugStop::Kind::kBreakpoint);
  }
  if (late_watch_) {
    late_watch_ = false;
    return stop_at(pc, DebugStop::Kind::kWatchpoint, late_watch_address_);
  }
  const bool resumed_here = pc == skip_pc_;
  skip_pc_ = 1;
  skipped_store_pc_ = resumed_here ? pc : 1;
  if (stepping_ && ++steps_seen_ >= 2) return stop_at(pc, DebugStop::Kind::kStep);
  uint32_t address = 0;
  if (!resumed_here) {
    if (breakpoints_.count(pc) != 0 && inside_it_block(pc)) {
      // GDB steps by breakpoints, one inside an IT block too. The engine may or may not stop
      // there when asked, so it is not asked: the stop falls at the next instruction hooked or
      // the next block, whichever comes first, after the IT block.
      stop_after_it_block_ = true;
      return;
    }
    if (breakpoints_.count(pc) != 0) return stop_at(pc, DebugStop::Kind::kBreakpoint);
    if (!watchpoints_.empty() && predicted_store(pc, &address)) return stop_at(pc, DebugStop::Kind::kWatchpoint, address);
  }
  // IT (0xBFxy, mask y not zero): the instructions it makes conditional follow it.
  const uint8_t* code = m_.code_at(pc, 2);
  const uint16_t hw1 = code != nullptr ? static_cast<uint16_t>(code[0] | (code[1] << 8)) : 0;
  if ((hw1 & 0xFF00u) == 0xBF00u && (hw1 & 0xFu) != 0) {
    uint32_t end = pc + 2;
    for (unsigned n = thumb::it_block_length(hw1); n > 0; --n) {
      const uint8_t* next = m_.code_at(end, 2);
      if (next == nullptr) break;
      end += thumb::length(static_cast<uint16_t>(next[0] | (next[1] << 8)));
    }
    it_begin_ = pc + 2;
    it_end_ = end;
  }
}

void DebugPort::on_write(uint32_t address, unsigned) {
  if (current_pc_ == skipped_store_pc_ || m_.stopping) return;
  late_watch_ = true;
  late_watch_address_ = address;
}

// Stops before the instruction at `pc`. Part-way through a block, the engine's account of the
// block is kept as it is: the instructions that ran count, and the cycles stay where the block's
// register accesses put them (as in a run that never stopped, which puts the rest on the clock
// only at the next access or the block's end). The rest of the block goes on with that account.
void DebugPort::stop_at(uint32_t pc, DebugStop::Kind kind, uint32_t data_address) {
  last_ = {kind, pc, data_address};
  skip_pc_ = pc;
  const CachedBlock* block = m_.running;
  if (block != nullptr && block->pc != kNoAddress && pc > block->pc && pc - block->pc < block->size) {
    const uint32_t offset = pc - block->pc;
    if (const uint8_t* code = m_.code_at(block->pc, block->size)) {
      uint32_t ran = 0;
      for (uint32_t at = 0; at < offset; ++ran) at += thumb::length(static_cast<uint16_t>(code[at] | (code[at + 1] << 8)));
      const uint32_t rest = thumb::block_cost(code + offset, block->size - offset).cycles;
      split_ = {block->pc, block->pc + block->size, std::max(ran, m_.block_charged), m_.block_charged, m_.block_charged_cycles,
                std::max(m_.block_cycles > rest ? m_.block_cycles - rest : 0u, m_.block_charged_cycles)};
      m_.block_instructions = split_.ran;
      m_.block_cycles = m_.block_charged_cycles;  // committed at the stop: no cycles beyond the charge
      m_.block_fallthrough = kNoAddress;  // the block's last branch has not run
      hold_exceptions_at_ = pc;
    }
  } else {
    m_.cancel_block();  // at the block's start: nothing of it ran, its start is seen again
  }
  m_.stop(StopReason::kBreakpoint);
}

// Whether an IT instruction up to four instructions before `pc` makes it conditional (the
// halfwords before `pc` are tried as IT instructions; pc must be one of the block's).
bool DebugPort::inside_it_block(uint32_t pc) {
  for (uint32_t back = 2; back <= 16 && back <= pc; back += 2) {
    const uint8_t* code = m_.code_at(pc - back, 2);
    if (code == nullptr || code[1] != 0xBF || (code[0] & 0xFu) == 0) continue;
    uint32_t at = pc - back + 2;
    for (unsigned n = thumb::it_block_length(code[0]); n > 0 && at <= pc; --n) {
      if (at == pc) return true;
      const uint8_t* in = m_.code_at(at, 2);
      if (in == nullptr) break;
      at += thumb::length(static_cast<uint16_t>(in[0] | (in[1] << 8)));
    }
  }
  return false;
}

bool DebugPort::stop_before_block(uint32_t pc) {
  if (!stop_after_it_block_) return false;
  stop_after_it_block_ = false;
  last_ = {DebugStop::Kind::kBreakpoint, pc, 0};
  skip_pc_ = pc;
  return true;
}

bool DebugPort::resuming_mid_block(uint32_t pc, uint32_t size) {
  const bool held = pc == hold_exceptions_at_;
  hold_exceptions_at_ = 1;
  if (!held) return false;
  if (pc + size == split_.end) {
    m_.continue_block(m_.block_info(split_.pc, split_.end - split_.pc), split_.ran, split_.charged, split_.charged_cycles);
  } else {  // the engine's block from here ends elsewhere: the split part's cycles as it ran them
    m_.owed += split_.cycles_through - split_.charged_cycles;
  }
  return true;
}

}  // namespace sim
