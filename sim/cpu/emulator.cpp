#include "emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../core/hex.h"
#include "call_memo.h"
#include "thumb/counted_pass.h"
#include "thumb/cycle_cost.h"
#include "exception_names.h"
#include "thumb/decode.h"
#include "thumb/execute.h"

namespace sim {
namespace {

// RM0090 table 1 (memory map) and the Cortex-M4 system address map.
constexpr uint32_t kFlashBase = 0x08000000u, kFlashSize = 0x00100000u;
constexpr uint32_t kSramBase = 0x20000000u, kSramSize = 0x00020000u;
constexpr uint32_t kCcmBase = 0x10000000u, kCcmSize = 0x00010000u;
// System memory (the boot ROM): calls return to a trap address here, which nothing else uses.
constexpr uint32_t kSystemMemoryBase = 0x1FFF0000u, kSystemMemorySize = 0x8000u;
constexpr uint32_t kReturnTrap = kSystemMemoryBase;
// The engine caches the core's mode (thread or handler) and recomputes it only when the code
// itself writes PRIMASK; a branch to EXC_RETURN only returns from handler mode. So exception
// entry and return pass through two-instruction stubs in system memory: CPSIE/CPSID i
// (PRIMASK unchanged), then a load of PC from a literal (the vector, or the return address).
// Their instructions are not counted.
constexpr uint32_t kStubBase = kSystemMemoryBase + 0x100u, kStubEnd = kSystemMemoryBase + 0x140u;
constexpr uint32_t kEntryStub = kStubBase, kExitStub = kStubBase + 0x20u;  // +0x10: the PRIMASK-set variant
constexpr uint32_t kEntryLiteral = kSystemMemoryBase + 0x180u, kExitLiteral = kSystemMemoryBase + 0x184u;
struct MmioRange {
  uint32_t base, size;
};
constexpr std::array<MmioRange, 3> kMmio = {{
    {0x40000000u, 0x00080000u},  // APB1, APB2, AHB1
    {0x50000000u, 0x00061000u},  // AHB2
    {0xE000E000u, 0x00001000u},  // system control space: SysTick, NVIC, SCB
}};
constexpr uint32_t kScbBase = Scb::kBase, kScbCpacr = 0x88;
// The GPIO ports A to I (RM0090 table 1): calls that touch only these are recorded, since an
// access to a port tells the core nothing but what it reads (no clock rate changed, no FPU
// granted, no exception pended by the write itself); what the devices on the pins do in the
// events that follow, a replay answers as the core would.
constexpr MmioRange kGpioPorts = {0x40020000u, 0x00002400u};
// How far a call is followed to record it, before it counts as not worth it.
constexpr uint64_t kMaxRecordedInstructions = 8192;
constexpr size_t kMaxRecordedAccesses = 2048;
static_assert(kMaxRecordedAccesses <= CallRecorder::kMaxAccesses);
// CFSR and HFSR bits (ARMv7-M ARM B3.2.15, B3.2.16) recorded with a fault.
constexpr uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kUnstkErr = 1u << 11, kStkErr = 1u << 12,
                   kBfarValid = 1u << 15, kUndefInstr = 1u << 16, kInvPc = 1u << 18, kNoCp = 1u << 19;
constexpr uint32_t kHfsrForced = 1u << 30, kHfsrVectTbl = 1u << 1;
constexpr uint32_t kNoAddress = 1u;            // an odd value: never a block address
constexpr uint32_t kItBits = 0x0600FC00u;      // EPSR.IT: an IT block in progress

// Cortex-M4 TRM: 12 cycles from the exception to the handler's first instruction, 10 to return.
constexpr uint64_t kEntryCycles = 12, kExitCycles = 10;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u, kExcReturnHandler = 0xFFFFFFF1u;
constexpr uint32_t kExcReturnMagic = 0xFF000000u;  // a branch at or above returns from handler mode

// QEMU's exception numbers as Unicorn reports them to an interrupt hook.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExceptionExit = 8;
// Semihosting: BKPT 0xAB with r0 = SYS_EXIT ends the program (the speed-reference image).
constexpr uint16_t kBkptSemihosting = 0xBEABu;
constexpr uint32_t kSysExit = 0x18u;

constexpr std::array<int, 13> kLowRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                          UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};
// What a pass of a loop may not change for the loop to count as idle.
constexpr std::array<int, 18> kLoopState = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};

uint8_t* alloc_pages(size_t size) {
  void* p = std::aligned_alloc(4096, size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

struct FpState {
  std::array<uint32_t, 16> s{};
  uint32_t fpscr = 0;
};

struct ActiveException {
  int number;
  int priority;
  FpState fp;  // of the code it interrupted
};

}  // namespace

std::string Fault::summary() const {
  std::string s = exception + " at PC " + hex(pc) + ", LR " + hex(lr);
  if (address) s += ", address " + hex(*address);
  if (ipsr != 0) s += ", in " + exception_name(ipsr);
  return s;
}

std::string Fault::describe() const {
  std::string s = summary() + "\n";
  if (!detail.empty()) s += detail + "\n";
  char buf[160];
  std::snprintf(buf, sizeof buf, "at %.3f us of virtual time; last bus accesses:\n", to_us(when));
  s += buf;
  for (const auto& a : recent) {
    std::snprintf(buf, sizeof buf, "  %12.3f us %s %s %s = %s (%u bytes)%s\n", to_us(a.when), a.write ? "write" : "read ",
                  hex(a.address).c_str(), a.write ? "<-" : "->", hex(a.value).c_str(), a.size,
                  a.mapped ? "" : " (nothing mapped)");
    s += buf;
  }
  return s;
}

Arg Arg::f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return Arg(Kind::kFloat, bits);
}

Arg Arg::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return Arg(Kind::kDouble, bits);
}

struct Emulator::Impl {
  Impl(Emulator& owner) : self(owner), chip(owner.chip_), clock(chip.clock()), bus(chip.bus()), nvic(chip.nvic()) {}
  ~Impl();

  void open();
  void load_memory();
  void reset_core();

  // Hooks.
  void on_block(uint32_t pc, uint32_t size);
  void on_interrupt(uint32_t intno);
  bool on_invalid_memory(uc_mem_type type, uint32_t address, int size, int64_t value);
  uint32_t mmio_read(uint32_t address, unsigned size);
  void mmio_write(uint32_t address, unsigned size, uint32_t value);

