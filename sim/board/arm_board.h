// The arm's board: the STM32F407 with what is wired to it. This is the one place that says
// which pin drives which servo and which bus the Nunchuk is on, and that puts the LCD on the
// lines lcd_wiring.h names.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "../devices/hd44780.h"
#include "../devices/nunchuk.h"
#include "../devices/servo.h"
#include "board_settings.h"
#include "lcd_wiring.h"
#include "stm32f407.h"

namespace sim {

struct ServoWiring {
  const char* pin;    // "PA0"
  int port;           // 0 for GPIOA
  int line;           // pin number on the port
  const char* joint;  // short name in traces: "shoulder_h"
  const char* title;  // for people: "shoulder, horizontal"
};

// In the order the controller knows its joints; TIM5 CH1/CH2, TIM4 CH1/CH2, TIM8 CH1/CH2.
inline constexpr std::array<ServoWiring, 6> kServoWiring{{
    {"PA0", 0, 0, "shoulder_h", "shoulder, horizontal"},
    {"PA1", 0, 1, "shoulder_v", "shoulder, vertical"},
    {"PD12", 3, 12, "cubit", "elbow"},
    {"PD13", 3, 13, "wrist_v", "wrist, vertical"},
    {"PC6", 2, 6, "wrist_r", "wrist, rotation"},
    {"PC7", 2, 7, "claw", "claw"},
}};

class ArmBoard {
 public:
  static constexpr size_t kServos = kServoWiring.size();
  // The Nunchuk: 7-bit address 0x52 on I2C1 (PB6 SCL, PB7 SDA).
  static constexpr const char* kNunchukBus = "I2C1";
  static constexpr uint8_t kNunchukAddress = 0x52;

  explicit ArmBoard(const BoardSettings& settings = {});
  ArmBoard(const ArmBoard&) = delete;
  ArmBoard& operator=(const ArmBoard&) = delete;

  Stm32f407& chip() { return chip_; }
  Clock& clock() { return chip_.clock(); }
  Hd44780& lcd() { return *lcd_; }
  Nunchuk& nunchuk() { return *nunchuk_; }
  // Servo `i` in the order of kServoWiring.
  Servo& servo(size_t i) { return *servos_[i]; }
  I2c& nunchuk_bus() { return chip_.i2c(1); }

  // The corners this board is built at. Changing them is for time 0, before the firmware runs
  // (a crystal already started keeps the start-up it had).
  const BoardSettings& settings() const { return settings_; }
  void configure(const BoardSettings& settings);

  // NRST pulled low and released (the B2 button, or ST-LINK after a flash): the chip resets;
  // the LCD, the Nunchuk and the servos keep whatever state they are in, mid-byte included.
  void reset_mcu() { chip_.reset(); }

 private:
  Stm32f407 chip_;
  BoardSettings settings_;
  std::unique_ptr<Hd44780> lcd_;
  std::unique_ptr<Nunchuk> nunchuk_;
  std::array<std::unique_ptr<Servo>, kServos> servos_;
};

}  // namespace sim
