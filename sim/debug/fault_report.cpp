#include "fault_report.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <cstdio>

namespace sim::debug {

namespace {

constexpr uint32_t kExcReturnMagic = 0xFF000000u;  // LR in a handler: EXC_RETURN, not an address

bool in_code(const Emulator& emulator, uint32_t address) {
  const MemoryRegion flash = Stm32f407::memory_map().flash;
  return address - flash.base < flash.size && emulator.image().name_at(address & ~1u).has_value();
}

std::optional<uint16_t> halfword(Emulator& emulator, uint32_t address) {
  try {
    const auto b = emulator.read_bytes(address, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A return address: the instruction before it is a BL (32-bit) or a BLX register (16-bit).
bool follows_call(Emulator& emulator, uint32_t return_address) {
  const uint32_t at = return_address & ~1u;
  const auto blx = halfword(emulator, at - 2);
  if (blx && (*blx & 0xFF87u) == 0x4780u) return true;
  const auto hw1 = halfword(emulator, at - 4), hw2 = halfword(emulator, at - 2);
  return hw1 && hw2 && (*hw1 & 0xF800u) == 0xF000u && (*hw2 & 0xD000u) == 0xD000u;
}

}  // namespace

std::optional<std::string> disassemble(Emulator& emulator, uint32_t address) {
  address &= ~1u;
  std::vector<uint8_t> code;
  try {
    code = emulator.read_bytes(address, 4);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  csh handle = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK)
    return std::nullopt;
  cs_insn* insn = nullptr;
  std::optional<std::string> out;
  if (cs_disasm(handle, code.data(), code.size(), address, 1, &insn) == 1) {
    out = std::string(insn[0].mnemonic) + (insn[0].op_str[0] != '\0' ? " " : "") + insn[0].op_str;
    cs_free(insn, 1);
  }
  cs_close(&handle);
  return out;
}

std::string symbolize(const Emulator& emulator, uint32_t address) {
  address &= ~1u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", address);
  const auto name = emulator.image().name_at(address);
  if (!name) return buf;
  const auto symbol = emulator.image().find(*name);
  const uint32_t start = symbol ? symbol->value & ~1u : address;
  std::string out = *name;
  if (address != start) {
    std::snprintf(buf, sizeof buf, "+0x%x", address - start);
    out += buf;
  }
  return out;
}

std::vector<uint32_t> backtrace(Emulator& emulator, size_t max_frames) {
  std::vector<uint32_t> frames;
  const auto& fault = emulator.fault();
  const uint32_t pc = fault ? fault->pc : emulator.pc();
  frames.push_back(pc & ~1u);
  const uint32_t lr = emulator.reg(UC_ARM_REG_LR);
  uint32_t sp = emulator.reg(UC_ARM_REG_SP);
  if (lr >= kExcReturnMagic) {
    // In a handler: the interrupted code's PC and LR are in the basic frame on the stack.
    try {
      const uint32_t stacked_lr = emulator.read_u32(sp + 20), stacked_pc = emulator.read_u32(sp + 24);
      frames.push_back(stacked_pc & ~1u);
      if (in_code(emulator, stacked_lr)) frames.push_back(stacked_lr & ~1u);
      sp += 32;
    } catch (const std::exception&) {
    }
  } else if (in_code(emulator, lr) && follows_call(emulator, lr)) {
    frames.push_back(lr & ~1u);
  }
  // The stack up to its top (the initial SP in the vector table), for return addresses.
  uint32_t top = sp;
  try {
    top = emulator.read_u32(Stm32f407::memory_map().flash.base);
  } catch (const std::exception&) {
  }
  for (uint32_t at = sp; at + 4 <= top && at - sp < 4096 && frames.size() < max_frames; at += 4) {
    uint32_t word = 0;
    try {
      word = emulator.read_u32(at);
    } catch (const std::exception&) {
      break;
    }
    if ((word & 1u) == 0 || !in_code(emulator, word) || !follows_call(emulator, word)) continue;
    if ((word & ~1u) == frames.back()) continue;
    frames.push_back(word & ~1u);
  }
  return frames;
}

std::string fault_context(Emulator& emulator) {
  if (!emulator.fault()) return "";
  const uint32_t pc = emulator.fault()->pc & ~1u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", pc);
  std::string out = std::string("instruction ") + buf + " <" + symbolize(emulator, pc) +
                    ">: " + disassemble(emulator, pc).value_or("(not an instruction)") + "; backtrace ";
  const auto frames = backtrace(emulator);
  for (size_t i = 0; i < frames.size(); ++i) out += (i ? " <- " : "") + symbolize(emulator, frames[i]);
  return out;
}

std::string fault_report(Emulator& emulator) {
  if (!emulator.fault()) return "";
  const Fault& fault = *emulator.fault();
  std::string out = "firmware fault: " + fault.describe();
  char buf[48];
  std::snprintf(buf, sizeof buf, "0x%08X", fault.pc & ~1u);
  const auto text = disassemble(emulator, fault.pc);
  out += "faulting instruction: " + std::string(buf) + " <" + symbolize(emulator, fault.pc) + ">: " +
         text.value_or("(not an instruction)") + "\n";
  out += "backtrace:\n";
  const auto frames = backtrace(emulator);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::snprintf(buf, sizeof buf, "  #%zu 0x%08X in ", i, frames[i]);
    out += buf + symbolize(emulator, frames[i]) + "\n";
  }
  return out;
}

}  // namespace sim::debug
