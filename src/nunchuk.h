// Wii Nunchuk on an I2C bus: the unencrypted handshake, the request for the next report, and
// the 6-byte report decoded into joystick, buttons, accelerations and a pitch and roll.
#pragma once

#include <cstdint>

#include "stm32f4xx.h"
#include "vorn_stm32f4_i2c.h"

extern "C" {

// One report decoded: accelerations are 10-bit counts minus fixed offsets, the joystick the
// raw byte minus its offset, buttons 1 while held.
typedef struct {
  float AX, AY, AZ;
  int JX, JY;
  int BC, BZ;
} nunchuk_Reading_t;

// The getters' ranges: joystick -NUNCHUK_JOYSTICK_MAX..NUNCHUK_JOYSTICK_MAX, pitch and roll
// -NUNCHUK_ANGLE_MAX..NUNCHUK_ANGLE_MAX degrees.
constexpr int NUNCHUK_JOYSTICK_MAX = 123;
constexpr int NUNCHUK_ANGLE_MAX = 65;

// Sets up the bus and sends the handshake to `address` (the 7-bit address shifted left by one).
void nunchuk_Init(I2C_TypeDef* I2Cx, uint8_t address, VORN_I2C_PinsPack_t pinsPack, uint32_t speed);
// Asks the Nunchuk for its next report (writes 0x00).
void nunchuk_SendZero(void);
// Reads and decodes one report; 1 when it is valid, 0 when a byte read timed out or every
// byte read 0xFF (a Nunchuk plugged in again answers so until it has had its handshake).
// After a few reports in a row with no Nunchuk behind them (nothing acknowledged, or all
// lines high) it sends the handshake again, at most once a second: a Nunchuk plugged in late
// or plugged in again works without a reset.
int nunchuk_Update(void);

// `value` clamped to -max..max.
int normalize(int value, int max);

// The last report's values; no bus traffic.
int nunchuk_GetC(void);
int nunchuk_GetZ(void);
int nunchuk_GetJoystickX(void);  // -123..123
int nunchuk_GetJoystickY(void);  // -123..123
int nunchuk_GetPitch(void);      // degrees, -65..65
int nunchuk_GetRoll(void);       // degrees, -65..65

// The pure steps behind nunchuk_Update and the angle getters.
int nunchuk_IsValidReport(const uint8_t report[6]);
nunchuk_Reading_t nunchuk_Decode(const uint8_t report[6]);
int nunchuk_PitchOf(float ay);
int nunchuk_RollOf(float ax, float az);

}  // extern "C"
