#include "host_port.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {
HostPort* g_port = nullptr;
}

HostPort& host_port() {
  if (g_port == nullptr) {
    std::fprintf(stderr, "firmware touched a register with no board attached\n");
    std::abort();
  }
  return *g_port;
}

HostPort* attach_host_port(HostPort* port) {
  HostPort* previous = g_port;
  g_port = port;
  return previous;
}

}  // namespace platform
