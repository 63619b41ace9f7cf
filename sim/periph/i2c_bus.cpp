/*
 * Joins the chip's pins and the attached devices over two open-drain lines, SCL and SDA. Output
 * changes enter through chip_pin_changed, or through drive_direct while no pins are wired, and
 * become a pull to low plus pull resistors on a line. The lines call back: a level change runs
 * line_changed, which passes it to the pin, the targets and the listener in that order, and a rise
 * runs check_rise. listening_ holds plain pointers to the targets that targets_ owns, so it is
 * rebuilt whenever that map changes.
 */
#include "i2c_bus.h"

#include <cmath>
#include <cstdio>

namespace sim {
namespace {
constexpr unsigned kModeAnalog = 3, kPullUp = 1, kPullDown = 2;

// Three significant digits: 4700 gives "4.7 kOhm".
std::string kilohms(double ohms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g kOhm", ohms / 1000.0);
  return buf;
}
}  // namespace

// rfind with position 0 can match only at the start, so both tests are prefix tests. They rely on
// check_rise beginning its message with kWiringPrefix and on a bus name that begins with "I2C".
bool is_wiring_finding(const Finding& finding) {
  return finding.source.rfind("I2C", 0) == 0 && finding.message.rfind(I2cBus::kWiringPrefix, 0) == 0;
}

I2cBus::I2cBus(std::string name, Clock& clock, Diagnostics& diagnostics)
    : name_(std::move(name)),
      clock_(clock),
      diagnostics_(diagnostics),
      scl_(name_ + " SCL", clock),
      sda_(name_ + " SDA", clock),
      scl_chip_(scl_.add_driver()),
      sda_chip_(sda_.add_driver()) {
  scl_.set_capacitance_pf(capacitance_pf_);
  sda_.set_capacitance_pf(capacitance_pf_);
  // The lines are handed this pointer, so the bus must stay at its address while they can call
  // back.
  scl_.set_owner({this, &I2cBus::line_changed_call<true>, &I2cBus::rising_call<true>});
  sda_.set_owner({this, &I2cBus::line_changed_call<false>, &I2cBus::rising_call<false>});
}

template <bool kScl>
void I2cBus::line_changed_call(void* self, bool) {
  static_cast<I2cBus*>(self)->line_changed(kScl);
}

template <bool kScl>
void I2cBus::rising_call(void* self, Picos rise) {
  I2cBus& bus = *static_cast<I2cBus*>(self);
  bus.check_rise(kScl ? bus.scl_ : bus.sda_, rise);
}

void I2cBus::wire(Gpio& scl_port, int scl_pin, Gpio& sda_port, int sda_pin) {
  scl_port_ = &scl_port;
  sda_port_ = &sda_port;
  scl_pin_ = scl_pin;
  sda_pin_ = sda_pin;
  scl_port.on_output_change(Gpio::OutputCall{&I2cBus::chip_pin_changed, this});
  // With both pins on one port a single registration is enough, as chip_pin_changed tests for both
  // lines; a second would handle every change twice.
  if (&sda_port != &scl_port) sda_port.on_output_change(Gpio::OutputCall{&I2cBus::chip_pin_changed, this});
  // -1 matches no real combination of pulls, so the updates below are sure to set the resistors.
  scl_pulls_ = sda_pulls_ = -1;
  update_chip(scl_, scl_chip_, scl_port, scl_pin, scl_pulls_);
  update_chip(sda_, sda_chip_, sda_port, sda_pin, sda_pulls_);
  // The pins' inputs take the present levels here, since line_changed only passes on later
  // changes.
  scl_port.drive(scl_pin, scl_.level());
  sda_port.drive(sda_pin, sda_.level());
}

void I2cBus::set_electrics(std::optional<double> pullup_ohms, double capacitance_pf) {
  external_ohms_ = pullup_ohms;
  capacitance_pf_ = capacitance_pf;
  scl_.set_capacitance_pf(capacitance_pf);
  sda_.set_capacitance_pf(capacitance_pf);
  if (wired()) {
    // The external resistor is not part of the remembered pulls, so they are forgotten to make the
    // new value take effect.
    scl_pulls_ = sda_pulls_ = -1;
    update_chip(scl_, scl_chip_, *scl_port_, scl_pin_, scl_pulls_);
    update_chip(sda_, sda_chip_, *sda_port_, sda_pin_, sda_pulls_);
  } else {
    scl_.set_pullup(pullup_ohms.value_or(0.0));
    sda_.set_pullup(pullup_ohms.value_or(0.0));
  }
}

// Once wired, the pins alone decide what the chip does to the lines, and this call has no effect.
void I2cBus::drive_direct(bool scl_released, bool sda_released) {
  if (wired()) return;
  scl_.pull_low(scl_chip_, !scl_released);
  sda_.pull_low(sda_chip_, !sda_released);
}

void I2cBus::update_chip(OpenDrainLine& line, int driver, const Gpio& port, int pin, int8_t& pulls_heard) {
  // An empty result becomes -1, which neither pulls the line low nor drives it high.
  const std::optional<bool> out = port.chip_output(pin);
  update_chip(line, driver, static_cast<int8_t>(out ? *out : -1), port.active_pull(pin), pulls_heard);
}

void I2cBus::update_chip(OpenDrainLine& line, int driver, int8_t chip, unsigned pull, int8_t& pulls_heard) {
  // The pull selection with bit 2 added for an output driving high: a pull-up alone is 1, with a
  // high output 5.
  const int8_t pulls = static_cast<int8_t>(pull | (chip == 1 ? 4u : 0u));
  // Only the bus sets its wired lines' pulls, so the same inputs again would change nothing:
  // the pins change at every edge, their pulls with a set-up only.
  if (pulls != pulls_heard) [[unlikely]] set_pulls(line, chip == 1, pull, pulls, pulls_heard);
  line.pull_low(driver, chip == 0);
}

void I2cBus::set_pulls(OpenDrainLine& line, bool driven_high, unsigned pull, int8_t pulls, int8_t& pulls_heard) {
  pulls_heard = pulls;
  std::optional<double> ohms = external_ohms_;
  // Both pull-ups act in parallel, so two equal resistors would count as half of either; with no
  // external one the pin's own stands alone.
  if (pull == kPullUp) ohms = ohms ? (*ohms * kInternalPullupOhms) / (*ohms + kInternalPullupOhms) : kInternalPullupOhms;
  // A push-pull output driving high lifts the line at once.
  if (driven_high) ohms = 0.0;
  line.set_pullup(ohms);
  line.set_pulldown(pull == kPullDown);
}

void I2cBus::chip_pin_changed(void* self, Gpio& port, int pin, int8_t chip, unsigned pull) {
  I2cBus& bus = *static_cast<I2cBus*>(self);
  // Other pins of the same port also arrive here and are ignored.
  if (&port == bus.scl_port_ && pin == bus.scl_pin_) bus.update_chip(bus.scl_, bus.scl_chip_, chip, pull, bus.scl_pulls_);
  if (&port == bus.sda_port_ && pin == bus.sda_pin_) bus.update_chip(bus.sda_, bus.sda_chip_, chip, pull, bus.sda_pulls_);
}

void I2cBus::line_changed(bool scl) {
  OpenDrainLine& line = scl ? scl_ : sda_;
  const bool level = line.level();
  if (wired()) {
    if (scl) {
      scl_port_->drive(scl_pin_, level);
    } else {
      sda_port_->drive(sda_pin_, level);
    }
  }
  // A target must not attach or detach devices from these calls, because that rebuilds the list
  // being walked.
  for (I2cTarget* target : listening_) {
    if (scl) {
      target->scl_changed(level);
    } else {
      target->sda_changed(level);
    }
  }
  if (change_listener_.changed) change_listener_.changed(change_listener_.self);
}

void I2cBus::check_rise(const OpenDrainLine& line, Picos rise) {
  // At most one report per bus, whichever line is slow first; a rise exactly at the limit passes.
  if (wiring_reported_ || rise <= rise_limit_) return;
  wiring_reported_ = true;
  const double ohms = line.pullup_ohms().value_or(0.0);
  const bool internal_only = !external_ohms_;
  const bool fast = rise_limit_ < kStandardRiseLimit;
  char text[256];
  std::snprintf(text, sizeof text, "%s %s rises in %.0f ns through %s%s and %.0f pF, over the %.0f ns %s mode allows",
                kWiringPrefix, scl_.name() == line.name() ? "SCL" : "SDA", to_us(rise) * 1000.0, kilohms(ohms).c_str(),
                internal_only ? " (the pins' own pull-ups)" : "", line.capacitance_pf(), to_us(rise_limit_) * 1000.0,
                fast ? "fast" : "standard");
  std::string message = text;
  if (internal_only) message += "; fit external pull-ups (a few kOhm to 3.3 V) on SCL and SDA";
  diagnostics_.report(clock_.now(), name_, message);
}

void I2cBus::attach(uint8_t address7, I2cDevice& device) {
  // Replacing a target directly in the map would destroy the old one while listening_ still
  // pointed to it. Only the low seven bits of the address count, so 0xD2 means 0x52.
  detach(address7);
  targets_[address7 & 0x7F] = std::make_unique<I2cTarget>(clock_, scl_, sda_, address7 & 0x7F, device);
  list_targets();
}

void I2cBus::list_targets() {
  listening_.clear();
  for (auto& [address, target] : targets_) listening_.push_back(target.get());
}

void I2cBus::detach(uint8_t address7) {
  auto it = targets_.find(address7 & 0x7F);
  if (it == targets_.end()) return;
  // Out of the list first: letting go of the lines tells the targets still on it.
  std::unique_ptr<I2cTarget> gone = std::move(it->second);
  // The move left an empty pointer in this entry, which list_targets would otherwise put in the
  // list. The target itself is destroyed on return.
  targets_.erase(it);
  list_targets();
}

I2cTarget* I2cBus::target(uint8_t address7) {
  auto it = targets_.find(address7 & 0x7F);
  return it == targets_.end() ? nullptr : it->second.get();
}

}  // namespace sim
