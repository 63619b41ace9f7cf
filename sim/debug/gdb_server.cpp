#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "../cpu/debug_hooks.h"
#include "../scenario/emulator_executor.h"
#include "fault_report.h"
#include "target_description.h"

namespace sim::debug {

namespace {

// How often a running target looks for the client's Ctrl-C, in virtual time.
constexpr Picos kPollPeriod = ms(10);
// GDB's signal numbers in stop replies.
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;
constexpr size_t kPacketSize = 0x4000;

constexpr int kCoreIds[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
                              UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                              UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC, UC_ARM_REG_XPSR};
constexpr int kSystemIds[7] = {UC_ARM_REG_FPSCR,   UC_ARM_REG_MSP,       UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK,
                               UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr size_t kFirstD = 17, kFpscr = 33;

std::string hex_byte(int v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
  return buf;
}

std::optional<uint64_t> parse_hex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "ADDR,LEN" (and what follows a ':' in `rest`).
bool parse_range(std::string_view s, uint32_t* address, uint32_t* length, std::string_view* rest = nullptr) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view len = s.substr(comma + 1);
  if (rest != nullptr) {
    const size_t colon = len.find(':');
    if (colon == std::string_view::npos) return false;
    *rest = len.substr(colon + 1);
    len = len.substr(0, colon);
  }
  const auto a = parse_hex(s.substr(0, comma)), n = parse_hex(len);
  if (!a || !n || *a > 0xFFFFFFFFu || *n > 0xFFFFFFFFu) return false;
  *address = static_cast<uint32_t>(*a);
  *length = static_cast<uint32_t>(*n);
  return true;
}

// A value as the target stores it: little-endian bytes in hex.
std::string le_hex(uint64_t v, unsigned bytes) {
  std::string out;
  for (unsigned i = 0; i < bytes; ++i) out += hex_byte(static_cast<int>(v >> (8 * i)));
  return out;
}

std::optional<uint64_t> from_le_hex(std::string_view s) {
  auto bytes = from_hex(s);
  if (!bytes || bytes->size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes->size(); ++i) v |= uint64_t{static_cast<uint8_t>((*bytes)[i])} << (8 * i);
  return v;
}

}  // namespace

GdbServer::GdbServer(Emulator& emulator, uint16_t port) : emulator_(emulator) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("GDB server: socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only: the board is nobody else's
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
    const std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("GDB server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

GdbServer::~GdbServer() {
  client_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void GdbServer::accept_client() {
  int fd = -1;
  do {
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::runtime_error(std::string("GDB server: accept: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_ = std::make_unique<RspConnection>(fd);
  state_ = State::kHalted;
  stop_reply_ = "S05";
}

std::optional<scenario::FaultEvent> GdbServer::fault() const {
  if (!emulator_.fault()) return std::nullopt;
  return scenario::fault_event(*emulator_.fault());
}

StopReason GdbServer::run_until(Picos t) {
  Clock& clock = emulator_.chip().clock();
  while (true) {
    if (state_ == State::kHalted) serve();
    if (state_ == State::kKilled || state_ == State::kExited) return StopReason::kExited;
    if (state_ == State::kDetached) return emulator_.run_until(t).reason;
    const Picos now = clock.now();
    if (now >= t) return StopReason::kTimeReached;
    const RunResult r = emulator_.run_until(std::min(t, now + kPollPeriod));
    if (r.reason == StopReason::kFault) {
      faulted_ = true;
      client_->send("O" + to_hex(fault_report(emulator_)));
      stop_reply_ = "T" + hex_byte(kSigSegv) + "thread:01;";
      client_->send(stop_reply_);
      state_ = State::kHalted;
      serve();
      return StopReason::kFault;
    }
    const DebugStop& stop = emulator_.debug().last_stop();
    if (r.reason == StopReason::kBreakpoint && stop.kind != DebugStop::Kind::kNone) {
      stop_reply_ = "T" + hex_byte(kSigTrap);
      if (stop.kind == DebugStop::Kind::kWatchpoint) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "watch:%x;", stop.data_address);
        stop_reply_ += buf;
      }
      stop_reply_ += "thread:01;";
      client_->send(stop_reply_);
      state_ = State::kHalted;
      continue;
    }
    if (r.reason == StopReason::kStopRequested || r.reason == StopReason::kExited) return r.reason;
    if (!client_->open()) {  // the client went away: the board runs on by itself
      emulator_.debug().clear();
      state_ = State::kDetached;
    } else if (client_->interrupted()) {
      stop_reply_ = "T" + hex_byte(kSigInt) + "thread:01;";
      client_->send(stop_reply_);
      state_ = State::kHalted;
    }
  }
}

void GdbServer::serve() {
  while (state_ == State::kHalted || state_ == State::kExited) {
    auto packet = client_ ? client_->receive() : std::nullopt;
    if (!packet) {
      emulator_.debug().clear();
      state_ = state_ == State::kExited ? State::kKilled : State::kDetached;
      return;
    }
    const State before = state_;
    if (handle(*packet) || state_ != before) return;
  }
}

void GdbServer::finish(int exit_code) {
  exit_code_ = exit_code;
  if (!client_ || !client_->open()) return;
  if (state_ == State::kRunning) {
    client_->send("W" + hex_byte(exit_code));
    state_ = State::kExited;
  }
  if (state_ == State::kExited) serve();
}

bool GdbServer::handle(const std::string& packet) {
  if (packet.empty()) return false;
  const char kind = packet[0];
  const std::string_view args = std::string_view(packet).substr(1);
  DebugPort& port = emulator_.debug();
  auto reply = [&](const std::string& s) { client_->send(s); };
  switch (kind) {
    case '?':
      reply(state_ == State::kExited ? "W" + hex_byte(exit_code_) : stop_reply_);
      return false;
    case 'c':
    case 'C':
    case 's':
    case 'S': {
      if (state_ == State::kExited) {
        reply("W" + hex_byte(exit_code_));
        return false;
      }
      if (faulted_) {  // the core cannot go on from a fault: the program ends with its signal
        reply("X" + hex_byte(kSigSegv));
        state_ = State::kExited;
        return false;
      }
      // An address to resume at: `c ADDR`, `C SIG;ADDR`.
      std::string_view at = args;
      if (kind == 'C' || kind == 'S') at = at.find(';') == std::string_view::npos ? "" : at.substr(at.find(';') + 1);
      if (auto a = parse_hex(at)) port.set_reg(UC_ARM_REG_PC, static_cast<uint32_t>(*a));
      stepping_ = kind == 's' || kind == 'S';
      port.resume(stepping_);
      state_ = State::kRunning;
      return true;
    }
    case 'D':
      reply("OK");
      port.clear();
      port.resume(false);
      state_ = state_ == State::kExited ? State::kKilled : State::kDetached;
      client_->close();
      return false;
    case 'k':
      state_ = State::kKilled;
      client_->close();
      return false;
    case 'g':
      reply(read_registers());
      return false;
    case 'G': {
      size_t at = 0;
      for (size_t n = 0; n < kTargetRegisters.size(); ++n) {
        const size_t digits = kTargetRegisters[n].bits / 4;
        if (at + digits > args.size()) break;
        if (auto v = from_le_hex(args.substr(at, digits))) write_register(n, *v);
        at += digits;
      }
      reply("OK");
      return false;
    }
    case 'p': {
      const auto n = parse_hex(args);
      const auto v = n ? read_register(static_cast<size_t>(*n)) : std::nullopt;
      reply(v ? le_hex(*v, kTargetRegisters[*n].bits / 8) : "E01");
      return false;
    }
    case 'P': {
      const size_t eq = args.find('=');
      const auto n = eq == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, eq));
      const auto v = n ? from_le_hex(args.substr(eq + 1)) : std::nullopt;
      if (!n || !v || *n >= kTargetRegisters.size()) {
        reply("E01");
      } else {
        write_register(static_cast<size_t>(*n), *v);
        reply("OK");
      }
      return false;
    }
    case 'm': {
      uint32_t address = 0, length = 0;
      if (!parse_range(args, &address, &length)) return reply("E01"), false;
      reply(read_memory(address, std::min<uint32_t>(length, kPacketSize / 2 - 16)));
      return false;
    }
    case 'M': {
      uint32_t address = 0, length = 0;
      std::string_view data;
      auto bytes = parse_range(args, &address, &length, &data) ? from_hex(data) : std::nullopt;
      if (!bytes || bytes->size() != length || !readable(address, length)) return reply("E01"), false;
      try {
        emulator_.write_bytes(address, bytes->data(), bytes->size());
        reply("OK");
      } catch (const std::exception&) {
        reply("E01");
      }
      return false;
    }
    case 'Z':
    case 'z': {
      const size_t comma = args.find(',');
      uint32_t address = 0, length = 0;
      if (args.empty() || comma != 1 || !parse_range(args.substr(2), &address, &length)) return reply("E01"), false;
      const char type = args[0];
      if (type > '2') return reply(""), false;  // read and access watchpoints: not offered
      breakpoint(type, kind == 'Z', address, length);
      reply("OK");
      return false;
    }
    case 'H':
    case 'T':
      reply("OK");
      return false;
    case 'Q':
      if (packet == "QStartNoAckMode") {
        reply("OK");
        client_->set_no_ack(true);
      } else {
        reply("");
      }
      return false;
    case 'q': {
      if (packet.rfind("qSupported", 0) == 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+", kPacketSize);
        reply(buf);
      } else if (packet.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        uint32_t offset = 0, length = 0;
        if (!parse_range(std::string_view(packet).substr(31), &offset, &length)) return reply("E01"), false;
        const std::string xml = target_description_xml();
        if (offset >= xml.size()) return reply("l"), false;
        const std::string part = xml.substr(offset, std::min<size_t>(length, kPacketSize - 16));
        reply((offset + part.size() >= xml.size() ? "l" : "m") + part);
      } else if (packet.rfind("qRcmd,", 0) == 0) {
        const auto command = from_hex(std::string_view(packet).substr(6));
        if (!command) return reply("E01"), false;
        const std::string text = monitor(*command);
        if (!text.empty()) reply("O" + to_hex(text));
        reply("OK");
      } else if (packet == "qC") {
        reply("QC01");
      } else if (packet == "qfThreadInfo") {
        reply("m01");
      } else if (packet == "qsThreadInfo") {
        reply("l");
      } else if (packet == "qAttached") {
        reply("1");
      } else if (packet.rfind("qSymbol", 0) == 0) {
        reply("OK");
      } else {
        reply("");
      }
      return false;
    }
    case 'v':
      if (packet == "vKill;1" || packet.rfind("vKill", 0) == 0) {
        reply("OK");
        state_ = State::kKilled;
        client_->close();
      } else {
        reply("");  // vCont and the rest: GDB falls back to c and s
      }
      return false;
    default:
      reply("");
      return false;
  }
}

std::optional<uint64_t> GdbServer::read_register(size_t n) {
  DebugPort& port = emulator_.debug();
  if (n < kFirstD) return port.reg(kCoreIds[n]);
  if (n < kFpscr) {
    const size_t d = n - kFirstD;
    return uint64_t{port.reg(UC_ARM_REG_S0 + static_cast<int>(2 * d))} |
           (uint64_t{port.reg(UC_ARM_REG_S0 + static_cast<int>(2 * d + 1))} << 32);
  }
  if (n < kTargetRegisters.size()) return port.reg(kSystemIds[n - kFpscr]);
  return std::nullopt;
}

void GdbServer::write_register(size_t n, uint64_t v) {
  DebugPort& port = emulator_.debug();
  const auto lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
  if (n < 16) {
    port.set_reg(kCoreIds[n], lo);
  } else if (n >= kFirstD && n < kFpscr) {
    const int s = UC_ARM_REG_S0 + static_cast<int>(2 * (n - kFirstD));
    port.set_reg(s, lo);
    port.set_reg(s + 1, hi);
  } else if (n == kFpscr) {
    port.set_reg(UC_ARM_REG_FPSCR, lo);
  }
  // xPSR and the system registers are left as the core has them: the exception state they
  // hold is the emulator's own bookkeeping too.
}

std::string GdbServer::read_registers() {
  std::string out;
  for (size_t n = 0; n < kTargetRegisters.size(); ++n) out += le_hex(*read_register(n), kTargetRegisters[n].bits / 8);
  return out;
}

// Memories only: a peripheral register read acts on its model (a status read clears flags), so
// a debugger's look would change the run. `monitor` shows the board's state instead.
bool GdbServer::readable(uint32_t address, uint32_t length) const {
  const MemoryMap& map = Stm32f407::memory_map();
  for (const MemoryRegion& r : {map.flash, map.flash_alias, map.sram, map.ccm, map.system_memory})
    if (address >= r.base && address - r.base < r.size && length <= r.size - (address - r.base)) return true;
  return false;
}

std::string GdbServer::read_memory(uint32_t address, uint32_t length) {
  // What lies inside one memory, from `address` on; an error if nothing does.
  const MemoryMap& map = Stm32f407::memory_map();
  for (const MemoryRegion& r : {map.flash, map.flash_alias, map.sram, map.ccm, map.system_memory}) {
    if (address < r.base || address - r.base >= r.size) continue;
    const uint32_t n = std::min(length, r.size - (address - r.base));
    const std::vector<uint8_t> bytes = emulator_.read_bytes(address, n);
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return "E01";
}

bool GdbServer::breakpoint(char type, bool insert, uint32_t address, uint32_t length) {
  DebugPort& port = emulator_.debug();
  if (type == '0' || type == '1') return insert ? port.add_breakpoint(address) : port.remove_breakpoint(address);
  return insert ? port.add_watchpoint(address, length) : port.remove_watchpoint(address, length);
}

std::string GdbServer::monitor(const std::string& command) {
  if (!monitor_) return "this board has no monitor commands\n";
  std::string text = monitor_(command);
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace sim::debug
