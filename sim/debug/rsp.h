// The GDB remote serial protocol's framing: `$payload#checksum`, acknowledgements, the
// interrupt byte, over a connected TCP socket.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace sim::debug {

// A packet's frame: `$`, the payload with `#`, `$`, `}` and `*` escaped, `#`, two hex digits of
// the modulo-256 sum of the escaped payload.
std::string frame_packet(std::string_view payload);
// Hex of bytes, two lowercase digits each, and back (nullopt for an odd length or a non-digit).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

// What arrives from the client, byte by byte: packets (checksums checked, escapes undone),
// acknowledgements and the interrupt byte.
class RspDecoder {
 public:
  enum class Kind { kNothing, kPacket, kBadPacket, kInterrupt };
  struct Item {
    Kind kind = Kind::kNothing;
    std::string payload;
  };
  // Feeds one byte; returns what it completes.
  Item feed(char c);
  // Between packets (a `-` here asks for the last packet again).
  bool idle() const { return state_ == State::kIdle; }

 private:
  enum class State { kIdle, kPayload, kEscape, kCheck1, kCheck2 } state_ = State::kIdle;
  std::string payload_;
  uint8_t sum_ = 0;
  int check_ = 0;
};

// A client's connection. Closing (or a read that fails) ends it.
class RspConnection {
 public:
  explicit RspConnection(int fd) : fd_(fd) {}
  ~RspConnection();
  RspConnection(const RspConnection&) = delete;
  RspConnection& operator=(const RspConnection&) = delete;

  bool open() const { return fd_ >= 0; }
  // Sends a packet (not waiting for its acknowledgement, which the next reads skip).
  void send(std::string_view payload);
  // The next packet, waiting for it; nullopt when the client has gone. An interrupt byte that
  // arrives meanwhile is remembered for interrupted().
  std::optional<std::string> receive();
  // Without waiting: has the client sent the interrupt byte (Ctrl-C) since the last call?
  bool interrupted();
  void set_no_ack(bool on) { no_ack_ = on; }
  void close();

 private:
  bool pump(int timeout_ms);  // reads what is there; false when the client has gone
  int fd_;
  bool no_ack_ = false;
  bool interrupt_ = false;
  RspDecoder decoder_;
  std::string last_sent_;
  std::deque<std::string> ready_;  // packets read and not yet received, in order
};

}  // namespace sim::debug