  // Time.
  void commit_block() {
    self.instructions_ += block_instructions;
    owed += block_cycles - block_charged_cycles;
    if (block_instructions != 0) pending_fallthrough = block_fallthrough;
    cancel_block();
  }
  void cancel_block() {
    block_instructions = block_cycles = block_charged = block_charged_cycles = 0;
    block_fallthrough = kNoAddress;
  }
  void flush();
  uint64_t cycles_until(Picos t) const;
  void update_budget();
  void charge_access(uint32_t address);
  // The address of the running block's first load or store whose operand, with the registers as
  // they are now, covers `address` (the engine reports only the block's start).
  std::optional<uint32_t> access_instruction(uint32_t address) {
    if (running == nullptr || running->pc == kNoAddress) return std::nullopt;
    const uint8_t* code = code_at(running->pc, running->size);
    if (code == nullptr) return std::nullopt;
    uint32_t offset = 0;
    while (offset + 1 < running->size) {
      const uint16_t hw1 = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
      const unsigned len = thumb::length(hw1);
      const uint16_t hw2 = len == 4 && offset + 3 < running->size ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)) : 0;
      const thumb::MemOperand m = thumb::mem_operand(hw1, hw2, len);
      if (m.valid) {
        uint32_t at = core_reg(m.base) + static_cast<uint32_t>(m.offset);
        if (m.index >= 0) at += core_reg(m.index) << m.shift;
        if (address - at < m.span) return running->pc + offset;
      }
      offset += len;
    }
    return std::nullopt;
  }
  uint32_t core_reg(int n) {
    static constexpr int kIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    return reg(kIds[n & 15]);
  }

  // Exceptions.
  int execution_priority();
  bool take_pending(uint32_t return_pc);
  bool enter(int exception, uint32_t return_pc);
  void exit_exception();
  void jump_through_stub(uint32_t stub, uint32_t literal, uint32_t target) {
    std::memcpy(system_memory + (literal - kSystemMemoryBase), &target, 4);
    const uint32_t masked = reg(UC_ARM_REG_PRIMASK) & 1u;
    set_reg(UC_ARM_REG_PC, (stub + masked * 0x10u) | 1u);
  }
  FpState save_fp();
  void restore_fp(const FpState& fp);

  // Loops.
  struct CachedBlock {
    uint32_t pc = kNoAddress;
    uint32_t size = 0;
    uint32_t instructions = 0;
    thumb::BlockCost cost;
    bool quiet = false;  // writes no memory, no floating point
    bool has_fp = false;
    // Blocks in flash the interpreter can run in the engine's stead: every instruction known,
    // no floating point, a branch only as the last, no IT block left open at the end. (Kept
    // with the fields above, in the entry's first cache line: every block looks at them.)
    bool interpretable = false;
    bool seen_outside_it = false;  // the engine has started it with no IT block in progress
    std::vector<thumb::Decoded> decoded;
    uint32_t fp_address = 0;
    // The loads and stores that may reach a peripheral: instruction index and operand.
    static constexpr size_t kMaxOperands = 8;
    uint8_t operands = 0;
    bool operands_complete = true;
    std::array<std::pair<uint8_t, thumb::MemOperand>, kMaxOperands> operand{};
    std::array<uint16_t, kMaxOperands> operand_cycles{};  // the block's cycles through each
  };
  const CachedBlock& block_info(uint32_t pc, uint32_t size);
  void decode_for_interpreter(CachedBlock& entry, const uint8_t* code);
  // Patched flash: what was worked out about the blocks over those bytes no longer holds.
  void forget_blocks(uint32_t flash_offset, uint32_t n) {
    for (CachedBlock& entry : block_cache) {
      if (entry.pc == kNoAddress) continue;
      const uint32_t at = entry.pc >= kFlashBase ? entry.pc - kFlashBase : entry.pc;
      if (at < flash_offset + n && at + entry.size > flash_offset) entry = CachedBlock{};
    }
    memo.clear();  // recorded from the old code
  }
  CachedBlock& cache_slot(uint32_t pc) { return block_cache[(pc >> 1) & (kBlockCacheSize - 1)]; }
  const CachedBlock* running = nullptr;  // the block now running
  void at_loop_head();

  // Stops and faults.
  void stop(StopReason why) {
    reason = why;
    stopping = true;
    uc_emu_stop(uc);
  }
  void raise_fault(std::string exception, std::string detail, uint32_t pc, std::optional<uint32_t> address);
  RunResult run(Picos until);
  void sleep_until_woken();

  const uint8_t* code_at(uint32_t address, uint32_t size) const;
  uint32_t reg(int id) {
    if (live != nullptr) {
      if (const int n = live_index(id); n >= 0) return live->r[n];
      if (id == UC_ARM_REG_XPSR) return live_xpsr_rest | thumb::apsr_flags(*live);
      // Only the engine's own instructions (CPS, MSR) change the masks: fixed while interpreting.
      if (id == UC_ARM_REG_PRIMASK) return live_masks[0];
      if (id == UC_ARM_REG_BASEPRI) return live_masks[1];
      if (id == UC_ARM_REG_FAULTMASK) return live_masks[2];
    }
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void set_reg(int id, uint32_t v) {
    if (live != nullptr) {
      if (const int n = live_index(id); n >= 0) {
        live->r[n] = n == 15 ? v & ~1u : v;
        return;
      }
      if (id == UC_ARM_REG_APSR_NZCV || id == UC_ARM_REG_APSR_NZCVQG) {
        thumb::set_apsr_flags(*live, v);
        if (id == UC_ARM_REG_APSR_NZCV) return;  // Q and GE below go to the engine as well
      }
    }
    uc_reg_write(uc, id, &v);
  }
  // While the interpreter runs blocks, the core registers are its own.
  static int live_index(int id) {
    if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return id - UC_ARM_REG_R0;
    if (id == UC_ARM_REG_SP) return 13;
    if (id == UC_ARM_REG_LR) return 14;
    if (id == UC_ARM_REG_PC) return 15;
    return -1;
  }
  thumb::Core* live = nullptr;
  uint32_t leave_to_engine = kNoAddress;  // where the interpreter met what only the engine does
  uint32_t live_xpsr_rest = 0;  // the xPSR bits other than the flags, as at hand-in
  std::array<uint32_t, 3> live_masks{};  // PRIMASK, BASEPRI, FAULTMASK, as at hand-in
  class LiveMemory;
  void run_interpreted();
  void hand_back(thumb::Core& core);
  // Enters the block at `next` from the interpreter as the engine would; false: handed back.
  bool enter_block(thumb::Core& core, uint32_t next);

  // Calls recorded and replayed (call_memo.h).
  CallMemo memo;
  std::optional<CallRecorder> recorder;  // while a call is being recorded
  struct Recording {
    uint32_t entry_pc, return_pc, sp;
    uint64_t entry_cycle, entry_instructions;
  } rec{};
  size_t record_index = 0;  // the instruction of the running block being recorded
  // A recording that goes on from a replay gone another way: whose fork it becomes, and where.
  RecordedCall* fork_parent = nullptr;
  uint32_t fork_at = 0, fork_value = 0;
  LiveMemory* live_memory = nullptr;
  std::vector<uint32_t> replay_reads;
  size_t record_block(thumb::Core& core, LiveMemory& memory, const CachedBlock& block, size_t first, thumb::Step* stopped);
  void start_recording(const thumb::Core& core);
  void finish_recording(const thumb::Core& core);
  // `counts`: the call itself cannot be recorded (rather than an exception coming in between).
  void abort_recording(bool counts = true);
  void recorded_access(uint32_t address, unsigned size, bool write, uint32_t value);
  enum class Replay { kNone, kNotNow, kReplayed, kResumed, kFault };
  // At the entry of a call: replays a recording of it, to its return or to the access that
  // answered otherwise (then `first` is the instruction of the running block to resume at).
  Replay try_replay(thumb::Core& core, size_t* first);
  // Fault status as the core would leave it in CFSR/HFSR (a handler of our own is never run).
  void record_fault(uint32_t cfsr, uint32_t hfsr, std::optional<uint32_t> bus_address = std::nullopt) {
    chip.scb().record_fault(cfsr, hfsr);
    if (bus_address) chip.scb().set_fault_address(0, *bus_address);
  }
  bool mem_read(uint32_t address, void* out, size_t n) { return uc_mem_read(uc, address, out, n) == UC_ERR_OK; }
  bool mem_write(uint32_t address, const void* in, size_t n) { return uc_mem_write(uc, address, in, n) == UC_ERR_OK; }
  bool in_ram(uint32_t address, uint32_t n) const {
    auto inside = [&](uint32_t base, uint32_t size) { return address >= base && address - base <= size - n; };
    return inside(kSramBase, kSramSize) || inside(kCcmBase, kCcmSize);
  }

  Emulator& self;
  Stm32f407& chip;
  Clock& clock;
  Bus& bus;
  Nvic& nvic;
  uc_engine* uc = nullptr;
  uc_context* saved = nullptr;
  uint8_t* flash = nullptr;
  uint8_t* sram = nullptr;
  uint8_t* ccm = nullptr;
  uint8_t* system_memory = nullptr;
  std::vector<uc_hook> hooks;
  struct MmioRegion {
    Impl* impl;
    uint32_t base;
  };
  std::array<MmioRegion, kMmio.size()> regions{};

  // Run state.
  Picos stop_time = 0;
  bool stop_requested = false;
  bool stopping = false;
  bool stop_due = false;
  StopReason reason = StopReason::kTimeReached;
  uint32_t break_pc = kNoAddress;
  bool calling = false;
  bool returned = false;

  // Cycles executed but not yet on the clock, and the core cycle by which they must be on it
  // (the next event or the end of the run), worked out again only when that target moves.
  uint64_t owed = 0;
  uint64_t deadline = 0;
  Picos deadline_target = 0;
  uint32_t deadline_hz = 0;
  bool deadline_due() const { return clock.cycles() + owed >= deadline; }
  // Cycles the clock is ahead of the core: a replayed call ran an event that the core must now
  // answer, from the access before it, where it resumes. The core's cycles pay this off before
  // the clock moves again; until then it takes no exception and no stop, as it would not have.
  uint64_t ahead = 0;
  void pay_ahead() {
    const uint64_t paid = std::min(ahead, owed);
    ahead -= paid;
    owed -= paid;
  }
  uint64_t deadlines_reached = 0;  // flushes that ran events: a loop's evidence ends there
  // The block now running: its instructions and cycles, and how many of each register accesses
  // part-way through it already put on the clock.
  uint32_t block_instructions = 0;
  uint32_t block_cycles = 0;
  uint32_t block_charged = 0;
  uint32_t block_charged_cycles = 0;
  // Where the flow continues if the block's last instruction, a branch, is not taken; and that
  // of the block that ran last, until the next block shows whether the branch was taken.
  uint32_t block_fallthrough = kNoAddress;
  uint32_t pending_fallthrough = kNoAddress;
  uint32_t last_pc = kNoAddress;

  uint32_t default_handler = kNoAddress;
  bool fp_granted = false;
  std::vector<ActiveException> active;

  // Register accesses since the start of the running block: a hash of (address, value) and
  // the writes.
  uint64_t mmio_signature = 0;
  uint32_t mmio_writes = 0;

  // Direct-mapped by halfword: 32 KB of code without two blocks on one entry.
  static constexpr size_t kBlockCacheSize = 16384;
  static_assert((kBlockCacheSize & (kBlockCacheSize - 1)) == 0, "the index is a mask");
  std::vector<CachedBlock> block_cache = std::vector<CachedBlock>(kBlockCacheSize);
  CachedBlock uncached;
  // The loop being watched, and the pass now running through it.
  static constexpr uint32_t kMaxPassBlocks = 256;
  struct Pass {
    bool quiet = true;   // no stores, no floating point
    bool has_fp = false;
    uint64_t instructions = 0;
    uint64_t cycles = 0;
    uint64_t path = 0;
    uint32_t blocks = 0;
  } pass;
  struct PassRead {
    uint32_t address;
    unsigned size;
    uint32_t value;
  };
  std::vector<PassRead> pass_reads;  // the peripheral reads of the pass now running
  std::vector<PassRead> last_pass_reads;
  bool pass_reads_overflow = false;
  static constexpr size_t kMaxPassReads = 64;
  class PassMemory;
  // The instructions of the pass run first, and where each was: buffers of run_passes, kept to
  // be used again.
  std::vector<thumb::Decoded> pass_trace;
  std::vector<uint32_t> pass_trace_pcs;
  struct StoreUndo {  // what a store of a pass run here overwrote
    uint8_t* where;
    uint32_t old;
    unsigned size;
  };
  std::vector<StoreUndo> pass_undo;
  // Runs passes of the loop at the probe's head like the pass seen last (`pass`: its blocks,
  // instructions and cycles), up to the next event.
  // `state`: the registers at the head now, as kLoopState lists them.
  void run_passes(const std::vector<PassRead>& reads, const Pass& seen,
                  const std::array<uint32_t, kLoopState.size()>& state);
  // Core cycles from now until the next event or the end of the run (after a flush).
  uint64_t cycles_to_deadline() {
    update_budget();
    return deadline > clock.cycles() ? deadline - clock.cycles() : 0;
  }
  // The words of RAM the pass just run stored (from its undo record), each with what the pass
  // did to it; false if it stored anything but whole words.
  bool stored_words(std::vector<thumb::MovingWord>* words) const {
    words->clear();
    for (const StoreUndo& u : pass_undo) {
      if (u.size != 4) return false;
      uint32_t address = 0;
      if (u.where >= sram && u.where < sram + kSramSize) address = kSramBase + static_cast<uint32_t>(u.where - sram);
      else if (u.where >= ccm && u.where < ccm + kCcmSize) address = kCcmBase + static_cast<uint32_t>(u.where - ccm);
      else return false;
      bool seen_before = false;  // the first record of a word holds its value before the pass
      for (const thumb::MovingWord& w : *words) seen_before = seen_before || w.address == address;
      if (seen_before) continue;
      uint32_t now = 0;
      std::memcpy(&now, u.where, 4);
      words->push_back({address, now - u.old});
    }
    return true;
  }
  // What the interpreter may read without asking: SRAM, CCM, flash and its alias at 0.
  std::array<thumb::Memory::Window, 4> ram_and_flash() const {
    return {{{kSramBase, kSramSize, sram}, {kCcmBase, kCcmSize, ccm}, {kFlashBase, kFlashSize, flash}, {0, kFlashSize, flash}}};
  }
  static bool in_flash(uint32_t pc) { return (pc >= kFlashBase && pc - kFlashBase < kFlashSize) || pc < kFlashSize; }
  uint8_t* data_at(uint32_t address, unsigned size, bool for_write) {
    auto in = [&](uint32_t base, uint32_t span) { return address >= base && address - base <= span - size; };
    if (in(kSramBase, kSramSize)) return sram + (address - kSramBase);
    if (in(kCcmBase, kCcmSize)) return ccm + (address - kCcmBase);
    if (for_write) return nullptr;
    if (in(kFlashBase, kFlashSize)) return flash + (address - kFlashBase);
    if (in(0, kFlashSize)) return flash + address;
    return nullptr;
  }
  struct LoopProbe {
    uint32_t pc = kNoAddress;
    bool have = false;
    bool not_interpretable = false;
    uint32_t fruitless = 0;
    bool repeated = false;  // the previous pass also left the state unchanged
    std::array<uint32_t, kLoopState.size()> state{};
    uint64_t signature = 0;
    uint64_t path = 0;
    uint64_t instructions = 0;
    uint64_t deadlines = 0;
    uint32_t wait = 0;
    uint32_t backoff = 0;
  } probe;

  uint32_t scratch_next = 0;
  uint32_t scratch_end = kCcmBase + kCcmSize;

  Picos slice_period = 0;
  std::function<void()> slice_observer;
};

