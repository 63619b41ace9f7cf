#include "arm_board.h"

namespace sim {

ArmBoard::ArmBoard(const BoardSettings& settings) {
  lcd_ = std::make_unique<Hd44780>(chip_.gpio(kLcdPort), kLcdPins, chip_.clock(), chip_.diagnostics());
  nunchuk_ = std::make_unique<Nunchuk>(chip_.clock(), chip_.diagnostics());
  // I2C1 on PB6 (SCL) and PB7 (SDA); the Nunchuk's cable has no pull-ups of its own, so only
  // the pins' pull-ups lift the lines unless the board's settings fit resistors.
  chip_.i2c(1).wire(chip_.gpio(1), 6, chip_.gpio(1), 7);
  chip_.i2c(1).attach(kNunchukAddress, *nunchuk_);
  for (size_t i = 0; i < kServos; ++i) {
    const auto& w = kServoWiring[i];
    servos_[i] = std::make_unique<Servo>(chip_.clock(), chip_.gpio(w.port).pin(w.line));
  }
  configure(settings);
}

void ArmBoard::configure(const BoardSettings& settings) {
  settings_ = settings;
  Rcc& rcc = chip_.rcc();
  rcc.set_hse_present(settings.hse_present);
  rcc.set_hse_startup(settings.hse_startup);
  rcc.set_pll_lock(settings.pll_lock);
  lcd_->set_oscillator_hz(settings.lcd_osc_hz);
  nunchuk_->set_strict_timing(settings.nunchuk_strict_timing);
  chip_.i2c(1).set_line_electrics(settings.i2c_pullup_ohms, settings.i2c_capacitance_pf);
}

}  // namespace sim
