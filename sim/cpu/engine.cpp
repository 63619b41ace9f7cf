#include "emulator_impl.h"

#include <cstdlib>
#include <stdexcept>

namespace sim {

// The engine: Unicorn opened as a Cortex-M4, the chip's memories mapped, the hooks attached,
// the core put in its reset state.

namespace {

uint8_t* alloc_pages(size_t size) {
  void* p = std::aligned_alloc(4096, size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Every other block start, out of the hook's line: the quick path keeps the address and size
// where the engine put them and goes here by a jump. A block other than the one that followed
// last time may still start quickly; else the rest of the block start.
[[gnu::noipa]] void hook_block_slow(void* user, uint64_t address, uint32_t size) {
  auto* impl = static_cast<Emulator::Impl*>(user);
  if (!impl->quick_block_looked_up(address, size)) impl->block_start(static_cast<uint32_t>(address), size);
}
void hook_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
  if (!static_cast<Emulator::Impl*>(user)->quick_block_start(address, size)) [[unlikely]]
    hook_block_slow(user, address, size);
}
// Every other call from the engine finds the running block's account written out first.
void hook_interrupt(uc_engine*, uint32_t intno, void* user) {
  auto* impl = static_cast<Emulator::Impl*>(user);
  impl->settle_quick();
  impl->on_interrupt(intno);
}
bool hook_invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  auto* impl = static_cast<Emulator::Impl*>(user);
  impl->settle_quick();
  return impl->on_invalid_memory(type, static_cast<uint32_t>(address), size, value);
}
bool hook_invalid_insn(uc_engine* uc, void* user) {
  auto* impl = static_cast<Emulator::Impl*>(user);
  impl->settle_quick();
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

// The engine's pages are 1 KB unless asked otherwise. It ends a translated block at a page's
// end and chains a block straight to the next only within one page: every other step goes
// through its block lookup, which costs about as much as a short block itself. The main loop's
// `Delayms` wait straddles a 1 KB boundary, so each of its passes took two lookups. With 4 KB
// pages (every region of the memory map is aligned to them) such steps are four times rarer.
// Unicorn 2.0.1 sets pages of twice the size asked for; a throwaway engine shows which request
// gives 4 KB, once per process.
constexpr uint32_t kEnginePage = 4096;
static_assert(kMap.flash.base % kEnginePage == 0 && kMap.flash.size % kEnginePage == 0 &&
              kMap.sram.base % kEnginePage == 0 && kMap.sram.size % kEnginePage == 0 &&
              kMap.ccm.base % kEnginePage == 0 && kMap.ccm.size % kEnginePage == 0 &&
              kMap.system_memory.base % kEnginePage == 0 && kMap.system_memory.size % kEnginePage == 0,
              "every memory is mapped in whole engine pages");
static_assert([] {
  for (const MemoryRegion& r : kMap.peripherals)
    if (r.base % kEnginePage != 0 || r.size % kEnginePage != 0) return false;
  return true;
}(), "every peripheral range is mapped in whole engine pages");

uint32_t engine_page_request() {
  static const uint32_t request = [] {
    uc_engine* probe = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &probe), "open");
    uint32_t got = 0;
    const bool doubled = uc_ctl_set_page_size(probe, kEnginePage / 2) == UC_ERR_OK &&
                         uc_ctl_get_page_size(probe, &got) == UC_ERR_OK && got == kEnginePage;
    uc_close(probe);
    return doubled ? kEnginePage / 2 : kEnginePage;
  }();
  return request;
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
  attach(uc);
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
  check(uc_ctl_set_page_size(uc, engine_page_request()), "page size");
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
  abandon_exceptions();
  owed = 0;
  cancel_block();
  pending_fallthrough = kNoAddress;
  last_pc = kNoAddress;
  loop.reset();
  fp_granted = chip.scb().fpu_enabled();
}

uint32_t Emulator::reg(int unicorn_reg_id) { return impl_->reg(unicorn_reg_id); }
uint32_t Emulator::pc() { return impl_->reg(UC_ARM_REG_PC); }

}  // namespace sim