namespace {

void hook_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
  static_cast<Emulator::Impl*>(user)->on_block(static_cast<uint32_t>(address), size);
}
void hook_interrupt(uc_engine*, uint32_t intno, void* user) { static_cast<Emulator::Impl*>(user)->on_interrupt(intno); }
bool hook_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  return static_cast<Emulator::Impl*>(user)->on_invalid_memory(type, static_cast<uint32_t>(address), size, value);
}
bool hook_invalid_insn(uc_engine* uc, void* user) {
  auto* impl = static_cast<Emulator::Impl*>(user);
  uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  impl->record_fault(kUndefInstr, kHfsrForced);
  impl->raise_fault("undefined instruction", "", pc, std::nullopt);
  return false;
}
uint64_t mmio_read_cb(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* region = static_cast<Emulator::Impl::MmioRegion*>(user);
  return region->impl->mmio_read(region->base + static_cast<uint32_t>(offset), size);
}
void mmio_write_cb(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* region = static_cast<Emulator::Impl::MmioRegion*>(user);
  region->impl->mmio_write(region->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

}  // namespace

Emulator::Impl::~Impl() {
  if (saved != nullptr) uc_context_free(saved);
  if (uc != nullptr) uc_close(uc);
  std::free(flash);
  std::free(sram);
  std::free(ccm);
  std::free(system_memory);
}

void Emulator::Impl::open() {
  // UC_MODE_MCLASS would give a Cortex-M33 whatever model is asked for; Thumb mode with the
  // M4 model runs M-profile code as a Cortex-M4.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
  flash = alloc_pages(kFlashSize);
  sram = alloc_pages(kSramSize);
  ccm = alloc_pages(kCcmSize);
  system_memory = alloc_pages(kSystemMemorySize);
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash), "map flash");
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash), "map flash alias");
  check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram), "map SRAM");
  check(uc_mem_map_ptr(uc, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, ccm), "map CCM RAM");
  check(uc_mem_map_ptr(uc, kSystemMemoryBase, kSystemMemorySize, UC_PROT_READ | UC_PROT_EXEC, system_memory),
        "map system memory");
  // The trap and the rest of system memory: branch-to-self, so that nothing runs on from there.
  for (uint32_t i = 0; i < kSystemMemorySize; i += 2) {
    system_memory[i] = 0xFE;
    system_memory[i + 1] = 0xE7;
  }
  auto put16 = [&](uint32_t address, uint16_t v) {
    system_memory[address - kSystemMemoryBase] = static_cast<uint8_t>(v);
    system_memory[address - kSystemMemoryBase + 1] = static_cast<uint8_t>(v >> 8);
  };
  for (uint32_t stub : {kEntryStub, kExitStub}) {
    const uint32_t literal = stub == kEntryStub ? kEntryLiteral : kExitLiteral;
    for (uint32_t masked = 0; masked < 2; ++masked) {
      const uint32_t at = stub + masked * 0x10u;
      put16(at, masked ? 0xB672u : 0xB662u);                          // CPSID i / CPSIE i
      put16(at + 2, 0xF8DFu);                                         // LDR.W PC, [PC, #imm12]
      put16(at + 4, static_cast<uint16_t>(0xF000u | (literal - (at + 4))));
    }
  }
  for (size_t i = 0; i < kMmio.size(); ++i) {
    regions[i] = {this, kMmio[i].base};
    check(uc_mmio_map(uc, kMmio[i].base, kMmio[i].size, mmio_read_cb, &regions[i], mmio_write_cb, &regions[i]),
          "map peripherals");
  }
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0), "block hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt), this, 1, 0), "interrupt hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0), "memory hook");
  hooks.push_back(h);
  check(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(hook_invalid_insn), this, 1, 0),
        "instruction hook");
  hooks.push_back(h);
  check(uc_context_alloc(uc, &saved), "context");
}

void Emulator::Impl::load_memory() {
  std::memset(flash, 0xFF, kFlashSize);  // erased flash
  std::memset(sram, 0, kSramSize);
  std::memset(ccm, 0, kCcmSize);
  uint32_t ccm_used = kCcmBase;
  for (const auto& seg : self.image_.segments()) {
    const uint32_t n = static_cast<uint32_t>(seg.bytes.size());
    auto place = [&](uint32_t base, uint32_t size, uint8_t* mem) {
      if (seg.address < base || seg.address - base > size || n > size - (seg.address - base)) return false;
      std::memcpy(mem + (seg.address - base), seg.bytes.data(), n);
      return true;
    };
    if (place(kCcmBase, kCcmSize, ccm)) {
      ccm_used = std::max(ccm_used, seg.address + n);
      continue;
    }
    if (!place(kFlashBase, kFlashSize, flash) && !place(kSramBase, kSramSize, sram))
      throw ImageError(self.image_.path() + ": a segment at " + hex(seg.address) + " lies outside the STM32F407's memory");
  }
  scratch_next = (ccm_used + 7u) & ~7u;
}

void Emulator::Impl::reset_core() {
  uint32_t zero = 0;
  for (int r : kLowRegs) uc_reg_write(uc, r, &zero);
  for (int i = 0; i < 32; ++i) uc_reg_write(uc, UC_ARM_REG_S0 + i, &zero);
  set_reg(UC_ARM_REG_FPSCR, 0);
  set_reg(UC_ARM_REG_APSR_NZCVQG, 0);
  set_reg(UC_ARM_REG_IPSR, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  // The vector table at address 0 (flash, through the boot alias): initial SP, then reset.
  uint32_t sp, entry;
  std::memcpy(&sp, flash, 4);
  std::memcpy(&entry, flash + 4, 4);
  if ((entry & 1u) == 0 || entry == 0xFFFFFFFFu)
    throw ImageError(self.image_.path() + ": no vector table at 0x08000000 (reset vector " + hex(entry) + ")");
  set_reg(UC_ARM_REG_MSP, sp);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_PC, entry);  // bit 0 set: Thumb
  for (const auto& a : active) nvic.deactivate(a.number);
  active.clear();
  owed = 0;
  cancel_block();
  pending_fallthrough = kNoAddress;
  last_pc = kNoAddress;
  probe = LoopProbe{};
  pass = Pass{};
  mmio_signature = 0;
  mmio_writes = 0;
  fp_granted = chip.scb().fpu_enabled();
}

const uint8_t* Emulator::Impl::code_at(uint32_t address, uint32_t size) const {
  if (address >= kFlashBase && address - kFlashBase < kFlashSize && size <= kFlashSize - (address - kFlashBase))
    return flash + (address - kFlashBase);
  if (address < kFlashSize && size <= kFlashSize - address) return flash + address;
  if (address >= kSramBase && address - kSramBase < kSramSize && size <= kSramSize - (address - kSramBase))
    return sram + (address - kSramBase);
  if (address >= kSystemMemoryBase && address - kSystemMemoryBase < kSystemMemorySize &&
      size <= kSystemMemorySize - (address - kSystemMemoryBase))
    return system_memory + (address - kSystemMemoryBase);
  return nullptr;
}

// ---- time ----------------------------------------------------------------------------------

uint64_t Emulator::Impl::cycles_until(Picos t) const {
  const Picos now = clock.now();
  if (t <= now) return 0;
  auto n = static_cast<uint64_t>(static_cast<unsigned __int128>(t - now) * clock.core_hz() / kPicosPerSecond);
  while (clock.after_cycles(n) < t) ++n;
  while (n > 0 && clock.after_cycles(n - 1) >= t) --n;
  return n;
}

void Emulator::Impl::update_budget() {
  Picos target = stop_time;
  if (auto next = clock.next_event(); next && *next < target) target = *next;
  if (deadline != 0 && target == deadline_target && clock.core_hz() == deadline_hz && clock.now() < target) return;
  deadline_target = target;
  deadline_hz = clock.core_hz();
  deadline = clock.cycles() + cycles_until(target);
}

void Emulator::Impl::flush() {
  pay_ahead();
  const bool crossed = deadline_due();  // an event (or the end of the run) falls due now
  if (crossed) ++deadlines_reached;
  if (owed != 0) {
    clock.advance_cycles(owed);
    owed = 0;
  }
  stop_due = clock.now() >= stop_time;
  // Only events and register accesses change what is scheduled; accesses update it themselves.
  if (crossed) update_budget();
}

// A register access happens part-way through its block: put the block's cycles up to and
// including the accessing instruction on the clock first. The engine does not say which
// instruction it is; the first load or store from there on whose operand, with the registers as
// they are now, covers the address is taken. Failing that, one instruction (and one cycle) per
// access. The charge only moves forward and never past the block's cost.
void Emulator::Impl::charge_access(uint32_t address) {
  uint32_t through = block_charged + 1;
  uint32_t through_cycles = block_charged_cycles + 1;
  bool found = false, same = false;  // same: the instruction charged last (a multiple load or store)
  if (running != nullptr) {
    for (uint8_t i = 0; i < running->operands && !found; ++i) {
      const uint32_t index = running->operand[i].first;
      const thumb::MemOperand& m = running->operand[i].second;
      if (index + 1 < block_charged) continue;
      uint32_t at = core_reg(m.base) + static_cast<uint32_t>(m.offset);
      if (m.index >= 0) at += core_reg(m.index) << m.shift;
      if (address - at >= m.span) continue;
      if (index + 1 == block_charged) {
        same = true;
      } else {
        through = index + 1;
        through_cycles = running->operand_cycles[i];
        found = true;
      }
    }
  }
  if (!found && same) through = block_charged;
  if (through > block_instructions) through = block_instructions;
  if (through > block_charged) {
    block_charged = through;
    through_cycles = std::min(std::max(through_cycles, block_charged_cycles), block_cycles);
    owed += through_cycles - block_charged_cycles;
    block_charged_cycles = through_cycles;
  }
  flush();
}

uint32_t Emulator::Impl::mmio_read(uint32_t address, unsigned size) {
  charge_access(address);
  const uint32_t value = bus.read(address, size);
  if (pass_reads.size() < kMaxPassReads) {
    pass_reads.push_back({address, size, value});
  } else {
    pass_reads_overflow = true;
  }
  mmio_signature = (mmio_signature ^ ((uint64_t{address} << 32) | value)) * 0x100000001B3ull + size;
  update_budget();  // a read can schedule events (a status read that starts a transfer)
  return value;
}

void Emulator::Impl::mmio_write(uint32_t address, unsigned size, uint32_t value) {
  charge_access(address);
  bus.write(address, size, value);
  ++mmio_writes;
  if (address >= kScbBase + kScbCpacr && address < kScbBase + kScbCpacr + 4) fp_granted = chip.scb().fpu_enabled();
  update_budget();
}

// ---- blocks --------------------------------------------------------------------------------

void Emulator::Impl::decode_for_interpreter(CachedBlock& entry, const uint8_t* code) {
  entry.decoded.clear();
  entry.interpretable = !entry.has_fp && (entry.pc < kStubBase || entry.pc >= kStubEnd);
  unsigned it_left = 0;  // instructions of an IT block still to come
  for (uint32_t offset = 0; offset + 1 < entry.size && entry.interpretable;) {
    const uint16_t hw1 = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
    const unsigned len = thumb::length(hw1);
    if (offset + len > entry.size) {
      entry.interpretable = false;
      break;
    }
    const uint16_t hw2 = len == 4 ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)) : 0;
    const thumb::Decoded d = thumb::decode(hw1, hw2);
    offset += len;
    const bool last = offset + 1 >= entry.size;
    if (it_left > 0) --it_left;
    if (d.op == thumb::Op::kIt) it_left = 4u - static_cast<unsigned>(__builtin_ctz(d.imm & 0xFu));
    if (d.op == thumb::Op::kUnsupported || (thumb::may_branch(d) && !last)) entry.interpretable = false;
    entry.decoded.push_back(d);
  }
  if (it_left != 0) entry.interpretable = false;
  if (!entry.interpretable) entry.decoded.clear();
}

const Emulator::Impl::CachedBlock& Emulator::Impl::block_info(uint32_t pc, uint32_t size) {
  // Flash does not change under the core, so what a block holds is worked out once.
  const bool flash_code = in_flash(pc);
  CachedBlock& entry = flash_code ? cache_slot(pc) : uncached;
  if (entry.pc == pc && entry.size == size && flash_code) return entry;
  entry = CachedBlock{};
  entry.pc = pc;
  entry.size = size;
  if (const uint8_t* code = code_at(pc, size)) {
    const auto scan = thumb::scan(code, size, pc);
    entry.instructions = scan.instructions;
    entry.cost = thumb::block_cost(code, size);
    entry.has_fp = scan.has_fp;
    entry.fp_address = scan.fp_address;
    entry.quiet = !scan.writes_memory && !scan.has_fp;
    if (flash_code) decode_for_interpreter(entry, code);
    uint32_t offset = 0;
    thumb::CostWalker walker;
    uint32_t cycles = 0;
    for (uint32_t index = 0; offset + 1 < size; ++index) {
      const uint16_t hw1 = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
      const unsigned len = thumb::length(hw1);
      const uint16_t hw2 = len == 4 && offset + 3 < size ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)) : 0;
      const thumb::MemOperand m = thumb::mem_operand(hw1, hw2, len);
      cycles += walker.next(hw1, hw2, len);
      if (m.valid) {
        if (entry.operands < CachedBlock::kMaxOperands && index < 256) {
          entry.operand_cycles[entry.operands] = static_cast<uint16_t>(std::min<uint32_t>(cycles, 0xFFFFu));
          entry.operand[entry.operands++] = {static_cast<uint8_t>(index), m};
        } else {
          entry.operands_complete = false;
        }
      }
      offset += len;
    }
  } else {
    entry.instructions = size / 2;
    entry.cost.cycles = size / 2;
  }
  return entry;
}

