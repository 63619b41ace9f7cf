#include "trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace sim::scenario {
namespace {

// Appended in place: the display's rows go out with every lcd event, and its events are the
// trace's most frequent.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // The display's own characters above 0x7E (katakana, symbols) are not UTF-8.
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// A decimal with at most `decimals` places, trailing zeros dropped but one kept: 1400.0, 965.5.
std::string json_number(double value, int decimals) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text = buffer;
  if (text.find('.') == std::string::npos) return text + ".0";
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text += '0';
  if (text == "-0.0") text = "0.0";
  return text;
}

std::string hex(uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\"0x%0*X\"", digits, value);
  return buffer;
}

void append_rows_json(std::string& out, const LcdRows& rows) {
  out += '[';
  append_json_string(out, rows[0]);
  out += ',';
  append_json_string(out, rows[1]);
  out += ']';
}

std::string rows_json(const LcdRows& rows) {
  std::string out;
  append_rows_json(out, rows);
  return out;
}

std::string head(const char* kind, Picos t) {
  std::string out = "{\"event\":\"";
  out += kind;
  out += "\",\"t_ms\":";
  append_ms(out, t);
  return out;
}

struct JsonFormatter {
  bool with_wall;

  std::string operator()(const LcdEvent& e) const {
    std::string out;
    out.reserve(96);  // a line with two rows of 16 plain characters, as nearly all are
    out += "{\"event\":\"lcd\",\"t_ms\":";
    append_ms(out, e.t);
    out += ",\"rows\":";
    append_rows_json(out, e.rows);
    out += '}';
    return out;
  }
  std::string operator()(const PulseEvent& e) const {
    return head("pulse", e.t) + ",\"pin\":" + json_string(e.pin) + ",\"joint\":" + json_string(e.joint) +
           ",\"us\":" + json_number(e.us, 3) + ",\"deg\":" + json_number(e.deg, 3) +
           (e.state.empty() ? "" : ",\"state\":" + json_string(e.state)) + "}";
  }
  std::string operator()(const SnapshotEvent& e) const {
    std::string out = head("snapshot", e.t) + ",\"label\":" + json_string(e.label) + ",\"lcd\":" + rows_json(e.lcd) +
                      ",\"pulses_us\":{";
    for (size_t i = 0; i < e.pulses_us.size(); ++i) {
      if (i) out += ",";
      out += json_string(e.pulses_us[i].pin) + ":" + json_number(e.pulses_us[i].us, 3);
    }
    out += "}";
    const bool states = std::any_of(e.pulses_us.begin(), e.pulses_us.end(), [](const PinPulse& p) { return !p.state.empty(); });
    if (states) {
      out += ",\"pin_states\":{";
      for (size_t i = 0; i < e.pulses_us.size(); ++i) {
        if (i) out += ",";
        out += json_string(e.pulses_us[i].pin) + ":" + json_string(e.pulses_us[i].state);
      }
      out += "}";
    }
    return out + "}";
  }
  std::string operator()(const I2cEvent& e) const {
    std::string out = head("i2c", e.t) + ",\"bus\":" + json_string(e.bus) + ",\"kind\":" + json_string(e.kind);
    if (e.address) out += ",\"address\":" + hex(*e.address, 2);
    if (e.byte) out += ",\"byte\":" + hex(*e.byte, 2);
    if (e.read) out += std::string(",\"read\":") + (*e.read ? "true" : "false");
    if (e.ack) out += std::string(",\"ack\":") + (*e.ack ? "true" : "false");
    return out + "}";
  }
  std::string operator()(const FaultEvent& e) const {
    std::string out = head("fault", e.t) + ",\"exception\":" + json_string(e.exception) + ",\"pc\":" + hex(e.pc, 8) +
                      ",\"lr\":" + hex(e.lr, 8);
    if (e.address) out += ",\"address\":" + hex(*e.address, 8);
    if (!e.detail.empty()) out += ",\"detail\":" + json_string(e.detail);
    out += ",\"recent\":[";
    for (size_t i = 0; i < e.recent.size(); ++i) {
      const auto& a = e.recent[i];
      if (i) out += ",";
      out += "{\"t_ms\":" + format_ms(a.t) + ",\"op\":" + (a.write ? "\"write\"" : "\"read\"") +
             ",\"address\":" + hex(a.address, 8) + ",\"size\":" + std::to_string(a.size) +
             ",\"value\":" + hex(a.value, 2 * static_cast<int>(a.size ? a.size : 4)) + "}";
    }
    return out + "]}";
  }
  std::string operator()(const DiagnosticEvent& e) const {
    return head("diagnostic", e.t) + ",\"source\":" + json_string(e.source) + ",\"message\":" + json_string(e.message) +
           "}";
  }
  std::string operator()(const ErrorEvent& e) const {
    return head("error", e.t) + ",\"message\":" + json_string(e.message) + "}";
  }
  std::string operator()(const ResetEvent& e) const { return head("reset", e.t) + "}"; }
  std::string operator()(const BoardEvent& e) const {
    std::string out = head("board", e.t) + ",\"settings\":[";
    for (size_t i = 0; i < e.settings.size(); ++i) out += (i ? "," : "") + json_string(e.settings[i]);
    return out + "]}";
  }
  std::string operator()(const EndEvent& e) const {
    std::string out = head("end", e.t) + ",\"cycles\":" + std::to_string(e.cycles);
    if (with_wall) out += ",\"wall_s\":" + json_number(e.wall_s, 3);
    return out + "}";
  }
};

}  // namespace

void append_ms(std::string& out, Picos t) {
  const Picos per_ms = ms(1);
  char whole[24];
  out.append(whole, std::to_chars(whole, whole + sizeof whole, t / per_ms).ptr);
  out += '.';
  // The nanoseconds, six digits, trailing zeros dropped but one kept.
  uint64_t nanoseconds = (t % per_ms) / ns(1);
  char fraction[6];
  for (int i = 5; i >= 0; --i, nanoseconds /= 10) fraction[i] = static_cast<char>('0' + nanoseconds % 10);
  size_t digits = 6;
  while (digits > 1 && fraction[digits - 1] == '0') --digits;
  out.append(fraction, digits);
}

std::string format_ms(Picos t) {
  std::string out;
  append_ms(out, t);
  return out;
}

Picos event_time(const Event& event) {
  return std::visit([](const auto& e) { return e.t; }, event);
}

std::string to_json(const Event& event, bool with_wall_time) {
  return std::visit(JsonFormatter{with_wall_time}, event);
}

void TraceWriter::write(const Event& event) {
  out_ << to_json(event, with_wall_) << '\n';
  out_.flush();
}

std::string Trace::json_lines(bool with_wall_time) const {
  std::string out;
  for (const auto& event : events) out += to_json(event, with_wall_time) + "\n";
  return out;
}

const FaultEvent* Trace::fault() const {
  for (const auto& event : events)
    if (const auto* e = std::get_if<FaultEvent>(&event)) return e;
  return nullptr;
}

const EndEvent* Trace::end() const {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto* e = std::get_if<EndEvent>(&*it)) return e;
  return nullptr;
}

}  // namespace sim::scenario
