/*
 * Fills the host buffers behind flash, SRAM and CCM from the image's segments, then gives callers
 * symbol look-up and access to emulated memory by address. The typed reads and write_u32 go
 * through read_bytes and write_bytes, which throw when the engine refuses the access.
 */
#include "emulator_impl.h"

#include <stdexcept>

namespace sim {

// The image in the chip's memories, and those memories as tests see them.

void Emulator::Impl::load_memory() {
  std::memset(flash, 0xFF, kFlashSize);  // erased flash
  std::memset(sram, 0, kSramSize);
  std::memset(ccm, 0, kCcmSize);
  uint32_t ccm_used = kCcmBase;
  for (const auto& seg : self.image_.segments()) {
    const uint32_t n = static_cast<uint32_t>(seg.bytes.size());
    auto place = [&](uint32_t base, uint32_t size, uint8_t* mem) {
      // Compared by subtraction so that address plus length cannot wrap: at offset 0xFFF0 of a
      // 0x10000-byte memory, n may be at most 0x10.
      if (seg.address < base || seg.address - base > size || n > size - (seg.address - base)) return false;
      std::memcpy(mem + (seg.address - base), seg.bytes.data(), n);
      return true;
    };
    if (place(kCcmBase, kCcmSize, ccm)) {
      // The highest end so far, since segments may come in any order.
      ccm_used = std::max(ccm_used, seg.address + n);
      continue;
    }
    if (!place(kFlashBase, kFlashSize, flash) && !place(kSramBase, kSramSize, sram))
      throw ImageError(self.image_.path() + ": a segment at " + hex(seg.address) + " lies outside the STM32F407's memory");
  }
  // Rounded up to 8 bytes, past everything the image put in CCM: an end at 0x10000015 gives
  // 0x10000018.
  scratch_next = (ccm_used + 7u) & ~7u;
}

std::optional<uint32_t> Emulator::find_symbol(std::string_view name) const {
  if (auto s = image_.find(name)) return s->value;
  return std::nullopt;
}

// Unlike find_symbol, a missing name throws here.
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
    // The engine keeps translated code; unless it is dropped, the old instructions could still run
    // after the patch.
    uc_ctl_remove_cache(impl_->uc, address, address + n);
    // Takes an offset into flash, not an address.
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

// The bytes are copied as they lie, so the value has the host's byte order.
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

}  // namespace sim