void Emulator::Impl::on_block(uint32_t pc, uint32_t size) {
  commit_block();  // the previous block ran to its end
  if (self.fault_) {  // met by the interpreter, which hands back where it happened: the run ends
    stop(StopReason::kFault);
    return;
  }
  if (pc >= kStubBase && pc < kStubEnd) {  // part of an exception entry or return, costed whole
    pending_fallthrough = kNoAddress;
    return;
  }
  if (pending_fallthrough != kNoAddress) {
    // The previous block's branch was taken: the pipeline refills before this block starts.
    if (pc != pending_fallthrough) {
      owed += thumb::kRefillCycles;
      pass.cycles += thumb::kRefillCycles;
    }
    pending_fallthrough = kNoAddress;
  }
  pay_ahead();
  // Behind the clock (see `ahead`): what an event brought is not due for the core yet.
  const bool behind = ahead != 0;
  const CachedBlock& info = block_info(pc, size);
  block_instructions = info.instructions;
  running = &info;
  block_cycles = info.cost.cycles;
  block_fallthrough = info.cost.ends_in_branch ? pc + size : kNoAddress;
  const bool backward = pc <= last_pc;
  last_pc = pc;

  if (deadline_due()) flush();
  if ((!behind && (stop_due || stop_requested)) || pc == break_pc || pc == kReturnTrap || pc == default_handler) {
    cancel_block();
    if (pc == default_handler) {
      const uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
      std::string detail;
      uint32_t stacked_pc = 0;
      if (ipsr != 0 && mem_read(reg(UC_ARM_REG_SP) + 24, &stacked_pc, 4))
        detail = "the interrupted code was at " + hex(stacked_pc);
      raise_fault(ipsr != 0 ? "unhandled exception " + exception_name(ipsr) + " reached Default_Handler"
                            : "Default_Handler reached in thread mode",
                  detail, pc, std::nullopt);
      stop(StopReason::kFault);
    } else if (pc == kReturnTrap && !calling) {
      raise_fault("execution reached system memory", "", pc, std::nullopt);
      stop(StopReason::kFault);
    } else if (pc == kReturnTrap) {
      returned = true;
      stop(StopReason::kBreakpoint);
    } else if (pc == break_pc) {
      stop(StopReason::kBreakpoint);
    } else if (stop_requested && !behind) {
      stop(StopReason::kStopRequested);
    } else {
      stop(StopReason::kTimeReached);
    }
    return;
  }
  if (!behind && nvic.any_takeable() && take_pending(pc)) return;
  if (!fp_granted && info.has_fp) {
    cancel_block();
    record_fault(kNoCp, kHfsrForced);
    raise_fault("UsageFault (NOCP)", "a floating-point instruction while CPACR does not grant CP10 and CP11",
                info.fp_address, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  if (!self.fast_forward_ || recorder || behind) return;
  // A loop's head: the target of a backward branch, kept while it recurs; a pass runs from one
  // visit of the head to the next.
  if (pc == probe.pc) {
    at_loop_head();
  } else if (backward && (probe.pc == kNoAddress || pass.blocks > kMaxPassBlocks)) {
    probe = LoopProbe{};
    probe.pc = pc;
    pass = Pass{};
    mmio_signature = 0;
    mmio_writes = 0;
    pass_reads.clear();
    pass_reads_overflow = false;
  }
  pass.quiet = pass.quiet && info.quiet;
  pass.has_fp = pass.has_fp || info.has_fp;
  pass.instructions += info.instructions;
  pass.cycles += info.cost.cycles;
  pass.path = (pass.path ^ pc) * 0x100000001B3ull;
  ++pass.blocks;
  if (pc == leave_to_engine) {
    leave_to_engine = kNoAddress;
    return;
  }
  if (live == nullptr && info.interpretable) run_interpreted();
}

// ---- interpreted blocks ----------------------------------------------------------------------

// Memory as the core sees it, for blocks the interpreter runs: RAM and flash directly, the
// peripherals through the same register-access path as the engine's, anything else a fault
// reported as the engine reports it.
class Emulator::Impl::LiveMemory : public thumb::Memory {
 public:
  LiveMemory(Impl& impl, thumb::Core& core) : impl_(impl), core_(core) { windows = impl.ram_and_flash(); }

  bool load(uint32_t address, unsigned size, uint32_t* value) override {
    if (peripheral(address, size)) {
      if (injected_) {  // read already, by a replayed call that went another way here
        *value = *injected_ & lanes(size);
        injected_.reset();
        if (impl_.recorder) impl_.recorded_access(address, size, false, *value);
        return true;
      }
      *value = impl_.mmio_read(address, size) & lanes(size);
      if (impl_.recorder) impl_.recorded_access(address, size, false, *value);
      return true;
    }
    if (impl_.recorder) {  // the windows are closed while a call is recorded
      if (const uint8_t* p = impl_.data_at(address, size, false)) {
        *value = 0;
        std::memcpy(value, p, size);
        impl_.recorder->loaded(address, size, *value, !impl_.in_ram(address, size));
        return true;
      }
      impl_.abort_recording();
    }
    if (const uint8_t* p = impl_.code_at(address, size)) {  // system memory
      *value = 0;
      std::memcpy(value, p, size);
      return true;
    }
    return fault(UC_MEM_READ_UNMAPPED, address, size);
  }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    if (uint8_t* p = impl_.data_at(address, size, true)) {
      std::memcpy(p, &value, size);
      if (impl_.recorder) impl_.recorder->stored(address, size, value & lanes(size), p);
      return true;
    }
    if (peripheral(address, size)) {
      if (swallow_) {
        swallow_ = false;
        return true;
      }
      impl_.mmio_write(address, size, value & lanes(size));
      if (impl_.recorder) impl_.recorded_access(address, size, true, value & lanes(size));
      return true;
    }
    return fault(impl_.data_at(address, size, false) || impl_.code_at(address, size) ? UC_MEM_WRITE_PROT
                                                                                   : UC_MEM_WRITE_UNMAPPED,
                 address, size);
  }

  void inject(uint32_t value) { injected_ = value; }
  void swallow_store() { swallow_ = true; }
  void open_windows(bool open) {
    if (open) windows = impl_.ram_and_flash();
    else windows = {};
  }

 private:
  static uint32_t lanes(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
  static bool peripheral(uint32_t address, unsigned size) {
    for (const MmioRange& r : kMmio)
      if (address - r.base < r.size && r.size - (address - r.base) >= size) return true;
    return false;
  }
  bool fault(uc_mem_type type, uint32_t address, unsigned size) {
    // The engine knows only its block's start when memory faults; the report says the same.
    const uint32_t at = core_.r[15];
    core_.r[15] = impl_.running->pc;
    impl_.on_invalid_memory(type, address, static_cast<int>(size), 0);
    core_.r[15] = at;
    uc_emu_stop(impl_.uc);
    return false;
  }

  Impl& impl_;
  thumb::Core& core_;
  std::optional<uint32_t> injected_;
  bool swallow_ = false;  // the next register write is made already
};

// r0-r12, SP, LR and one register more: what passes between the engine and the interpreter, in
// one batch each way.
static constexpr std::array<int, 16> core_registers_and(int last) {
  return {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
          UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
          UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, last};
}

// The engine is about to run `running`, a block the interpreter knows: the interpreter runs it
// instead, and the blocks after it, each begun through on_block exactly as the engine begins
// one (time, events, exceptions, stops, loop watch), until a block it does not know, an
// exception entry or a stop; the engine then goes on from there. What the engine costs on
// every block (its dispatch, the register-access callbacks, the slow path of RAM stores in
// Unicorn 2.0.1) is what this saves.

void Emulator::Impl::run_interpreted() {
  static constexpr std::array<int, 16> kIds = core_registers_and(UC_ARM_REG_XPSR);
  std::array<uint32_t, 16> values{};
  std::array<void*, 16> ptrs{};
  for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
  uc_reg_read_batch(uc, const_cast<int*>(kIds.data()), ptrs.data(), static_cast<int>(kIds.size()));
  const uint32_t xpsr = values[15];
  if (xpsr & kItBits) return;  // the engine split an IT block: its second half stays there
  cache_slot(running->pc).seen_outside_it = true;
  thumb::Core core;
  for (int i = 0; i < 15; ++i) core.r[i] = values[i];
  core.r[15] = running->pc;
  thumb::set_apsr_flags(core, xpsr);
  live_xpsr_rest = xpsr & 0x0FFFFFFFu;
  live_masks = {reg(UC_ARM_REG_PRIMASK), reg(UC_ARM_REG_BASEPRI), reg(UC_ARM_REG_FAULTMASK)};
  live = &core;
  LiveMemory memory(*this, core);
  live_memory = &memory;
  size_t first = 0;  // where the running block starts: part-way when a replayed call resumes there
  while (true) {
    const CachedBlock& block = *running;
    thumb::Step stopped;
    const size_t done =
        first + (recorder ? record_block(core, memory, block, first, &stopped)
                          : thumb::execute_block(core, memory, block.decoded.data() + first, block.decoded.size() - first,
                                                 &stopped));
    first = 0;
    if (done != block.decoded.size()) {
      // A memory fault (reported already), or what only the engine does (an unaligned
      // multiple transfer, a branch out of Thumb state): it takes over at this instruction
      // and runs the block from there itself. This block keeps what that one does not take of
      // its instructions and cycles, and no refill lies between them.
      if (stopped == thumb::Step::kUnsupported) {
        const uint32_t at = core.r[15];
        const uint32_t rest = block.pc + block.size - at;
        const uint32_t rest_cycles = code_at(at, rest) ? thumb::block_cost(code_at(at, rest), rest).cycles : 0;
        block_instructions = static_cast<uint32_t>(done);
        block_cycles = std::max(block_charged_cycles, block.cost.cycles - std::min(rest_cycles, block.cost.cycles));
        block_fallthrough = at;
        leave_to_engine = at;
      }
      hand_back(core);
      return;
    }
    self.skipped_instructions_ += block.instructions;
    self.interpreted_instructions_ += block.instructions;
    uint32_t next = core.r[15];
    const thumb::Decoded& last = block.decoded.back();
    bool call = (last.op == thumb::Op::kBranch || last.op == thumb::Op::kBx) && last.flag;
    if (next >= kExcReturnMagic && !active.empty()) {  // a return from handler mode
      abort_recording();
      exit_exception();
      if (stopping) {
        hand_back(core);
        return;
      }
      next = core.r[15];
    }
    if (recorder) {
      if (next == rec.return_pc && core.r[13] == rec.sp) {
        finish_recording(core);
      } else {
        recorder->block_begins();
        if (self.instructions_ + block_instructions - rec.entry_instructions > kMaxRecordedInstructions) abort_recording();
      }
    }
    while (true) {
      if (!enter_block(core, next)) return;
      if (!call || recorder) break;
      const Replay replay = try_replay(core, &first);
      if (replay == Replay::kNone) {
        if (memo.may_record(next)) start_recording(core);
        break;
      }
      if (replay == Replay::kFault) {
        hand_back(core);
        return;
      }
      if (replay == Replay::kResumed || replay == Replay::kNotNow) break;
      next = core.r[15];  // replayed to its return: the block there begins now
      call = false;
    }
  }
}

bool Emulator::Impl::enter_block(thumb::Core& core, uint32_t next) {
  const CachedBlock* known = in_flash(next) ? &cache_slot(next) : nullptr;
  if (known == nullptr || known->pc != next || !known->interpretable || !known->seen_outside_it ||
      next == break_pc || next == default_handler) {
    hand_back(core);
    return false;
  }
  on_block(next, known->size);
  if (stopping || self.fault_ || core.r[15] != next) {
    abort_recording(false);  // an exception, a stop: nothing against recording this call again
    hand_back(core);
    return false;
  }
  return true;
}

// ---- recorded calls ------------------------------------------------------------------------

size_t Emulator::Impl::record_block(thumb::Core& core, LiveMemory& memory, const CachedBlock& block, size_t first,
                                    thumb::Step* stopped) {
  for (size_t i = first; i < block.decoded.size(); ++i) {
    record_index = i;
    if (recorder) recorder->before_instruction(core, block.decoded[i]);
    const thumb::Step step = thumb::execute(core, memory, block.decoded[i]);
    if (step != thumb::Step::kDone) {
      *stopped = step;
      return i - first;
    }
    if (recorder) recorder->after_instruction(core);  // (gone if the instruction ended the recording)
  }
  *stopped = thumb::Step::kDone;
  return block.decoded.size() - first;
}

void Emulator::Impl::start_recording(const thumb::Core& core) {
  rec = {core.r[15], core.r[14] & ~1u, core.r[13], clock.cycles() + owed, self.instructions_};
  recorder.emplace(core.r[15], core);
  fork_parent = nullptr;
  live_memory->open_windows(false);  // every load seen
  probe.have = probe.repeated = false;  // loops are not watched while recording
}

void Emulator::Impl::finish_recording(const thumb::Core& core) {
  // Where the call ends: its last block committed, as the next block's start does.
  const uint64_t instructions = self.instructions_ + block_instructions - rec.entry_instructions;
  const uint64_t cycles = clock.cycles() + owed + (block_cycles - block_charged_cycles) - rec.entry_cycle;
  const uint32_t fallthrough = block_instructions != 0 ? block_fallthrough : pending_fallthrough;
  if (recorder->failed()) {
    ++memo.at(rec.entry_pc).failures;
  } else {
    RecordedCall call = recorder->finish(core, instructions, cycles, fallthrough);
    call.last_block_pc = running->pc;
    if (fork_parent != nullptr) {
      call.own_key_registers = call.key_registers & ~fork_parent->key_registers;
      call.own_key_flags = static_cast<uint8_t>(call.key_flags & ~fork_parent->key_flags);
      for (uint32_t k = 0; k < fork_at; ++k)
        if (call.accesses[k].consulted && !fork_parent->accesses[k].consulted) call.own_consulted.push_back(k);
      fork_parent->forks.push_back({fork_at, fork_value, std::make_unique<RecordedCall>(std::move(call))});
      ++memo.at(rec.entry_pc).recordings;
    } else {
      memo.add(std::move(call));
    }
  }
  fork_parent = nullptr;
  recorder.reset();
  live_memory->open_windows(true);
}

void Emulator::Impl::abort_recording(bool counts) {
  if (!recorder) return;
  if (counts) ++memo.at(rec.entry_pc).failures;
  recorder.reset();
  fork_parent = nullptr;
  if (live_memory != nullptr) live_memory->open_windows(true);
}

void Emulator::Impl::recorded_access(uint32_t address, unsigned size, bool write, uint32_t value) {
  if (address - kGpioPorts.base >= kGpioPorts.size) return abort_recording();
  CallSnapshot where;
  where.block_pc = running->pc;
  where.block_size = running->size;
  where.index = static_cast<uint32_t>(record_index);
  where.charged = block_charged;
  where.charged_cycles = block_charged_cycles;
  where.committed = self.instructions_ - rec.entry_instructions;
  recorder->accessed({clock.cycles() - rec.entry_cycle, address, static_cast<uint8_t>(size), write, value,
                      static_cast<uint32_t>(recorder->stores())},
                     where);
  if (recorder->accesses() > kMaxRecordedAccesses) abort_recording();
}

Emulator::Impl::Replay Emulator::Impl::try_replay(thumb::Core& core, size_t* first) {
  if (break_pc != kNoAddress || stop_requested || stop_due || ahead != 0) return Replay::kNotNow;
  CallMemo::Function* function = memo.find(core.r[15]);
  if (function == nullptr) return Replay::kNone;
  auto ram = [this](uint32_t address, unsigned size) -> std::optional<uint32_t> {
    const uint8_t* p = in_ram(address, size) ? data_at(address, size, false) : nullptr;
    if (p == nullptr) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, p, size);
    return v;
  };
  // A function whose replays keep going another way at once (its result is what it reads) is
  // cheaper to run.
  if (function->fruitless > 64 && function->fruitless * 2 > function->replays) return Replay::kNotNow;
  size_t found = function->calls.size();
  for (size_t i = 0; i < function->calls.size() && found == function->calls.size(); ++i)
    if (function->calls[i].matches(core, ram)) found = i;
  if (found == function->calls.size()) return Replay::kNone;
  if (found > 0) {  // the recordings that match most often come first
    std::swap(function->calls[found], function->calls[found - 1]);
    --found;
  }
  const RecordedCall* call = &function->calls[found];
  update_budget();
  const uint64_t entry = clock.cycles() + owed;
  // The whole call before the next event or the end of the run: nothing but its own accesses
  // can change the models meanwhile, and no exception or stop can fall inside it.
  const uint64_t horizon = deadline;
  if (entry + call->cycles >= horizon) return Replay::kNotNow;
  ++function->replays;
  const thumb::Core at_entry = core;
  const uint64_t instructions_at_entry = self.instructions_;
  cancel_block();  // the entry block is part of the call's count
  // A pass of a loop around the call proves nothing: it wrote, and its reads are not all known.
  probe.have = probe.repeated = false;
  pass.quiet = false;
  ++mmio_writes;
  pass_reads_overflow = true;
  std::vector<uint32_t>& reads = replay_reads;  // what each register read answered this time
  reads.resize(call->accesses.size());
  size_t stores_done = 0;
  auto apply_stores = [&](size_t upto) {
    for (; stores_done < upto; ++stores_done) {
      const RecordedStore& st = call->stores[stores_done];
      const uint32_t value = resolve(st.from, st.value, at_entry, reads.data());
      std::memcpy(st.where, &value, st.size);
    }
  };
  // A fork of the call for what access j answered, if its own inputs hold too.
  auto fork_for = [&](size_t j, uint32_t value) -> const RecordedCall* {
    for (const RecordedCall::Fork& f : call->forks) {
      if (f.at != j || f.value != value) continue;
      const RecordedCall& c = *f.call;
      if (entry + c.cycles >= horizon) continue;
      // The parent's inputs and consulted reads hold, or the replay would not be here.
      bool ok = true;
      for (int n = 0; n < 15 && ok && c.own_key_registers != 0; ++n)
        ok = !(c.own_key_registers >> n & 1u) || at_entry.r[n] == c.entry.r[n];
      ok = ok && ((thumb::apsr_flags(at_entry) ^ thumb::apsr_flags(c.entry)) >> 28 & c.own_key_flags) == 0;
      for (size_t k = c.inherited_key_memory; k < c.key_memory.size() && ok; ++k) {
        const std::optional<uint32_t> v = ram(c.key_memory[k].address, c.key_memory[k].size);
        ok = v && *v == c.key_memory[k].value;
      }
      for (size_t i = 0; i < c.own_consulted.size() && ok; ++i) ok = reads[c.own_consulted[i]] == c.accesses[c.own_consulted[i]].value;
      if (ok) return &c;
    }
    return nullptr;
  };
  // Execution goes on from access k's instruction, the core as it was just before it; the
  // access itself is made (its read answered `value`), the clock where the replay left it.
  auto resume = [&](size_t k, uint32_t value) {
    const RecordedAccess& a = call->accesses[k];
    const CallSnapshot& at = call->snapshots[k];
    const uint64_t core_cycle = entry + a.cycle, clock_cycle = clock.cycles() + owed;
    ahead = clock_cycle > core_cycle ? clock_cycle - core_cycle : 0;
    owed = clock_cycle > core_cycle ? 0 : core_cycle - clock.cycles();
    core = at.state.in_call(at_entry, reads.data());
    self.instructions_ = instructions_at_entry + at.committed;
    self.skipped_instructions_ += at.committed;
    self.replayed_instructions_ += at.committed;
    const CachedBlock& b = block_info(at.block_pc, at.block_size);
    running = &b;
    block_instructions = b.instructions;
    block_cycles = b.cost.cycles;
    block_fallthrough = b.cost.ends_in_branch ? b.pc + b.size : kNoAddress;
    block_charged = at.charged;
    block_charged_cycles = at.charged_cycles;
    pending_fallthrough = kNoAddress;
    last_pc = b.pc;
    if (a.write) live_memory->swallow_store();
    else live_memory->inject(value);
    *first = at.index;
    if (at.committed < 8) ++function->fruitless;
  };
  auto core_called = [&] { return nvic.any_takeable() || stop_requested; };
  for (size_t j = 0; j < call->accesses.size(); ++j) {
    const RecordedAccess& a = call->accesses[j];
    const uint64_t at_cycle = entry + a.cycle;
    // Events the call's own accesses brought that fall before this one, one at a time: should
    // one call for the core (an exception, a stop), the core answers at the first block that
    // begins after it, so execution goes on from the access before.
    bool events_ran = false;
    while (deadline < at_cycle) {
      owed = deadline - clock.cycles();
      flush();
      events_ran = true;
      if (!core_called()) continue;
      if (j == 0) {  // nothing the call did is due before its first access
        raise_fault("emulator error: an event before a replayed call's first access", "call at " + hex(call->entry_pc),
                    at_entry.r[15], std::nullopt);
        stop(StopReason::kFault);
        return Replay::kFault;
      }
      resume(j - 1, reads[j - 1]);
      return Replay::kResumed;
    }
    apply_stores(a.stores_before);
    uint32_t value = 0;
    if (a.repeats && !events_ran) {
      value = reads[j - 1];  // the register just read, with no event since: it answers the same
      if (a.alike_after != 0 && entry + call->accesses[j + a.alike_after].cycle < deadline) {
        // And so do the reads alike after it, up to the last, with no event due among them.
        std::fill(reads.begin() + static_cast<std::ptrdiff_t>(j), reads.begin() + static_cast<std::ptrdiff_t>(j + a.alike_after), value);
        j += a.alike_after;
      }
    } else {
      owed = at_cycle - clock.cycles();
      flush();
      // The loop watch learns nothing from a pass with a replayed call (see below), so the
      // access goes to the bus without its bookkeeping.
      if (a.write) bus.write(a.address, a.size, a.value);
      else value = bus.read(a.address, a.size) & (a.size >= 4 ? 0xFFFFFFFFu : (1u << (8 * a.size)) - 1);
      update_budget();  // an access can schedule events (a display's data valid after E rises)
    }
    reads[j] = value;
    // An exception or a stop that the access, or an event due with it, brought: the core
    // answers once this instruction's block has run, so execution goes on from the instruction,
    // its access made.
    if (core_called()) {
      resume(j, value);
      return Replay::kResumed;
    }
    if (a.write || value == a.value || !a.consulted) continue;
    if (const RecordedCall* fork = fork_for(j, value)) {  // the same inputs went this way before
      call = fork;
      reads.resize(call->accesses.size());
      continue;
    }
    // The call goes another way from here; what it does is recorded as its fork for this answer.
    resume(j, value);
    if (call->forks.size() < RecordedCall::kMaxForks && memo.may_record(call->entry_pc)) {
      recorder.emplace(*call, j, at_entry, reads.data());
      rec = {call->entry_pc, at_entry.r[14] & ~1u, at_entry.r[13], entry, instructions_at_entry};
      fork_parent = const_cast<RecordedCall*>(call);
      fork_at = static_cast<uint32_t>(j);
      fork_value = value;
      live_memory->open_windows(false);
    }
    return Replay::kResumed;
  }
  apply_stores(call->stores.size());
  core = call->exit.in_call(at_entry, reads.data());
  core.r[15] = at_entry.r[14] & ~1u;
  core.itstate = 0;
  owed = entry + call->cycles - clock.cycles();
  self.instructions_ += call->instructions;
  self.skipped_instructions_ += call->instructions;
  self.replayed_instructions_ += call->instructions;
  pending_fallthrough = call->fallthrough;
  last_pc = call->last_block_pc;
  return Replay::kReplayed;
}

// Back to the engine: the registers, then PC, where it goes on.
void Emulator::Impl::hand_back(thumb::Core& core) {
  abort_recording();  // the call goes on where it cannot be followed
  live = nullptr;
  live_memory = nullptr;
  static constexpr std::array<int, 16> kIds = core_registers_and(UC_ARM_REG_APSR_NZCV);
  std::array<uint32_t, 16> values{};
  std::array<void*, 16> ptrs{};
  for (int i = 0; i < 15; ++i) values[i] = core.r[i];
  values[15] = thumb::apsr_flags(core);
  for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
  uc_reg_write_batch(uc, const_cast<int*>(kIds.data()), ptrs.data(), static_cast<int>(kIds.size()));
  set_reg(UC_ARM_REG_PC, core.r[15] | 1u);
}

// ---- exceptions ----------------------------------------------------------------------------

int Emulator::Impl::execution_priority() {
  int p = active.empty() ? 256 : active.back().priority;
  if (reg(UC_ARM_REG_FAULTMASK) & 1u) return -1;
  if (reg(UC_ARM_REG_PRIMASK) & 1u) p = std::min(p, 0);
  const uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & Nvic::kPriorityMask;
  if (basepri != 0) p = std::min(p, static_cast<int>(basepri));
  return p;
}

bool Emulator::Impl::take_pending(uint32_t return_pc) {
  uint8_t priority = 0;
  const int exception = nvic.highest_pending(&priority);
  if (exception == 0 || priority >= execution_priority()) return false;
  cancel_block();  // the block did not run; the handler runs instead
  enter(exception, return_pc);
  return true;
}

FpState Emulator::Impl::save_fp() {
  FpState fp;
  for (int i = 0; i < 16; ++i) uc_reg_read(uc, UC_ARM_REG_S0 + i, &fp.s[i]);
  uc_reg_read(uc, UC_ARM_REG_FPSCR, &fp.fpscr);
  return fp;
}

void Emulator::Impl::restore_fp(const FpState& fp) {
  for (int i = 0; i < 16; ++i) uc_reg_write(uc, UC_ARM_REG_S0 + i, &fp.s[i]);
  uc_reg_write(uc, UC_ARM_REG_FPSCR, &fp.fpscr);
}

bool Emulator::Impl::enter(int exception, uint32_t return_pc) {
  if (active.empty() && (reg(UC_ARM_REG_CONTROL) & 2u)) {
    raise_fault("exception entry from the process stack", "thread mode on PSP is not emulated", return_pc, std::nullopt);
    stop(StopReason::kFault);
    return false;
  }
  std::array<uint32_t, 8> frame{};
  for (int i = 0; i < 4; ++i) frame[i] = reg(UC_ARM_REG_R0 + i);
  frame[4] = reg(UC_ARM_REG_R12);
  frame[5] = reg(UC_ARM_REG_LR);
  frame[6] = return_pc & ~1u;
  const uint32_t sp = reg(UC_ARM_REG_SP);
  const bool pad = (sp & 4u) != 0;  // the frame is 8-byte aligned; xPSR bit 9 records the padding
  const uint32_t frame_sp = (pad ? sp - 4 : sp) - 32;
  frame[7] = (reg(UC_ARM_REG_XPSR) & ~(1u << 9)) | (pad ? 1u << 9 : 0) | (1u << 24);
  if (!in_ram(frame_sp, 32) || !mem_write(frame_sp, frame.data(), sizeof frame)) {
    record_fault(kStkErr, kHfsrForced);
    raise_fault("HardFault (stacking error)", "the stack pointer " + hex(sp) + " does not point into RAM", return_pc,
                frame_sp);
    stop(StopReason::kFault);
    return false;
  }
  const uint32_t vtor = chip.scb().vtor() & ~0x7Fu;
  uint32_t vector = 0;
  if (!mem_read(vtor + 4u * static_cast<uint32_t>(exception), &vector, 4) || (vector & 1u) == 0) {
    record_fault(0, kHfsrVectTbl);
    raise_fault("HardFault (vector read)",
                "the vector of " + exception_name(exception) + " at " + hex(vtor + 4u * exception) + " is " + hex(vector),
                return_pc, vtor + 4u * exception);
    stop(StopReason::kFault);
    return false;
  }
  active.push_back({exception, nvic.priority(exception), save_fp()});
  nvic.activate(exception);
  set_reg(UC_ARM_REG_SP, frame_sp);
  set_reg(UC_ARM_REG_LR, active.size() > 1 ? kExcReturnHandler : kExcReturnThread);
  set_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(exception));
  jump_through_stub(kEntryStub, kEntryLiteral, vector);
  owed += kEntryCycles;
  return true;
}

