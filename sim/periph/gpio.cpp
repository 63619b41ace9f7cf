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
  update(n);
}

void Gpio::set_idle_level(int n, bool level) {
  idle_[n] = level;
  update(n);
}

unsigned Gpio::active_pull(int n) const {
  // Analog mode disconnects the pull resistors (RM0090 8.3.12).
  return mode(n) == kAnalog ? 0u : pull(n);
}

void Gpio::connect_alternate(int n, unsigned af, Signal& source) {
  alternates_[n][af] = &source;
  auto changed = [this, n, af] {
    if (mode(n) == kModeAlternate && alternate(n) == af) update(n);
  };
  source.subscribe([changed](bool) { changed(); });
  source.on_floating_change([changed](bool) { changed(); });
  update(n);
}

void Gpio::update(int n) {
  const std::optional<bool> chip = chip_output(n);
  const unsigned pull = active_pull(n);
  bool level;
  bool floating = false;
  if (chip) {
    level = *chip;
  } else if (external_[n]) {
    level = *external_[n];
  } else if (pull == kPullUp) {
    level = true;
  } else if (pull == kPullDown) {
    level = false;
  } else {
    floating = true;
    level = idle_[n].value_or(((levels_ >> n) & 1u) != 0);
  }
  levels_ = (levels_ & ~(1u << n)) | (static_cast<uint32_t>(level) << n);
  pins_[n].set(level, floating);
  const int8_t heard = chip ? static_cast<int8_t>(*chip) : int8_t{-1};
  if (heard != heard_output_[n] || pull != heard_pull_[n]) {
    // Noted before the listeners run, so that one that drives the pin in answer is not told again.
    heard_output_[n] = heard;
    heard_pull_[n] = static_cast<uint8_t>(pull);
    for (auto& listener : output_listeners_) listener(n);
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
  if (!clock_enabled_()) {
    diagnostics_.report(clock_.now(), name(), "write while the port's clock is off (ignored)");
    return;
  }
  // Only pins whose configuration or output bit changed can change level; the others keep
  // theirs (every other input of a pin updates it as it changes), so they are left alone.
  uint32_t pins = 0;
  auto merge = [&](uint32_t& reg, unsigned bits, int first_pin = 0) {
    const uint32_t before = reg;
    reg = (reg & ~mask) | (value & mask);
    if (bits != 0) pins = pins_changed(before, reg, bits, first_pin);
  };
  const uint32_t odr_before = odr_;
  switch (offset) {
    case MODER: merge(moder_, 2); break;
    case OTYPER: merge(otyper_, 1); otyper_ &= 0xFFFFu; break;
    case OSPEEDR: merge(ospeedr_, 0); break;  // the slew rate does not change a level
    case PUPDR: merge(pupdr_, 2); break;
    case IDR: break;  // read-only
    case ODR: merge(odr_, 0); odr_ &= 0xFFFFu; break;
    case BSRR:
      // Reset bits in the upper half, set bits in the lower; set wins when both name a pin.
      odr_ &= ~(value >> 16);
      odr_ |= value & 0xFFFFu;
      break;
    case LCKR: merge(lckr_, 0); break;  // the lock sequence itself is not modelled
    case AFRL: merge(afr_[0], 4); break;
    case AFRH: merge(afr_[1], 4, 8); break;
    default:
      diagnostics_.report(clock_.now(), name(), "write to reserved offset " + std::to_string(offset));
      return;
  }
  pins |= (odr_before ^ odr_) & 0xFFFFu;
  update_pins(pins);
}

}  // namespace sim
