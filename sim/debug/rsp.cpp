#include "rsp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sim::debug {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string frame_packet(std::string_view payload) {
  std::string out = "$";
  uint8_t sum = 0;
  auto put = [&](char c) {
    out += c;
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  };
  for (const char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 15];
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

RspDecoder::Item RspDecoder::feed(char c) {
  switch (state_) {
    case State::kIdle:
      if (c == '$') {
        payload_.clear();
        sum_ = 0;
        state_ = State::kPayload;
      } else if (c == '\x03') {
        return {Kind::kInterrupt, {}};
      }
      return {};  // acknowledgements and noise between packets
    case State::kPayload:
      if (c == '#') {
        state_ = State::kCheck1;
        return {};
      }
      sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
      if (c == '}') state_ = State::kEscape;
      else payload_ += c;
      return {};
    case State::kEscape:
      sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
      payload_ += static_cast<char>(c ^ 0x20);
      state_ = State::kPayload;
      return {};
    case State::kCheck1:
      check_ = hex_value(c);
      state_ = State::kCheck2;
      return {};
    case State::kCheck2: {
      state_ = State::kIdle;
      const int lo = hex_value(c);
      if (check_ < 0 || lo < 0 || check_ * 16 + lo != sum_) return {Kind::kBadPacket, {}};
      return {Kind::kPacket, std::move(payload_)};
    }
  }
  return {};
}

RspConnection::~RspConnection() { close(); }

void RspConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RspConnection::send(std::string_view payload) {
  if (fd_ < 0) return;
  last_sent_ = frame_packet(payload);
  size_t done = 0;
  while (done < last_sent_.size()) {
    const ssize_t n = ::send(fd_, last_sent_.data() + done, last_sent_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return close();
    done += static_cast<size_t>(n);
  }
}

bool RspConnection::pump(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    close();
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (decoder_.idle() && buf[i] == '-' && !no_ack_) {  // the client asks for the last packet again
      const std::string again = last_sent_;
      ::send(fd_, again.data(), again.size(), MSG_NOSIGNAL);
      continue;
    }
    RspDecoder::Item item = decoder_.feed(buf[i]);
    if (item.kind == RspDecoder::Kind::kInterrupt) interrupt_ = true;
    if (item.kind == RspDecoder::Kind::kBadPacket && !no_ack_) ::send(fd_, "-", 1, MSG_NOSIGNAL);
    if (item.kind == RspDecoder::Kind::kPacket) {
      if (!no_ack_) ::send(fd_, "+", 1, MSG_NOSIGNAL);
      // One read may bring several packets (a monitor command's output and its OK): all kept.
      ready_.push_back(std::move(item.payload));
    }
  }
  return true;
}

std::optional<std::string> RspConnection::receive() {
  while (ready_.empty()) {
    if (!pump(-1)) return std::nullopt;
  }
  std::string out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

bool RspConnection::interrupted() {
  pump(0);
  const bool was = interrupt_;
  interrupt_ = false;
  return was;
}

}  // namespace sim::debug