void Emulator::Impl::exit_exception() {
  const uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
  if (active.empty()) {
    raise_fault("exception return in thread mode", "", exc_return, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  const uint32_t expected = active.size() > 1 ? kExcReturnHandler : kExcReturnThread;
  if (exc_return != expected) {
    record_fault(kInvPc, kHfsrForced);
    raise_fault("HardFault (invalid EXC_RETURN)",
                "returned with " + hex(exc_return) + " from " + exception_name(active.back().number) + ", expected " +
                    hex(expected),
                exc_return, std::nullopt);
    stop(StopReason::kFault);
    return;
  }
  const uint32_t sp = reg(UC_ARM_REG_SP);
  std::array<uint32_t, 8> frame{};
  if (!in_ram(sp, 32) || !mem_read(sp, frame.data(), sizeof frame)) {
    record_fault(kUnstkErr, kHfsrForced);
    raise_fault("HardFault (unstacking error)", "the stack pointer " + hex(sp) + " does not point into RAM", exc_return, sp);
    stop(StopReason::kFault);
    return;
  }
  for (int i = 0; i < 4; ++i) set_reg(UC_ARM_REG_R0 + i, frame[i]);
  set_reg(UC_ARM_REG_R12, frame[4]);
  set_reg(UC_ARM_REG_LR, frame[5]);
  const uint32_t xpsr = frame[7];
  set_reg(UC_ARM_REG_APSR_NZCVQG, xpsr & 0xF80F0000u);
  set_reg(UC_ARM_REG_IPSR, xpsr & 0x1FFu);
  set_reg(UC_ARM_REG_SP, sp + 32 + ((xpsr & (1u << 9)) ? 4 : 0));
  const ActiveException done = active.back();
  active.pop_back();
  nvic.deactivate(done.number);
  restore_fp(done.fp);
  jump_through_stub(kExitStub, kExitLiteral, frame[6] | 1u);
  owed += kExitCycles;
}

void Emulator::Impl::on_interrupt(uint32_t intno) {
  switch (intno) {
    case kExcpExceptionExit:
      exit_exception();
      return;
    case kExcpSwi: {
      // SVC is synchronous: taken at once if its priority can preempt, else it escalates.
      const uint32_t next = reg(UC_ARM_REG_PC);
      commit_block();
      if (nvic.priority(Nvic::kSvCall) < execution_priority()) {
        enter(Nvic::kSvCall, next);
      } else {
        raise_fault("HardFault (SVC escalated)", "SVC while its priority cannot preempt", next - 2, std::nullopt);
        stop(StopReason::kFault);
      }
      return;
    }
    case kExcpBkpt: {
      const uint32_t pc = reg(UC_ARM_REG_PC);
      uint16_t insn = 0;
      mem_read(pc, &insn, 2);
      commit_block();
      if (insn == kBkptSemihosting && reg(UC_ARM_REG_R0) == kSysExit) {
        stop(StopReason::kExited);
      } else {
        raise_fault("HardFault (BKPT without a debugger)", "", pc, std::nullopt);
        stop(StopReason::kFault);
      }
      return;
    }
    case kExcpUdef: {
      const uint32_t pc = reg(UC_ARM_REG_PC);
      uint32_t insn = 0;
      mem_read(pc, &insn, 4);
      record_fault(kUndefInstr, kHfsrForced);
      raise_fault("UsageFault (undefined instruction)", "instruction bytes " + hex(insn), pc, std::nullopt);
      stop(StopReason::kFault);
      return;
    }
    default:
      raise_fault("core exception " + std::to_string(intno) + " from the emulator", "", reg(UC_ARM_REG_PC), std::nullopt);
      stop(StopReason::kFault);
  }
}

bool Emulator::Impl::on_invalid_memory(uc_mem_type type, uint32_t address, int size, int64_t) {
  std::string what;
  switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "BusFault (read of an unmapped address)"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "BusFault (write to an unmapped address)"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "BusFault (instruction fetch from an unmapped address)"; break;
    case UC_MEM_WRITE_PROT: what = "BusFault (write to flash or ROM)"; break;
    case UC_MEM_FETCH_PROT: what = "MemManage (instruction fetch from non-executable memory)"; break;
    default: what = "BusFault (read of a protected address)"; break;
  }
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  uint32_t pc = fetch ? address : reg(UC_ARM_REG_PC);
  std::string where = "PC is the start of the faulting block";
  if (fetch) {
    record_fault(kIbusErr, kHfsrForced);
    where = "the branch came from the block at " + hex(last_pc);
  } else {
    record_fault(kPreciseErr | kBfarValid, kHfsrForced, address);
    if (auto at = access_instruction(address)) {
      pc = *at;
      where = "PC is the faulting load or store";
    }
  }
  raise_fault(what, std::to_string(size) + "-byte access; " + where, pc, address);
  reason = StopReason::kFault;
  stopping = true;
  return false;
}

void Emulator::Impl::raise_fault(std::string exception, std::string detail, uint32_t pc, std::optional<uint32_t> address) {
  if (self.fault_) return;  // the first fault is the one that matters
  Fault f;
  f.exception = std::move(exception);
  f.detail = std::move(detail);
  f.pc = pc;
  f.lr = reg(UC_ARM_REG_LR);
  f.address = address;
  f.ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
  f.when = clock.now();
  f.recent = bus.recent();
  if (auto name = self.image_.name_at(pc & ~1u)) f.detail += (f.detail.empty() ? "" : "; ") + std::string("in ") + *name;
  self.fault_ = std::move(f);
}

// ---- fast-forward --------------------------------------------------------------------------

void Emulator::Impl::at_loop_head() {
  LoopProbe& p = probe;
  const Pass last = pass;  // the pass that has just ended
  const uint64_t signature = mmio_signature;
  const bool no_writes = mmio_writes == 0 && !last.has_fp;  // to peripherals, that is
  // The reads of the pass that ended; the buffers swap so that neither is allocated again.
  last_pass_reads.swap(pass_reads);
  pass_reads.clear();
  const std::vector<PassRead>& reads = last_pass_reads;
  const bool reads_complete = !pass_reads_overflow;
  pass = Pass{};
  mmio_signature = 0;
  mmio_writes = 0;
  pass_reads_overflow = false;
  if (last.blocks == 0) return;  // back at the head after running passes here
  if (!no_writes || !reads_complete) {
    p.have = p.repeated = false;
    return;
  }
  if (p.wait > 0) {
    --p.wait;
    p.have = p.repeated = false;
    return;
  }
  std::array<uint32_t, kLoopState.size()> state{};
  std::array<void*, kLoopState.size()> ptrs{};
  for (size_t i = 0; i < state.size(); ++i) ptrs[i] = &state[i];
  if (live != nullptr) {
    for (size_t i = 0; i < state.size(); ++i) state[i] = reg(kLoopState[i]);
  } else {
    uc_reg_read_batch(uc, const_cast<int*>(kLoopState.data()), ptrs.data(), static_cast<int>(kLoopState.size()));
  }
  // Evidence from the pass before: no event since, the same path through the same blocks, the
  // same peripheral registers read with the same values.
  const bool evidence = p.have && p.deadlines == deadlines_reached;
  const bool same_pass = evidence && last.path == p.path && last.instructions == p.instructions && signature == p.signature;
  const bool same_state = evidence && last.quiet && state == p.state;
  // Idle: the last two passes each wrote nothing and left the registers as they found them,
  // the latest like the one before; every further pass is the same until an event.
  const bool idle = same_state && p.repeated && same_pass;
  const bool was_seen = p.have;
  p.repeated = same_state;
  p.have = true;
  p.state = state;
  p.signature = signature;
  p.path = last.path;
  p.instructions = last.instructions;
  p.deadlines = deadlines_reached;
  if (!was_seen) return;
  // (A loop of register instructions only runs faster in the engine than here.)
  const bool worth_interpreting = !reads.empty() || !last.quiet;
  if (same_pass && !same_state && !p.not_interpretable && worth_interpreting) {
    // A loop that counts (a bounded wait, a delay): its passes repeat the same reads, so they
    // can run here, exactly, up to the next event.
    p.backoff = 0;
    if (!deadline_due()) run_passes(reads, last, state);
    return;
  }
  if (!same_state) {
    // A loop that changes something every pass in ways not worth following: look again less
    // and less often.
    p.wait = p.backoff;
    p.backoff = std::min<uint32_t>(p.backoff * 2 + 1, 63);
    return;
  }
  p.backoff = 0;
  if (!idle || deadline_due()) return;  // an event due now must run and be seen first

  flush();
  const uint64_t pass_cycles = last.cycles;
  if (pass_cycles == 0) return;
  // Whole passes that end strictly before the event: every register access of a skipped pass
  // would have seen the models as they are now.
  const uint64_t cycles = cycles_to_deadline();
  if (cycles <= pass_cycles) return;
  const uint64_t passes = (cycles - 1) / pass_cycles;
  clock.advance_cycles(passes * pass_cycles);  // each pass's back-branch refill included
  self.instructions_ += passes * last.instructions;
  self.skipped_instructions_ += passes * last.instructions;
  update_budget();
}

// The memory of passes run by the interpreter: RAM and code as they are, and the peripheral
// reads of the pass seen last, in the same order (nothing else may be read). Stores go to RAM
// at once, with what they overwrote kept so that an unfinished pass leaves no trace.
class Emulator::Impl::PassMemory : public thumb::Memory {
 public:
  using Undo = StoreUndo;
  PassMemory(Impl& impl, const std::vector<PassRead>& reads, std::vector<Undo>& undo)
      : impl_(impl), reads_(reads), undo_(undo) {
    windows = impl.ram_and_flash();
  }

  void begin_pass() {
    next_read_ = 0;
    undo_.clear();
  }
  bool all_reads_made() const { return next_read_ == reads_.size(); }
  void undo() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) std::memcpy(it->where, &it->old, it->size);
    undo_.clear();
  }

  bool load(uint32_t address, unsigned size, uint32_t* value) override {  // past the windows: a peripheral
    if (next_read_ < reads_.size() && reads_[next_read_].address == address && reads_[next_read_].size == size) {
      *value = reads_[next_read_++].value;
      return true;
    }
    return false;
  }
  bool store(uint32_t address, unsigned size, uint32_t value) override {
    uint8_t* p = impl_.data_at(address, size, true);
    if (p == nullptr) return false;
    Undo u{p, 0, size};
    std::memcpy(&u.old, p, size);
    undo_.push_back(u);
    std::memcpy(p, &value, size);
    return true;
  }

 private:
  Impl& impl_;
  const std::vector<PassRead>& reads_;
  size_t next_read_ = 0;
  std::vector<Undo>& undo_;
};

