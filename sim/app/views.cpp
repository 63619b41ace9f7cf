#include "views.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace sim::app {
namespace {

std::string fmt(const char* format, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

std::string seconds(Picos t) { return fmt("%9.3f s", static_cast<double>(t) / static_cast<double>(kPicosPerSecond)); }

// A measured 499.9 us is 0 degrees to a person, not -0.0.
double shown(double value) { return std::fabs(value) < 0.05 ? 0.0 : value; }

double degrees_of(double us) { return us > 0 ? shown((us - Servo::kZeroDegreeUs) / Servo::kUsPerDegree) : 0.0; }

// A servo line without pulses, as a person reads it: nothing drives it, or it is held.
std::string no_pulse(const std::string& state) {
  if (state == "floating") return "floating";
  if (state == "low" || state == "high") return "no pulse (held " + state + ")";
  return "no pulse";
}

const ServoWiring* wiring_of(const std::string& pin) {
  for (const auto& w : kServoWiring)
    if (pin == w.pin) return &w;
  return nullptr;
}

// Free text cut to the screen's width, so that no line wraps and the redraw stays in place.
// Widths count characters, not the bytes of their UTF-8 encoding.
std::string fit(const std::string& text, size_t width) {
  auto is_start = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  size_t chars = 0;
  for (const char c : text) chars += is_start(c);
  if (chars <= width) return text;
  size_t keep = 0, seen = 0;
  while (keep < text.size() && !(is_start(text[keep]) && seen++ == width - 3)) ++keep;
  return text.substr(0, keep) + "...";
}

}  // namespace

void SettledLcd::change(Picos t, const scenario::LcdRows& rows) {
  if (t >= changed_ + kSettle) settled_ = current_;
  changed_ = t;
  current_ = rows;
}

void LoopRate::sample(Picos now, uint64_t reads) {
  samples_.emplace_back(now, reads);
  while (samples_.size() > 2 && samples_.front().first + kWindow < now) samples_.pop_front();
}

double LoopRate::hz() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, r0] = samples_.front();
  const auto& [t1, r1] = samples_.back();
  if (t1 <= t0) return 0;
  return static_cast<double>(r1 - r0) * static_cast<double>(kPicosPerSecond) / static_cast<double>(t1 - t0);
}

std::string LiveView::render(const BoardState& state, const std::string& title, const std::string& help) {
  constexpr size_t kWidth = 79;  // an 80-column terminal
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\x1b[K\n"; };
  line(" \x1b[1m" + fit(title, kWidth - 1) + "\x1b[0m");
  line(fmt(" t =%s   loop %5.1f Hz   %6.1fx real time", seconds(state.t).c_str(), state.loop_hz, state.speed));
  line("");
  line("   LCD 16x2");
  line("   \u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510");
  for (const auto& row : state.lcd) {
    std::string shown;
    for (const char c : row) shown += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) ? c : '?';
    line("   \u2502\x1b[7m" + shown + "\x1b[0m\u2502");
  }
  line("   \u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518");
  line("");
  line("   joint                  pin     angle      pulse");
  for (const auto& p : state.pulses) {
    const ServoWiring* w = wiring_of(p.pin);
    if (p.us <= 0) {
      line(fmt("   %-22s %-5s       --    %s", w ? w->title : "", p.pin.c_str(), no_pulse(p.state).c_str()));
      continue;
    }
    // A bar over 0..180 degrees.
    const double deg = degrees_of(p.us);
    const int filled = static_cast<int>(std::clamp(deg, 0.0, 180.0) / 180.0 * 20.0 + 0.5);
    line(fmt("   %-22s %-5s %6.1f\u00b0  %7.1f us  [%s%s]", w ? w->title : "", p.pin.c_str(), deg, p.us,
             std::string(static_cast<size_t>(filled), '#').c_str(), std::string(static_cast<size_t>(20 - filled), '.').c_str()));
  }
  line("");
  line(" " + fit(state.status, kWidth - 1));
  line("");
  for (size_t start = 0; start < help.size();) {
    const size_t end = std::min(help.find('\n', start), help.size());
    line(" \x1b[2m" + fit(help.substr(start, end - start), kWidth - 1) + "\x1b[0m");
    start = end + 1;
  }
  return out + "\x1b[J";
}

