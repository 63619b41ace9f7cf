// The register type of both builds. Target: a volatile word at its address. Host: a proxy of
// the same size that forwards every access, with the register's real address (its own address,
// since instance pointers hold the silicon addresses), to the board models.
#pragma once

#include <cstdint>

#if defined(QUILMOR_HOST)
#include "host_port.h"

namespace platform {

template <typename T>
class Reg {
 public:
  Reg() = delete;
  Reg(const Reg&) = delete;

  T read() const { return static_cast<T>(host_port().read(address(), sizeof(T))); }
  void write(T value) { host_port().write(address(), sizeof(T), value); }

  operator T() const { return read(); }
  Reg& operator=(T value) { write(value); return *this; }
  // A register-to-register assignment is a read of one and a write of the other.
  Reg& operator=(const Reg& other) { write(other.read()); return *this; }
  Reg& operator|=(T bits) { write(static_cast<T>(read() | bits)); return *this; }
  Reg& operator&=(T bits) { write(static_cast<T>(read() & bits)); return *this; }
  Reg& operator^=(T bits) { write(static_cast<T>(read() ^ bits)); return *this; }
  Reg& operator+=(T v) { write(static_cast<T>(read() + v)); return *this; }
  Reg& operator-=(T v) { write(static_cast<T>(read() - v)); return *this; }

 private:
  uint32_t address() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  }
  T storage_;  // never touched: gives the proxy the register's size and layout
};

}  // namespace platform

using reg32 = platform::Reg<uint32_t>;
using reg16 = platform::Reg<uint16_t>;
using reg8 = platform::Reg<uint8_t>;
static_assert(sizeof(reg32) == 4 && sizeof(reg16) == 2 && sizeof(reg8) == 1);
#else
using reg32 = volatile uint32_t;
using reg16 = volatile uint16_t;
using reg8 = volatile uint8_t;
#endif
