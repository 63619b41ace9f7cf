// Wii Nunchuk driver. The bus transfer fills `data`; decoding is a pure function of those six
// bytes, and the getters only read what the last nunchuk_Update decoded.
#include "nunchuk.h"

#include <cmath>

#include "vorn_stm32f4_delay.h"

namespace {
// Fixed calibration: the counts of a Nunchuk at rest, stick centred, lying flat.
constexpr int kJoystickXCentre = 124;
constexpr int kJoystickYCentre = 132;
constexpr float kAccelXRest = 510.0f;
constexpr float kAccelYRest = 490.0f;
constexpr float kAccelZRest = 460.0f;
// An acceleration of this many counts is taken as 1 g along Y.
constexpr float kAccelOneG = 210.0f;

constexpr int kPitchOffset = 65;
constexpr double kPi = 3.141592653589793;

// The master returns this for a byte whose read timed out.
constexpr uint8_t kTimedOutByte = 1;
// What a Nunchuk that lost power and never had its handshake again answers: every line high.
// No working Nunchuk reports it (the stick never reaches 255 and the accelerometer never
// saturates on all three axes at once), and taking it as valid would drive the joints to
// their limits with nobody touching the controller.
constexpr uint8_t kUninitialisedByte = 0xFF;

constexpr uint8_t kRegisterEncryption = 0xF0, kDisableEncryption = 0x55;
constexpr uint8_t kRegisterInit = 0xFB, kInitValue = 0x01;
constexpr uint8_t kRequestReport = 0x00;
constexpr uint8_t kReportBytes = 6;
// Byte 5: buttons (0 = held) and the low two bits of each acceleration count.
constexpr uint8_t kButtonC = 1u << 1, kButtonZ = 1u << 0;
constexpr unsigned kLowBitsX = 2, kLowBitsY = 4, kLowBitsZ = 6;
constexpr uint8_t kLowBitsMask = 0x3;
// The Nunchuk needs a moment between the two handshake writes.
constexpr uint32_t kHandshakePauseSteps = 1000;
// A Nunchuk plugged in after start-up, or pulled out and plugged in again, has had no handshake:
// it answers every read with all lines high, or, while unplugged, acknowledges nothing. After
// this many such reports in a row it is sent its handshake again, at most once a retry period,
// so that a Nunchuk that is simply absent costs one failed handshake a second.
constexpr uint32_t kLifelessReportsBeforeHandshake = 3;
constexpr uint32_t kHandshakeRetryMs = 1000;

I2C_TypeDef* I2C = nullptr;
uint8_t nunchuk_address = 0;
uint8_t data[kReportBytes] = {0, 1, 2, 3, 4, 5};
float AX = 0, AY = 0, AZ = 0;
int JX = 0, JY = 0;
int BC = 0, BZ = 0;
// Reports in a row that showed no Nunchuk, and the tick (ms) of the last handshake.
uint32_t nunchuk_lifeless_reports = 0;
uint32_t nunchuk_handshake_ms = 0;

void nunchuk_INT_Write2(uint8_t reg, uint8_t value) {
  VORN_I2C_Start(I2C, nunchuk_address, 0, 0);
  VORN_I2C_WriteData(I2C, reg);
  VORN_I2C_WriteData(I2C, value);
  VORN_I2C_Stop(I2C);
}

void nunchuk_INT_Handshake() {
  nunchuk_INT_Write2(kRegisterEncryption, kDisableEncryption);
  volatile uint32_t pause = kHandshakePauseSteps;
  while (pause > 0) pause = pause - 1;
  nunchuk_INT_Write2(kRegisterInit, kInitValue);
  nunchuk_handshake_ms = VORN_Time;
}

// No Nunchuk behind the report: every byte's wait ran out (nothing acknowledged its address),
// or every byte read all lines high (a Nunchuk without its handshake).
bool nunchuk_INT_ShowsNoLife(const uint8_t report[kReportBytes]) {
  bool all_timed_out = true, all_high = true;
  for (int i = 0; i < kReportBytes; ++i) {
    all_timed_out = all_timed_out && report[i] == kTimedOutByte;
    all_high = all_high && report[i] == kUninitialisedByte;
  }
  return all_timed_out || all_high;
}

// After a run of lifeless reports, and no oftener than once a retry period, the handshake again.
void nunchuk_INT_ReviveIfLifeless(const uint8_t report[kReportBytes]) {
  if (!nunchuk_INT_ShowsNoLife(report)) {
    nunchuk_lifeless_reports = 0;
    return;
  }
  if (nunchuk_lifeless_reports < kLifelessReportsBeforeHandshake) ++nunchuk_lifeless_reports;
  // Unsigned difference: right across the wrap of the tick.
  if (nunchuk_lifeless_reports >= kLifelessReportsBeforeHandshake &&
      VORN_Time - nunchuk_handshake_ms >= kHandshakeRetryMs) {
    nunchuk_INT_Handshake();
  }
}

// A 10-bit count: bits 9..2 in their own byte, bits 1..0 in byte 5 at `shift`.
float nunchuk_INT_Count(uint8_t high, uint8_t low_bits, unsigned shift) {
  return static_cast<float>((high << 2) + ((low_bits >> shift) & kLowBitsMask));
}
}  // namespace