void Emulator::Impl::run_passes(const std::vector<PassRead>& reads, const Pass& seen,
                                const std::array<uint32_t, kLoopState.size()>& state) {
  flush();
  const uint64_t budget = cycles_to_deadline();  // every pass run here must end before
  const uint32_t head = probe.pc;
  thumb::Core core;
  for (int i = 0; i < 15; ++i) core.r[i] = state[i];  // r0-r12, SP, LR
  core.r[15] = head;
  const uint32_t apsr = state[15];  // xPSR: the flags in its top bits
  if (apsr & kItBits) return;       // a head inside an IT block: left to the engine
  thumb::set_apsr_flags(core, apsr);

  PassMemory memory(*this, reads, pass_undo);
  uint64_t elapsed_cycles = 0, elapsed_instructions = 0;
  bool unsupported = false;
  // The first pass is priced as the engine prices it: blocks end after every instruction that
  // may branch, each block's cycles from its own start, a refill when a branch is taken; its
  // blocks, instructions and cycles must be those of the pass seen, or it does not count. Later
  // passes must run through the very same instructions, so they cost the same.
  std::vector<thumb::Decoded>& trace = pass_trace;
  std::vector<uint32_t>& trace_pcs = pass_trace_pcs;
  trace.clear();
  trace_pcs.clear();
  const thumb::Core first = core;
  bool try_counting = true;  // once, on the first pass after the one that made the trace
  uint64_t jumped_instructions = 0;
  std::vector<thumb::MovingWord> words;  // the words of RAM the pass before stored, and their moves
  bool words_known = false;
  while (elapsed_cycles + seen.cycles < budget) {
    const thumb::Core before = core;
    if (try_counting && !trace.empty()) words_known = stored_words(&words);
    memory.begin_pass();
    bool complete = false;
    uint64_t instructions = 0;
    if (trace.empty()) {
      thumb::CostWalker walker;
      uint64_t path = (0 ^ uint64_t{head}) * 0x100000001B3ull;
      uint64_t cycles = 0;
      while (instructions < seen.instructions) {
        const uint32_t pc = core.r[15];
        const uint8_t* code = code_at(pc, 4);
        if (code == nullptr) break;
        const uint16_t hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
        const uint16_t hw2 = static_cast<uint16_t>(code[2] | (code[3] << 8));
        const unsigned len = thumb::length(hw1);
        cycles += walker.next(hw1, hw2, len);
        const thumb::Decoded instruction = thumb::decode(hw1, hw2);
        const thumb::Step step = thumb::execute(core, memory, instruction);
        if (step != thumb::Step::kDone) {
          unsupported = step == thumb::Step::kUnsupported;
          break;
        }
        trace.push_back(instruction);
        trace_pcs.push_back(pc);
        ++instructions;
        if (!walker.last_may_branch()) continue;
        if (core.r[15] != pc + len) cycles += thumb::kRefillCycles;
        walker = thumb::CostWalker{};
        if (core.r[15] == head) {
          complete = true;
          break;
        }
        path = (path ^ core.r[15]) * 0x100000001B3ull;
      }
      complete = complete && core.itstate == 0 && path == seen.path && instructions == seen.instructions &&
                 cycles == seen.cycles;
    } else if (try_counting && words_known) {
      // A counter: the passes ahead that are sure to go the same way are jumped over whole.
      try_counting = false;
      std::array<uint32_t, 15> stride{};
      for (int i = 0; i < 15; ++i) stride[i] = before.r[i] - first.r[i];
      const thumb::CountedPass counted =
          thumb::counted_pass(core, memory, trace.data(), trace_pcs.data(), trace.size(), stride, words);
      instructions = counted.executed;
      complete = instructions == trace.size() && core.r[15] == head && core.itstate == 0;
      bool steady = complete && memory.all_reads_made() && counted.same_path_passes > 1;
      for (int i = 0; i < 15 && steady; ++i) steady = core.r[i] - before.r[i] == stride[i];
      std::vector<thumb::MovingWord> moved;
      steady = steady && stored_words(&moved) && moved.size() == words.size();
      for (size_t i = 0; i < words.size() && steady; ++i)
        steady = moved[i].address == words[i].address && moved[i].stride == words[i].stride;
      if (steady && elapsed_cycles + 2 * seen.cycles < budget) {
        // Passes 0 (this one) to same_path_passes - 1 take this path. Of those after this one,
        // all but the last that fit before the event are jumped; that last one runs, so that
        // the flags are what it leaves.
        const uint64_t fitting = (budget - (elapsed_cycles + seen.cycles) - 1) / seen.cycles;
        const uint64_t sure = std::min(counted.same_path_passes - 1, fitting);
        if (sure >= 2) {
          const uint64_t jump = sure - 1;
          for (int i = 0; i < 15; ++i) core.r[i] += static_cast<uint32_t>(jump) * stride[i];
          for (const thumb::MovingWord& w : words) {  // through the pass's memory: undone with it
            uint32_t value = 0;
            std::memcpy(&value, data_at(w.address, 4, true), 4);
            memory.store(w.address, 4, value + static_cast<uint32_t>(jump) * w.stride);
          }
          elapsed_cycles += jump * seen.cycles;
          elapsed_instructions += jump * trace.size();
          jumped_instructions += jump * trace.size();
        }
      }
    } else {
      thumb::Step stopped;
      instructions = thumb::execute_trace(core, memory, trace.data(), trace_pcs.data(), trace.size(), &stopped);
      complete = instructions == trace.size() && core.r[15] == head && core.itstate == 0;
    }
    // It also had to make exactly the reads of the pass seen, so that the models would have
    // answered the same.
    if (!complete || !memory.all_reads_made() || elapsed_cycles + seen.cycles >= budget) {
      memory.undo();
      core = before;
      if (!complete) {
        trace.clear();
        trace_pcs.clear();
      }
      break;
    }
    elapsed_cycles += seen.cycles;
    elapsed_instructions += instructions;
  }
  // An instruction it does not know after some passes is the way out of the loop; before any,
  // it may be in the loop itself: after a few such tries the loop is left to the engine.
  if (elapsed_instructions == 0) {
    if (unsupported && ++probe.fruitless >= 3) probe.not_interpretable = true;
    return;
  }
  probe.fruitless = 0;
  // Back into the engine: only what the passes changed (a counter, the flags).
  for (int i = 0; i < 15; ++i)
    if (core.r[i] != state[i]) set_reg(kLoopState[i], core.r[i]);
  const uint32_t flags = thumb::apsr_flags(core);
  if (flags != (apsr & 0xF0000000u)) set_reg(UC_ARM_REG_APSR_NZCV, flags);
  clock.advance_cycles(elapsed_cycles);
  self.instructions_ += elapsed_instructions;
  self.skipped_instructions_ += elapsed_instructions;
  self.interpreted_instructions_ += elapsed_instructions - jumped_instructions;
  // The head's block, about to run, now starts the pass after those: the engine reads the
  // registers afresh after a block hook.
  probe.have = probe.repeated = false;
  update_budget();
}

