/*
 * Turns level changes on the port's pins into nibble transfers with the controller. The
 * constructor subscribes to the pins, and everything later runs from those callbacks or from one
 * clock event. A rising E with RW high starts a read, whose nibble becomes valid when the event
 * fires; a falling E ends that read or, with none running, latches a written nibble. The callbacks
 * share the times of the latest edges and changes, from which the timing checks measure; a
 * violation is reported and the transfer still goes ahead.
 */
#include "hd44780_bus.h"

#include <cstdio>

namespace sim {
namespace {
std::string nanoseconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ns", static_cast<double>(t) / 1e3);
  return buf;
}
}  // namespace

Hd44780Bus::Hd44780Bus(Gpio& port, Hd44780Pins pins, Clock& clock, Diagnostics& diagnostics,
                       Hd44780Controller& controller, Attachment attachment, Hd44780Timing timing)
    : port_(port),
      pins_(pins),
      clock_(clock),
      diagnostics_(diagnostics),
      controller_(controller),
      attachment_(attachment),
      timing_(timing) {
  switch (attachment_) {
    case Attachment::kMissing:
      // Returns without subscribing to any pin, so edges on E reach neither the timing checks nor
      // the controller.
      for (int pin : pins_.data) port_.set_idle_level(pin, true);
      return;
    case Attachment::kFloatingData:
      port_.pin(pins_.e).subscribe([this](bool high) {
        if (!high) return;
        for (int pin : pins_.data) {
          // A xorshift step for each pin: a nonzero state never becomes zero, so the sequence
          // cannot get stuck. The lowest bit becomes the pin's level.
          noise_ ^= noise_ << 13;
          noise_ ^= noise_ >> 17;
          noise_ ^= noise_ << 5;
          port_.set_idle_level(pin, noise_ & 1u);
        }
      });
      return;
    case Attachment::kConnected:
      break;
  }
  // Once disconnected, the listeners stay but nothing answers.
  port_.pin(pins_.e).subscribe([this](bool high) {
    if (connected()) high ? enable_rose() : enable_fell();
  });
  port_.pin(pins_.rs).subscribe([this](bool) { if (connected()) control_changed(); });
  port_.pin(pins_.rw).subscribe([this](bool) { if (connected()) control_changed(); });
  for (int pin : pins_.data) port_.pin(pin).subscribe([this](bool) { if (connected()) data_changed(); });
}

Hd44780Bus::~Hd44780Bus() {
  // The event holds a raw pointer to this object, so it must not outlive it.
  if (data_valid_event_) clock_.cancel(*data_valid_event_);
}

void Hd44780Bus::release() {
  if (data_valid_event_) clock_.cancel(*data_valid_event_);
  data_valid_event_.reset();
  // Passing no value lets go of the pins; it is done only during a read, the one time the display
  // drives them.
  if (reading_) drive_data(std::nullopt);
  reading_ = false;
}

void Hd44780Bus::disconnect() {
  if (!connected()) return;
  release();
  enable_ = false;
  attachment_ = Attachment::kMissing;
  for (int pin : pins_.data) port_.set_idle_level(pin, true);
}

void Hd44780Bus::report(const std::string& message) { diagnostics_.report(clock_.now(), "HD44780", message); }

uint8_t Hd44780Bus::data_levels() const {
  uint8_t nibble = 0;
  // data[0] gives bit 0: high levels on data[0] and data[2] alone make 0x5.
  for (int bit = 0; bit < 4; ++bit) nibble |= static_cast<uint8_t>(port_.level(pins_.data[bit]) << bit);
  return nibble;
}

void Hd44780Bus::control_changed() {
  const Picos now = clock_.now();
  if (enable_) {
    report("RS or RW changed while E is high");
    return;
  }
  control_changed_at_ = now;
  if (last_fall_ && now - *last_fall_ < timing_.address_hold_min) {
    report("RS/RW held " + nanoseconds(now - *last_fall_) + " after E fell, below tAH " +
           nanoseconds(timing_.address_hold_min));
  }
}

