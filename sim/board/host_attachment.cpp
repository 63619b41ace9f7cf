#include "host_attachment.h"

namespace sim {

HostAttachment::HostAttachment(Stm32f407& board, uint64_t access_cycles)
    : board_(board), previous_(platform::attach_host_port(this)) {
  board_.bus().set_access_cycles(access_cycles);
}

HostAttachment::~HostAttachment() {
  board_.bus().set_access_cycles(0);
  platform::attach_host_port(previous_);
}

}  // namespace sim