// ---- running -------------------------------------------------------------------------------

void Emulator::Impl::sleep_until_woken() {
  // WFI/WFE: the core sleeps until an exception is pending (even one PRIMASK holds back).
  while (!nvic.any_takeable() && !stop_requested && clock.now() < stop_time) {
    auto next = clock.next_event();
    if (!next || *next >= stop_time) {
      clock.advance_to(stop_time);
      break;
    }
    clock.advance_to(*next);
  }
}

RunResult Emulator::Impl::run(Picos until) {
  if (self.fault_) return {StopReason::kFault, clock.now()};
  stop_time = until;
  stop_requested = false;
  // Between runs the caller may have written memory or changed a model outside the clock's
  // events: what the loop watch had seen proves nothing any more.
  probe.have = probe.repeated = false;
  pass = Pass{};
  mmio_signature = 0;
  mmio_writes = 0;
  pass_reads.clear();
  pass_reads_overflow = false;
  while (true) {
    deadline = 0;  // the caller may have scheduled events between runs
    flush();
    if (stop_due) return {StopReason::kTimeReached, clock.now()};
    stopping = false;
    reason = StopReason::kTimeReached;
    const uint32_t pc = reg(UC_ARM_REG_PC);
    cancel_block();
    const uc_err err = uc_emu_start(uc, pc | 1u, 0xFFFFFFFFull, 0, 0);
    commit_block();
    flush();
    if (err != UC_ERR_OK && !self.fault_) raise_fault(std::string("emulator error: ") + uc_strerror(err), "", reg(UC_ARM_REG_PC), std::nullopt);
    if (self.fault_) return {StopReason::kFault, clock.now()};
    if (stopping) {
      if (reason == StopReason::kTimeReached) continue;
      return {reason, clock.now()};
    }
    // Returned by itself: WFI or WFE (PC is on the next instruction).
    uint16_t before = 0;
    mem_read(reg(UC_ARM_REG_PC) - 2, &before, 2);
    if (before == 0xBF30u || before == 0xBF20u) {
      flush();
      sleep_until_woken();
      if (stop_requested) return {StopReason::kStopRequested, clock.now()};
    }
  }
}