void Hd44780Bus::data_changed() {
  // Tested first, so that the display's own output counts neither as contention nor as the MCU
  // changing its data.
  if (driving_) return;
  const Picos now = clock_.now();
  if (reading_) {
    check_contention();
    return;
  }
  data_changed_at_ = now;
  // The hold time applies only to writes. With the default 10 ns, a change 6 ns after the fall is
  // reported.
  if (last_fall_ && last_fall_was_write_ && now - *last_fall_ < timing_.data_hold_min) {
    report("data held " + nanoseconds(now - *last_fall_) + " after E fell, below tH " +
           nanoseconds(timing_.data_hold_min));
  }
}

void Hd44780Bus::enable_rose() {
  const Picos now = clock_.now();
  if (last_rise_ && now - *last_rise_ < timing_.enable_cycle_min) {
    report("E cycle " + nanoseconds(now - *last_rise_) + ", below tcycE " + nanoseconds(timing_.enable_cycle_min));
  }
  if (now - control_changed_at_ < timing_.address_setup_min) {
    report("RS/RW set up " + nanoseconds(now - control_changed_at_) + " before E rose, below tAS " +
           nanoseconds(timing_.address_setup_min));
  }
  last_rise_ = now;
  enable_ = true;
  if (!port_.level(pins_.rw)) return;

  // A read: the display drives the data lines until E falls, with valid data only after tDDR.
  read_rs_ = port_.level(pins_.rs);
  // Fetched as E rises, so a status read shows the busy flag of this moment; the address counter
  // moves only at the fall, in read_nibble_done().
  const uint8_t nibble = controller_.read_nibble(read_rs_);
  reading_ = true;
  contention_reported_ = false;
  // Until tDDR has passed the outputs are not valid yet: model them as the wrong value.
  drive_data(static_cast<uint8_t>(~nibble & 0x0F));
  // The MCU may have been driving a line since before E rose, in which case no pin change would
  // trigger the check.
  check_contention();
  // The data lines' levels, on port D's pins only (the display reads nothing then).
  read_nibble_ = nibble;
  // If E falls before this fires, release() cancels it and the lines never carry the valid nibble:
  // for 0x3 the MCU would have seen only 0xC.
  data_valid_event_ = clock_.schedule_call_in(timing_.data_delay_max, &Hd44780Bus::data_valid, this,
                                              Clock::Narrow{port_.reach(), Clock::kNoLead, 0});
}

void Hd44780Bus::data_valid(void* self) {
  Hd44780Bus& bus = *static_cast<Hd44780Bus*>(self);
  // The event has fired, so its id is dropped and release() will not try to cancel it.
  bus.data_valid_event_.reset();
  bus.drive_data(bus.read_nibble_);
  bus.check_contention();
}

void Hd44780Bus::enable_fell() {
  const Picos now = clock_.now();
  enable_ = false;
  if (last_rise_ && now - *last_rise_ < timing_.enable_high_min) {
    report("E high " + nanoseconds(now - *last_rise_) + ", below PWEH " + nanoseconds(timing_.enable_high_min));
  }
  last_fall_ = now;
  if (reading_) {
    // Must come before release(), which clears reading_ and would make this check return at once.
    check_contention();
    release();
    last_fall_was_write_ = false;
    controller_.read_nibble_done(read_rs_);
    return;
  }
  if (now - data_changed_at_ < timing_.data_setup_min) {
    report("data set up " + nanoseconds(now - data_changed_at_) + " before E fell, below tDSW " +
           nanoseconds(timing_.data_setup_min));
  }
  last_fall_was_write_ = true;
  // A write takes RS and data as they stand at the fall, whereas a read keeps the RS from its
  // rise.
  controller_.write_nibble(port_.level(pins_.rs), data_levels());
}

void Hd44780Bus::drive_data(std::optional<uint8_t> nibble) {
  driving_ = true;
  for (int bit = 0; bit < 4; ++bit) {
    port_.drive(pins_.data[bit], nibble ? std::optional<bool>((*nibble >> bit) & 1u) : std::nullopt);
  }
  driving_ = false;
}

void Hd44780Bus::check_contention() {
  // One report per read: the flag is cleared when the next read starts, and only the lowest
  // conflicting line is named.
  if (!reading_ || contention_reported_) return;
  for (int bit = 0; bit < 4; ++bit) {
    if (port_.chip_drives(pins_.data[bit])) {
      contention_reported_ = true;
      report("DB" + std::to_string(4 + bit) + " (pin " + std::to_string(pins_.data[bit]) +
             ") driven by the MCU while the display drives it on a read");
      return;
    }
  }
}

}  // namespace sim