void LiveView::draw(const BoardState& state) {
  const std::string text = "\x1b[H" + render(state, title_, help_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PlainLog::line(Picos t, const std::string& what, const std::string& text) {
  std::fprintf(out_, "%s  %-8s %s\n", seconds(t).c_str(), what.c_str(), text.c_str());
  std::fflush(out_);
}

void PlainLog::flush_lcd() {
  if (!pending_lcd_) return;
  if (pending_lcd_->rows != shown_lcd_) {
    shown_lcd_ = pending_lcd_->rows;
    line(pending_lcd_->t, "lcd", "|" + shown_lcd_[0] + "|" + shown_lcd_[1] + "|");
  }
  pending_lcd_.reset();
}

void PlainLog::step(Picos t, const std::string& source, const scenario::Step& step) {
  flush_lcd();
  if (std::holds_alternative<scenario::Snapshot>(step.action)) return;  // its event says it all
  std::string text = describe(step.action);
  text.resize(std::max<size_t>(text.size(), 24), ' ');
  text += fmt("(%s:%d)", source.c_str(), step.line);
  if (!step.note.empty()) text += "  " + step.note;
  line(t, "step", text);
}

void PlainLog::event(const scenario::Event& event) {
  using namespace scenario;
  if (const auto* e = std::get_if<LcdEvent>(&event)) {
    if (pending_lcd_ && e->t >= pending_lcd_->t + kLcdSettle) flush_lcd();
    pending_lcd_ = *e;
    return;
  }
  flush_lcd();
  if (const auto* p = std::get_if<PulseEvent>(&event)) {
    const ServoWiring* w = wiring_of(p->pin);
    if (p->us > 0)
      line(p->t, "servo", fmt("%-22s %-5s %6.1f deg  %7.1f us", w ? w->title : "", p->pin.c_str(), shown(p->deg), p->us));
    else
      line(p->t, "servo", fmt("%-22s %-5s %s", w ? w->title : "", p->pin.c_str(), no_pulse(p->state).c_str()));
  } else if (const auto* s = std::get_if<SnapshotEvent>(&event)) {
    std::string text = s->label + "  |" + s->lcd[0] + "|" + s->lcd[1] + "|";
    for (const auto& pulse : s->pulses_us) {
      if (pulse.us <= 0 && pulse.state == "floating")
        text += fmt("  %s floating", pulse.pin.c_str());
      else
        text += fmt("  %s %.1f", pulse.pin.c_str(), pulse.us);
    }
    line(s->t, "snapshot", text);
  } else if (const auto* i = std::get_if<scenario::I2cEvent>(&event)) {
    std::string text = i->kind;
    if (i->address) text += fmt(" 0x%02X %s", *i->address, i->read.value_or(false) ? "read" : "write");
    if (i->byte) text += fmt(" 0x%02X%s", *i->byte, i->read.value_or(false) ? " from the device" : "");
    if (i->ack) text += *i->ack ? " ACK" : " NACK";
    line(i->t, "i2c", text);
  } else if (const auto* f = std::get_if<FaultEvent>(&event)) {
    line(f->t, "fault", fmt("%s at PC 0x%08X, LR 0x%08X", f->exception.c_str(), f->pc, f->lr) +
                            (f->address ? fmt(", address 0x%08X", *f->address) : "") +
                            (f->detail.empty() ? "" : ": " + f->detail));
  } else if (std::get_if<ResetEvent>(&event)) {
    line(event_time(event), "board", "reset: the chip restarts, the devices keep their state");
  } else if (const auto* b = std::get_if<BoardEvent>(&event)) {
    std::string text;
    for (const auto& setting : b->settings) text += (text.empty() ? "" : "  ") + setting;
    line(b->t, "board", text);
  } else if (const auto* d = std::get_if<DiagnosticEvent>(&event)) {
    line(d->t, "model", d->source + ": " + d->message);
  } else if (const auto* r = std::get_if<ErrorEvent>(&event)) {
    line(r->t, "error", r->message);
  } else if (const auto* end = std::get_if<EndEvent>(&event)) {
    const double virtual_s = static_cast<double>(end->t) / static_cast<double>(kPicosPerSecond);
    line(end->t, "end", fmt("%llu cycles, %.2f s of wall time (%.1fx real time)",
                            static_cast<unsigned long long>(end->cycles), end->wall_s,
                            end->wall_s > 0 ? virtual_s / end->wall_s : 0.0));
  }
}

void Pacer::wait_for(Picos virtual_now) {
  const auto ahead = std::chrono::nanoseconds(static_cast<int64_t>((virtual_now - start_) / ns(1)));
  std::this_thread::sleep_until(wall_start_ + ahead);
}

double Pacer::speed(Picos virtual_now) const {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  return wall > 0 ? static_cast<double>(virtual_now - start_) / static_cast<double>(kPicosPerSecond) / wall : 0;
}

std::string describe(const scenario::Action& action) {
  using namespace scenario;
  struct Describer {
    std::string operator()(const Report& a) const {
      return fmt("report %02X %02X %02X %02X %02X %02X", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], a.bytes[4], a.bytes[5]);
    }
    std::string operator()(const Stick& a) const { return fmt("stick %u %u", a.x, a.y); }
    std::string operator()(const Accel& a) const { return fmt("accel %u %u %u", a.x, a.y, a.z); }
    std::string operator()(const Buttons& a) const {
      return a.c && a.z ? "buttons c z" : a.c ? "buttons c" : a.z ? "buttons z" : "buttons none";
    }
    std::string operator()(const Unplug&) const { return "unplug"; }
    std::string operator()(const Plug&) const { return "plug"; }
    std::string operator()(const Snapshot& a) const { return "snapshot " + a.label; }
    std::string operator()(const End&) const { return "end"; }
    std::string operator()(const BoardSetting& a) const { return "board " + a.key_value; }
    std::string operator()(const Reset&) const { return "reset"; }
  };
  return std::visit(Describer{}, action);
}

std::string describe(const scenario::NunchukPad& pad) {
  const auto stick = pad.stick();
  return fmt("Nunchuk: stick %3u %3u  tilt fwd %+3d\u00b0 right %+3d\u00b0  C %s  Z %s  %s", stick.x, stick.y,
             pad.pitch_deg(), pad.roll_deg(), pad.buttons().c ? "HELD" : "-   ", pad.buttons().z ? "HELD" : "-   ",
             pad.plugged() ? "plugged in" : "UNPLUGGED");
}

}  // namespace sim::app