// ---- public --------------------------------------------------------------------------------

Emulator::Emulator(Stm32f407& chip, const std::string& elf_path)
    : chip_(chip), image_(ElfImage::load(elf_path)), impl_(std::make_unique<Impl>(*this)) {
  impl_->open();
  if (auto h = image_.find("Default_Handler")) impl_->default_handler = h->value & ~1u;
  // A system reset would have to reset every model of the board as well: report it instead.
  chip_.scb().on_system_reset_request([this] {
    impl_->raise_fault("system reset requested", "AIRCR SYSRESETREQ; the board cannot be reset under a running image",
                       impl_->reg(UC_ARM_REG_PC), std::nullopt);
    impl_->stop_requested = true;
  });
  reset();
}

Emulator::~Emulator() { chip_.scb().on_system_reset_request(nullptr); }

void Emulator::reset() {
  fault_.reset();
  instructions_ = 0;
  skipped_instructions_ = 0;
  interpreted_instructions_ = 0;
  replayed_instructions_ = 0;
  impl_->recorder.reset();
  impl_->fork_parent = nullptr;
  impl_->memo.clear();
  impl_->ahead = 0;
  impl_->load_memory();
  impl_->reset_core();
}

RunResult Emulator::run_until(Picos t) {
  Impl& m = *impl_;
  m.break_pc = kNoAddress;
  if (!m.slice_observer || m.slice_period == 0) return m.run(t);
  while (true) {
    const Picos now = m.clock.now();
    const Picos slice_end = std::min(t, (now / m.slice_period + 1) * m.slice_period);
    RunResult r = m.run(slice_end);
    if (r.reason != StopReason::kTimeReached) return r;
    m.slice_observer();
    if (m.stop_requested) return {StopReason::kStopRequested, m.clock.now()};
    if (m.clock.now() >= t) return r;
  }
}

RunResult Emulator::run_for(Picos d) { return run_until(chip_.clock().now() + d); }

RunResult Emulator::run_to(uint32_t address, Picos limit) {
  Impl& m = *impl_;
  m.break_pc = address & ~1u;
  RunResult r = m.run(chip_.clock().now() + limit);
  m.break_pc = kNoAddress;
  return r;
}

void Emulator::request_stop() {
  impl_->stop_requested = true;
  impl_->deadline = 0;
}

void Emulator::set_slice_observer(Picos period, std::function<void()> observer) {
  impl_->slice_period = period;
  impl_->slice_observer = std::move(observer);
}

std::optional<uint32_t> Emulator::find_symbol(std::string_view name) const {
  if (auto s = image_.find(name)) return s->value;
  return std::nullopt;
}

uint32_t Emulator::symbol(std::string_view name) const {
  if (auto s = image_.find(name)) return s->value;
  throw std::invalid_argument(image_.path() + ": no symbol " + std::string(name));
}

void Emulator::read_bytes(uint32_t address, void* out, size_t n) {
  if (!impl_->mem_read(address, out, n))
    throw std::out_of_range("emulated read of " + std::to_string(n) + " bytes at " + hex(address) + ": nothing mapped");
}

void Emulator::write_bytes(uint32_t address, const void* data, size_t n) {
  // Flash is read-only to the core but the loader may patch it; go straight to the buffer.
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - n) {
    std::memcpy(impl_->flash + (address - kFlashBase), data, n);
    uc_ctl_remove_cache(impl_->uc, address, address + n);
    impl_->forget_blocks(address - kFlashBase, static_cast<uint32_t>(n));
    return;
  }
  if (!impl_->mem_write(address, data, n))
    throw std::out_of_range("emulated write of " + std::to_string(n) + " bytes at " + hex(address) + ": nothing mapped");
}

std::vector<uint8_t> Emulator::read_bytes(uint32_t address, size_t n) {
  std::vector<uint8_t> out(n);
  read_bytes(address, out.data(), n);
  return out;
}

uint32_t Emulator::read_u32(uint32_t address) {
  uint32_t v;
  read_bytes(address, &v, 4);
  return v;
}
void Emulator::write_u32(uint32_t address, uint32_t value) { write_bytes(address, &value, 4); }
float Emulator::read_f32(uint32_t address) {
  float v;
  read_bytes(address, &v, 4);
  return v;
}
double Emulator::read_f64(uint32_t address) {
  double v;
  read_bytes(address, &v, 8);
  return v;
}

uint32_t Emulator::reg(int unicorn_reg_id) { return impl_->reg(unicorn_reg_id); }
uint32_t Emulator::pc() { return impl_->reg(UC_ARM_REG_PC); }

uint32_t Emulator::scratch_alloc(size_t bytes, size_t align) {
  Impl& m = *impl_;
  if (align == 0 || (align & (align - 1)) != 0) throw std::invalid_argument("scratch alignment must be a power of two");
  const uint64_t start = (uint64_t{m.scratch_next} + align - 1) & ~uint64_t{align - 1};
  if (start + bytes > m.scratch_end)
    throw std::length_error("scratch memory exhausted: " + std::to_string(bytes) + " bytes asked");
  m.scratch_next = static_cast<uint32_t>(start + bytes);
  std::vector<uint8_t> zeros(bytes, 0);
  if (bytes) write_bytes(static_cast<uint32_t>(start), zeros.data(), bytes);
  return static_cast<uint32_t>(start);
}

CallResult Emulator::call(std::string_view function, const std::vector<Arg>& args, Picos limit) {
  Impl& m = *impl_;
  CallResult result;
  const auto sym = image_.find(function);
  if (!sym) throw std::invalid_argument(image_.path() + ": no function " + std::string(function));
  if ((sym->value & 1u) == 0) throw std::invalid_argument(std::string(function) + " is not a Thumb function");
  if (fault_) {
    result.error = "the core has stopped on a fault: " + fault_->summary();
    return result;
  }
  if (!m.active.empty()) {
    result.error = "cannot call " + std::string(function) + " while " + exception_name(m.active.back().number) + " is active";
    return result;
  }

  // AAPCS (hard-float): words in r0-r3, 64-bit values in an even register pair; float and
  // double in the lowest free s or d registers, back-filling until one goes to the stack.
  std::array<uint32_t, 4> core{};
  unsigned ncrn = 0;
  std::array<uint32_t, 16> sregs{};
  std::array<bool, 16> used{};
  bool vfp_on_stack = false;
  std::vector<uint8_t> stack;
  auto push = [&](uint64_t bits, size_t n) {
    while (stack.size() % n) stack.push_back(0);
    for (size_t i = 0; i < n; ++i) stack.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  };
  for (const Arg& a : args) {
    switch (a.kind()) {
      case Arg::Kind::kWord:
        if (ncrn < 4) core[ncrn++] = static_cast<uint32_t>(a.bits());
        else push(a.bits(), 4);
        break;
      case Arg::Kind::kDoubleWord:
        if (ncrn % 2) ++ncrn;
        if (ncrn <= 2) {
          core[ncrn] = static_cast<uint32_t>(a.bits());
          core[ncrn + 1] = static_cast<uint32_t>(a.bits() >> 32);
          ncrn += 2;
        } else {
          ncrn = 4;
          push(a.bits(), 8);
        }
        break;
      case Arg::Kind::kFloat: {
        int slot = -1;
        for (int i = 0; i < 16 && !vfp_on_stack; ++i)
          if (!used[i]) {
            slot = i;
            break;
          }
        if (slot >= 0) {
          used[slot] = true;
          sregs[slot] = static_cast<uint32_t>(a.bits());
        } else {
          vfp_on_stack = true;
          push(a.bits(), 4);
        }
        break;
      }
      case Arg::Kind::kDouble: {
        int slot = -1;
        for (int i = 0; i < 16 && !vfp_on_stack; i += 2)
          if (!used[i] && !used[i + 1]) {
            slot = i;
            break;
          }
        if (slot >= 0) {
          used[slot] = used[slot + 1] = true;
          sregs[slot] = static_cast<uint32_t>(a.bits());
          sregs[slot + 1] = static_cast<uint32_t>(a.bits() >> 32);
        } else {
          vfp_on_stack = true;
          push(a.bits(), 8);
        }
        break;
      }
    }
  }

  uc_context_save(m.uc, m.saved);
  uint32_t sp = (m.reg(UC_ARM_REG_SP) - 64u) & ~7u;
  sp = (sp - static_cast<uint32_t>(stack.size())) & ~7u;
  if (!stack.empty() && !m.mem_write(sp, stack.data(), stack.size())) {
    result.error = "the stack pointer " + hex(sp) + " does not point into RAM";
    return result;
  }
  for (unsigned i = 0; i < 4; ++i) m.set_reg(UC_ARM_REG_R0 + static_cast<int>(i), core[i]);
  for (int i = 0; i < 16; ++i)
    if (used[i]) m.set_reg(UC_ARM_REG_S0 + i, sregs[i]);
  m.set_reg(UC_ARM_REG_SP, sp);
  m.set_reg(UC_ARM_REG_LR, kReturnTrap | 1u);
  m.set_reg(UC_ARM_REG_PC, sym->value);

  m.calling = true;
  m.returned = false;
  m.break_pc = kNoAddress;
  const Picos deadline = chip_.clock().now() + limit;
  RunResult run{StopReason::kTimeReached, 0};
  do {
    run = m.run(deadline);
  } while (run.reason == StopReason::kBreakpoint && !m.returned);
  m.calling = false;

  if (m.returned) {
    result.ok = true;
    result.r0 = m.reg(UC_ARM_REG_R0);
    result.r1 = m.reg(UC_ARM_REG_R1);
    uint32_t s0 = m.reg(UC_ARM_REG_S0);
    std::memcpy(&result.s0, &s0, 4);
    uint64_t d0 = 0;
    uc_reg_read(m.uc, UC_ARM_REG_D0, &d0);
    std::memcpy(&result.d0, &d0, 8);
  } else if (run.reason == StopReason::kFault) {
    result.error = fault_->summary();
  } else if (run.reason == StopReason::kTimeReached) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f ms", to_ms(limit));
    result.error = std::string(function) + " did not return within " + buf + " of virtual time";
  } else {
    result.error = std::string(function) + " was stopped before it returned";
  }
  if (!fault_) {
    // Back to the caller's state; an exception the callee was in is abandoned with it.
    for (const auto& a : m.active) m.nvic.deactivate(a.number);
    m.active.clear();
    uc_context_restore(m.uc, m.saved);
    m.last_pc = kNoAddress;
    m.pending_fallthrough = kNoAddress;
  }
  return result;
}

}  // namespace sim
