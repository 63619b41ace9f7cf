// Host build only: where register accesses and core-register operations of firmware code
// compiled for the host go. The board under test implements it and attaches itself for the
// duration of a test; this is the host build's one global.
#pragma once

#include <cstdint>

namespace platform {

class HostPort {
 public:
  virtual ~HostPort() = default;
  virtual uint32_t read(uint32_t address, unsigned size) = 0;
  virtual void write(uint32_t address, unsigned size, uint32_t value) = 0;
  // Core registers that firmware reads or changes with special instructions.
  virtual uint32_t ipsr() = 0;
  virtual uint32_t primask() = 0;
  virtual void set_primask(uint32_t value) = 0;
};

// The attached port; aborts with a message when firmware touches a register with none attached.
HostPort& host_port();
// Attaches `port` (or detaches with nullptr); returns the previous one.
HostPort* attach_host_port(HostPort* port);

}  // namespace platform
