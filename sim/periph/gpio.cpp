#include "gpio.h"

#include <bit>

namespace sim {
namespace {
constexpr uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14,
                   BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24;
constexpr unsigned kAnalog = 3;
constexpr unsigned kPullUp = 1, kPullDown = 2;

// The pins whose field differs between two values of a register that holds one field of
// `bits` bits per pin, the first for pin `first_pin` (AFRH starts at pin 8). Only the fields
// that differ are visited: most writes (GPIO_Init's read-modify-writes) change few or none.
uint32_t pins_changed(uint32_t before, uint32_t after, unsigned bits, int first_pin = 0) {
  const uint32_t field = (1u << bits) - 1u;
  uint32_t pins = 0;
  for (uint32_t diff = before ^ after; diff != 0;) {
    const unsigned i = static_cast<unsigned>(std::countr_zero(diff)) / bits;
    pins |= 1u << (first_pin + static_cast<int>(i));
    diff &= ~(field << (i * bits));
  }
  return pins;
}

// Reset values (RM0090 8.4): the debug port's pins on A and B come up in AF mode.
uint32_t moder_reset(int port) { return port == 0 ? 0xA8000000u : port == 1 ? 0x00000280u : 0u; }
uint32_t ospeedr_reset(int port) { return port == 0 ? 0x0C000000u : port == 1 ? 0x000000C0u : 0u; }
uint32_t pupdr_reset(int port) { return port == 0 ? 0x64000000u : port == 1 ? 0x00000100u : 0u; }
}  // namespace

Gpio::Gpio(int port, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled)
    : WordPeripheral(std::string("GPIO") + static_cast<char>('A' + port)),
      port_(port),
      clock_(clock),
      diagnostics_(diagnostics),
      clock_enabled_(std::move(clock_enabled)),
      moder_(moder_reset(port)),
      ospeedr_(ospeedr_reset(port)),
      pupdr_(pupdr_reset(port)) {
  heard_output_.fill(-1);
  update_all();
}

void Gpio::reset() {
  moder_ = moder_reset(port_);
  otyper_ = 0;
  ospeedr_ = ospeedr_reset(port_);
  pupdr_ = pupdr_reset(port_);
  odr_ = 0;
  lckr_ = 0;
  afr_ = {};
  update_all();
}

void Gpio::drive(int n, std::optional<bool> level) {
  // The pin is worked out afresh whenever any of its inputs changes, so the same drive again
  // changes nothing (the HD44780 drives its four data lines at once, most of them unchanged).
  // Nor does any drive while the chip drives the pin: the device's level shows only once the chip
  // lets go, and that change works the pin out afresh (the I2C pins hear every edge of the line
  // they drive themselves).
  if (level == external_[n]) return;
  external_[n] = level;
  if (heard_output_[n] >= 0) return;
  // Released by the chip, the pin shows what the device drives, else what its pull leaves
  // there, else it floats at its last level: what update() would find, since its chip output
  // and pull, which the listeners hear of, are as update() last found them (a drive changes
  // neither). The I2C lines drive their pins back at every edge; the HD44780 drives and
  // releases its four data lines at every nibble read.
  const uint32_t bit = 1u << n;
  if (level) {
    levels_ = (levels_ & ~bit) | (static_cast<uint32_t>(*level) << n);
    pins_[n].set(*level, false);
    return;
  }
  const unsigned pull = heard_pull_[n];
  const bool floating = pull != kPullUp && pull != kPullDown;
  const bool high = floating ? idle_[n].value_or((levels_ & bit) != 0) : pull == kPullUp;
  levels_ = (levels_ & ~bit) | (static_cast<uint32_t>(high) << n);
  pins_[n].set(high, floating);
}

void Gpio::set_idle_level(int n, bool level) {
  idle_[n] = level;
  update(n);
}

unsigned Gpio::active_pull(int n) const {
  // Analog mode disconnects the pull resistors (RM0090 8.3.12).
  return mode(n) == kAnalog ? 0u : pull(n);
}

void Gpio::on_output_change(OutputCall call) {
  if (output_call_.changed == nullptr && output_listeners_.empty()) {
    output_call_ = call;
    return;
  }
  // What update() noted is what chip_output() and active_pull() give, also after a listener
  // before had the pin worked out afresh (that update noted its findings first).
  on_output_change([this, call](int pin) { call.changed(call.self, *this, pin, heard_output_[pin], heard_pull_[pin]); });
}

void Gpio::route_alternate(int n, unsigned af, Signal& source) {
  alternates_[n][af] = &source;
  update(n);
}

void Gpio::connect_alternate(int n, unsigned af, Signal& source) {
  source.subscribe([this, n, af](bool) { alternate_changed(n, af); });
  source.on_floating_change([this, n, af](bool) { alternate_changed(n, af); });
  route_alternate(n, af, source);
}

void Gpio::update(int n) {
  // chip_output() and active_pull() worked out here at once, from the same fields.
  const uint32_t bit = 1u << n;
  const unsigned mode = this->mode(n);
  int8_t chip = -1;  // released
  if (mode == kModeOutput) {
    chip = static_cast<int8_t>((odr_ >> n) & 1u);
  } else if (mode == kModeAlternate) {
    // A peripheral output that is not enabled (or not modelled) leaves the pin alone.
    const Signal* source = alternates_[n][alternate(n)];
    if (source != nullptr && !source->floating()) chip = static_cast<int8_t>(source->level());
  }
  if (chip == 1 && (otyper_ & bit) != 0) chip = -1;  // an open-drain output at 1
  // Analog mode disconnects the pull resistors (RM0090 8.3.12).
  const unsigned pull = mode == kAnalog ? 0u : this->pull(n);
  bool level;
  bool floating = false;
  if (chip >= 0) {
    level = chip != 0;
  } else if (external_[n]) {
    level = *external_[n];
  } else if (pull == kPullUp) {
    level = true;
  } else if (pull == kPullDown) {
    level = false;
  } else {
    floating = true;
    level = idle_[n].value_or((levels_ & bit) != 0);
  }
  levels_ = (levels_ & ~bit) | (static_cast<uint32_t>(level) << n);
  pins_[n].set(level, floating);
  if (chip != heard_output_[n] || pull != heard_pull_[n]) {
    heard_output_[n] = chip;
    heard_pull_[n] = static_cast<uint8_t>(pull);
    tell_output_listeners(n);
  }
}

void Gpio::tell_output_listeners(int n) {
  // Called once heard_output_/heard_pull_ hold the new findings, so that a listener that drives
  // the pin in answer is not told again. The plain call first (no listener ran before it).
  if (output_call_.changed != nullptr) output_call_.changed(output_call_.self, *this, n, heard_output_[n], heard_pull_[n]);
  for (auto& listener : output_listeners_) listener(n);
}

void Gpio::output_bit_changed(int n) {
  const uint32_t bit = 1u << n;
  if (mode(n) != kModeOutput || (otyper_ & bit) != 0) return update(n);
  // A push-pull output: the chip drives the pin at its new ODR bit, the pull unchanged (what
  // update() finds, without its other cases).
  const bool high = (odr_ & bit) != 0;
  levels_ = (levels_ & ~bit) | (static_cast<uint32_t>(high) << n);
  pins_[n].set(high, false);
  const auto chip = static_cast<int8_t>(high);
  if (chip != heard_output_[n]) {
    heard_output_[n] = chip;
    tell_output_listeners(n);
  }
}

void Gpio::update_all() { update_pins(0xFFFFu); }

void Gpio::update_pins(uint32_t pins) {
  // Lowest pin first, as the listeners of several pins expect.
  for (pins &= 0xFFFFu; pins != 0; pins &= pins - 1) update(std::countr_zero(pins));
}

uint32_t Gpio::read_word(uint32_t offset) {
  if (!clock_enabled_()) return 0;
  switch (offset) {
    case MODER: return moder_;
    case OTYPER: return otyper_;
    case OSPEEDR: return ospeedr_;
    case PUPDR: return pupdr_;
    case IDR: return levels_;
    case ODR: return odr_;
    case BSRR: return 0;  // write-only
    case LCKR: return lckr_;
    case AFRL: return afr_[0];
    case AFRH: return afr_[1];
    default:
      diagnostics_.report(clock_.now(), name(), "read of reserved offset " + std::to_string(offset));
      return 0;
  }
}

void Gpio::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
  // Only pins whose configuration or output bit changed can change level; the others keep
  // theirs (every other input of a pin updates it as it changes), so they are left alone.
  // The output writes first, on a path of their own: the display's driver makes most of them.
  if ((offset == BSRR || offset == ODR) && clock_enabled_()) [[likely]] {
    const uint32_t odr_before = odr_;
    if (offset == BSRR) {
      // Reset bits in the upper half, set bits in the lower; set wins when both name a pin.
      odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFu);
    } else {
      odr_ = ((odr_ & ~mask) | (value & mask)) & 0xFFFFu;
    }
    // Most change one pin, a push-pull output the chip drives at once.
    for (uint32_t pins = odr_before ^ odr_; pins != 0; pins &= pins - 1) output_bit_changed(std::countr_zero(pins));
    return;
  }
  write_setup(offset, value, mask);
}

void Gpio::write_setup(uint32_t offset, uint32_t value, uint32_t mask) {
  if (!clock_enabled_()) {
    diagnostics_.report(clock_.now(), name(), "write while the port's clock is off (ignored)");
    return;
  }
  uint32_t pins = 0;
  auto merge = [&](uint32_t& reg, unsigned bits, int first_pin = 0) {
    const uint32_t before = reg;
    reg = (reg & ~mask) | (value & mask);
    if (bits != 0) pins = pins_changed(before, reg, bits, first_pin);
  };
  switch (offset) {
    case MODER: merge(moder_, 2); break;
    case OTYPER: merge(otyper_, 1); otyper_ &= 0xFFFFu; break;
    case OSPEEDR: merge(ospeedr_, 0); break;  // the slew rate does not change a level
    case PUPDR: merge(pupdr_, 2); break;
    case IDR: break;  // read-only
    case LCKR: merge(lckr_, 0); break;  // the lock sequence itself is not modelled
    case AFRL: merge(afr_[0], 4); break;
    case AFRH: merge(afr_[1], 4, 8); break;
    default:
      diagnostics_.report(clock_.now(), name(), "write to reserved offset " + std::to_string(offset));
      return;
  }
  update_pins(pins);
}

}  // namespace sim
