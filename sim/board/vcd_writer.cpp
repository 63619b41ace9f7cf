#include "vcd_writer.h"

#include <cctype>
#include <cstdio>

#include "arm_board.h"

namespace sim {

namespace {

constexpr char kFirstPortLetter = 'A';

// VCD identifiers: printable ASCII from '!' to '~', as many characters as the count needs.
std::string identifier(size_t index) {
  constexpr size_t kFirst = '!', kSymbols = '~' - '!' + 1;
  std::string id;
  do {
    id += static_cast<char>(kFirst + index % kSymbols);
    index /= kSymbols;
  } while (index > 0);
  return id;
}

}  // namespace

std::optional<PinName> parse_pin(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'P') return std::nullopt;
  const int port = std::toupper(static_cast<unsigned char>(text[1])) - kFirstPortLetter;
  if (port < 0 || port >= Stm32f407::kGpioPorts) return std::nullopt;
  int line = 0;
  for (const char c : text.substr(2)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    line = line * 10 + (c - '0');
  }
  if (text.size() == 4 && text[2] == '0') return std::nullopt;  // "PB06" is no pin's name
  if (line >= Gpio::kPins) return std::nullopt;
  return PinName{port, line, std::string{'P', static_cast<char>(kFirstPortLetter + port)} + std::to_string(line)};
}

std::optional<std::vector<PinName>> parse_pin_list(std::string_view list, std::string& error) {
  std::vector<PinName> pins;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view word = list.substr(start, comma - start);
    const auto pin = parse_pin(word);
    if (!pin) {
      error = word.empty() ? std::string("an empty pin name in the list")
                           : "'" + std::string(word) + "' is not a pin (PA0 to PK15)";
      return std::nullopt;
    }
    bool seen = false;
    for (const auto& p : pins) seen = seen || p == *pin;
    if (!seen) pins.push_back(*pin);
    start = comma + 1;
  }
  return pins;
}

std::vector<PinName> default_vcd_pins() {
  std::vector<PinName> pins;
  std::string error;
  for (const char* name : {"PB6", "PB7"}) pins.push_back(*parse_pin(name));
  for (const auto& servo : kServoWiring) pins.push_back(*parse_pin(servo.pin));
  for (const int line : {kLcdPins.rs, kLcdPins.rw, kLcdPins.e, kLcdPins.data[0], kLcdPins.data[1],
                         kLcdPins.data[2], kLcdPins.data[3]})
    pins.push_back(PinName{kLcdPort, line, std::string{'P', static_cast<char>(kFirstPortLetter + kLcdPort)} +
                                               std::to_string(line)});
  return pins;
}

VcdWriter::VcdWriter(std::ostream& out, ArmBoard& board, std::vector<PinName> pins, std::function<void()> lost)
    : out_(out), board_(board), pins_(std::move(pins)), lost_(std::move(lost)) {
  buffer_.reserve(kBufferBytes + 256);
  buffer_ +=
      "$version quilmor-sim, the virtual arm board $end\n"
      "$timescale 1 ns $end\n"
      "$scope module board $end\n";
  for (size_t i = 0; i < pins_.size(); ++i) {
    ids_.push_back(identifier(i));
    buffer_ += "$var wire 1 " + ids_[i] + " " + pins_[i].name + " $end\n";
  }
  buffer_ += "$upscope $end\n$enddefinitions $end\n";
  written_ns_ = board_.clock().now() / ns(1);
  buffer_ += "#" + std::to_string(written_ns_) + "\n$dumpvars\n";
  for (size_t i = 0; i < pins_.size(); ++i) {
    Signal& pin = board_.chip().gpio(pins_[i].port).pin(pins_[i].line);
    levels_.push_back(pin.level());
    buffer_ += (pin.level() ? '1' : '0') + ids_[i] + "\n";
    pin.subscribe([this, alive = alive_, i](bool level) {
      if (*alive) change(i, level);
    });
  }
  buffer_ += "$end\n";
}

VcdWriter::~VcdWriter() { *alive_ = false; }

void VcdWriter::change(size_t index, bool level) {
  if (detached_ || levels_[index] == level) return;
  levels_[index] = level;
  ++edges_;
  time_mark(board_.clock().now());
  buffer_ += level ? '1' : '0';
  buffer_ += ids_[index];
  buffer_ += '\n';
  if (buffer_.size() >= kBufferBytes) drain();
}

void VcdWriter::time_mark(Picos now) {
  // Time never runs back; an edge in the same nanosecond as the one before shares its mark.
  const uint64_t t = now / ns(1);
  if (t <= written_ns_) return;
  written_ns_ = t;
  char mark[32];
  const int n = std::snprintf(mark, sizeof mark, "#%llu\n", static_cast<unsigned long long>(t));
  buffer_.append(mark, static_cast<size_t>(n));
}

void VcdWriter::drain() {
  if (ok_ && !buffer_.empty()) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (!out_) {
      ok_ = false;
      if (lost_) lost_();
    }
  }
  buffer_.clear();
}

bool VcdWriter::finish() {
  if (!detached_) {
    detached_ = true;
    time_mark(board_.clock().now());
    drain();
    if (ok_) {
      out_.flush();
      if (!out_) {
        ok_ = false;
        if (lost_) lost_();
      }
    }
  }
  return ok_;
}

}  // namespace sim