extern "C" {

void nunchuk_Init(I2C_TypeDef* I2Cx, uint8_t address, VORN_I2C_PinsPack_t pinsPack, uint32_t speed) {
  I2C = I2Cx;
  nunchuk_address = address;
  VORN_I2C_Init(I2C, pinsPack, speed);
  nunchuk_INT_Handshake();
}

void nunchuk_SendZero(void) {
  VORN_I2C_Start(I2C, nunchuk_address, 0, 0);
  VORN_I2C_WriteData(I2C, kRequestReport);
  VORN_I2C_Stop(I2C);
}

int nunchuk_Update(void) {
  VORN_I2C_ReadMultiNoRegister(I2C, nunchuk_address, data, kReportBytes);
  const int resultado = nunchuk_IsValidReport(data);
  // An invalid report is decoded all the same; the caller decides whether to use it.
  const nunchuk_Reading_t reading = nunchuk_Decode(data);
  AX = reading.AX;
  AY = reading.AY;
  AZ = reading.AZ;
  JX = reading.JX;
  JY = reading.JY;
  BC = reading.BC;
  BZ = reading.BZ;
  nunchuk_INT_ReviveIfLifeless(data);
  return resultado;
}

// Byte 0 is not tested for a timeout: a stick pushed fully left may legitimately read 1.
int nunchuk_IsValidReport(const uint8_t report[6]) {
  for (int i = 1; i < kReportBytes; ++i) {
    if (report[i] == kTimedOutByte) return 0;
  }
  for (int i = 0; i < kReportBytes; ++i) {
    if (report[i] != kUninitialisedByte) return 1;
  }
  return 0;
}

// Wire format:
//   byte 0    joystick X          byte 1  joystick Y
//   byte 2-4  accel X, Y, Z bits 9..2
//   byte 5    AZ<1:0> | AY<1:0> | AX<1:0> | BC | BZ    (buttons 0 = held)
nunchuk_Reading_t nunchuk_Decode(const uint8_t report[6]) {
  nunchuk_Reading_t r;
  r.AX = nunchuk_INT_Count(report[2], report[5], kLowBitsX) - kAccelXRest;
  r.AY = nunchuk_INT_Count(report[3], report[5], kLowBitsY) - kAccelYRest;
  r.AZ = nunchuk_INT_Count(report[4], report[5], kLowBitsZ) - kAccelZRest;
  r.JX = report[0] - kJoystickXCentre;
  r.JY = report[1] - kJoystickYCentre;
  r.BC = (report[5] & kButtonC) == 0 ? 1 : 0;
  r.BZ = (report[5] & kButtonZ) == 0 ? 1 : 0;
  return r;
}

int normalize(int value, int max) {
  if (value > max) return max;
  if (value < -max) return -max;
  return value;
}

int nunchuk_GetC(void) { return BC; }
int nunchuk_GetZ(void) { return BZ; }
int nunchuk_GetJoystickX(void) { return normalize(JX, NUNCHUK_JOYSTICK_MAX); }
int nunchuk_GetJoystickY(void) { return normalize(JY, NUNCHUK_JOYSTICK_MAX); }
int nunchuk_GetPitch(void) { return nunchuk_PitchOf(AY); }
int nunchuk_GetRoll(void) { return nunchuk_RollOf(AX, AZ); }

int nunchuk_PitchOf(float ay) {
  const float q = ay / kAccelOneG;  // single precision, as the FPU divides
  // Outside -1..1 acos has no value; converting its NaN to int is undefined, so the angle
  // counts as 0 here on every build.
  double degrees = 0.0;
  if (q >= -1.0f && q <= 1.0f) degrees = std::acos(static_cast<double>(q)) / kPi * 180.0;
  const int pitch = static_cast<int>(degrees) - kPitchOffset;
  return normalize(pitch, NUNCHUK_ANGLE_MAX);
}

int nunchuk_RollOf(float ax, float az) {
  const double degrees = std::atan2(static_cast<double>(ax), static_cast<double>(az)) / kPi * 180.0;
  return normalize(static_cast<int>(degrees), NUNCHUK_ANGLE_MAX);
}

}  // extern "C"
