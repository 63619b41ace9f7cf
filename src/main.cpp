// The arm controller: start-up, the control loop paced at 50 ms, the power-on gesture, the
// status screen, and the rules that turn one set of Nunchuk readings into six joint angles.
#include <cstdint>

#include "lcd_hd44780.h"
#include "nunchuk.h"
#include "stm32f4_discovery_audio.h"
#include "system_stm32f4xx.h"
#include "utilidades.h"
#include "vorn_stm32f4_delay.h"
#include "vorn_stm32f4_i2c.h"
#include "vorn_stm32f4_pwm.h"
#include "vorn_stm32f4_servo.h"

namespace {

// The Nunchuk answers at 7-bit address 0x52; the I2C master takes the address byte.
constexpr uint8_t kNunchukAddressByte = 0x52 << 1;
constexpr uint32_t kNunchukBusHz = 100000;

// One pass of the loop waits this long after its request for the next report.
constexpr uint32_t kPassWaitMs = 50;
// The power-on gesture is confirmed by a second report this long after the first.
constexpr uint32_t kConfirmWaitUs = 2000;
// The power-on text blinks this often, dark and shown for this long each.
constexpr int kBlinkCount = 3;
constexpr uint32_t kBlinkHalfMs = 1000;

// Each joint's step is its upper limit over twice this, in integer division: 1 or 2 degrees.
constexpr int kIterationSecond = 40;

// Clamp ranges of the joints, in degrees.
constexpr int kShoulderHLow = 0, kShoulderHHigh = 180;
constexpr int kShoulderVLow = 5, kShoulderVHigh = 120;
constexpr int kCubitLow = 0, kCubitHigh = 180;
constexpr int kWristVLow = 65, kWristVHigh = 175;
constexpr int kWristRLow = 0, kWristRHigh = 180;
constexpr int kClawLow = 0, kClawHigh = 90;

// Readings come in the Nunchuk getters' ranges; the wrists ignore a tilt up to 9 degrees.
constexpr int kJoystickMax = NUNCHUK_JOYSTICK_MAX;
constexpr int kTiltMax = NUNCHUK_ANGLE_MAX;
constexpr int kTiltDeadZone = 9;
constexpr int kTiltActiveMin = kTiltDeadZone + 1;

// Columns of the status screen: labels, and the values after them, on both rows.
constexpr unsigned char kLabelColumnLeft = 0, kLabelColumnRight = 7, kLabelColumnButton = 14;
constexpr unsigned char kValueColumnLeft = 2, kValueColumnRight = 9, kButtonColumn = 15;

// The display driver takes writable text; these are only read.
unsigned char textOffTop[] = "System OFF Press";
unsigned char textOffBottom[] = "C+Z 2s to Start";
unsigned char textInitTop[] = "Initializing ";
unsigned char textInitBottom[] = "System...";
unsigned char textLabelX[] = "X:";
unsigned char textLabelY[] = "Y:";
unsigned char textLabelC[] = "C";
unsigned char textLabelR[] = "R:";
unsigned char textLabelP[] = "P:";
unsigned char textLabelZ[] = "Z";
// As wide as the widest reading ("-123"), so a shorter number leaves nothing of a longer one.
unsigned char textBlank[] = "    ";

}  // namespace

extern "C" {

// Power state: 0 off, 1 on. Only the power-on gesture writes it, and only 1.
int encendido = 0;

// The six joints: servo record, commanded position (degrees) and step (degrees per pass).
VORN_SERVO_t ShoulderHorizontal;
VORN_SERVO_t ShoulderVertical;
VORN_SERVO_t Cubit;
VORN_SERVO_t WristVertical;
VORN_SERVO_t WristRotation;
VORN_SERVO_t Claw;

// Start angles. The vertical wrist starts above its range; its first update clamps it.
int shoulderHPosition = 90;
int shoulderVPosition = 45;
int cubitPosition = 90;
int wristVPosition = 180;
int wristRPosition = 90;
int clawAperture = 45;

// Overwritten by initSteps before the loop starts.
int SHOULDER_HSTEP = 0;
int SHOULDER_VSTEP = 0;
int CUBIT_STEP = 10;
int WRIST_VSTEP = 5;
int WRIST_RSTEP = 5;
int CLAW_STEP = 1;

void initServos(void) {
  VORN_SERVO_Init(&ShoulderHorizontal, TIM5, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1);
  VORN_SERVO_Init(&ShoulderVertical, TIM5, VORN_PWM_Channel_2, VORN_PWM_PinsPack_1);
  VORN_SERVO_Init(&Cubit, TIM4, VORN_PWM_Channel_1, VORN_PWM_PinsPack_2);
  VORN_SERVO_Init(&WristVertical, TIM4, VORN_PWM_Channel_2, VORN_PWM_PinsPack_2);
  VORN_SERVO_Init(&WristRotation, TIM8, VORN_PWM_Channel_1, VORN_PWM_PinsPack_1);
  VORN_SERVO_Init(&Claw, TIM8, VORN_PWM_Channel_2, VORN_PWM_PinsPack_1);
}

void initSteps(void) {
  const int iterationSecond = kIterationSecond;
  SHOULDER_HSTEP = kShoulderHHigh / (2 * iterationSecond);
  SHOULDER_VSTEP = kShoulderVHigh / (2 * iterationSecond);
  CUBIT_STEP = kCubitHigh / (2 * iterationSecond);
  WRIST_VSTEP = kWristVHigh / (2 * iterationSecond);
  WRIST_RSTEP = kWristRHigh / (2 * iterationSecond);
  CLAW_STEP = kClawHigh / (2 * iterationSecond);
}

}  // extern "C"

namespace {

// Adds `change` to a joint's position, clamps it, and commands the servo only if the clamped
// position moved: a joint held at a limit sends nothing.
void moveJoint(VORN_SERVO_t* servo, int* position, int change, int low, int high) {
  const int ant = *position;
  *position = *position + change;
  *position = normalizeValue(*position, low, high);
  if (*position != ant) {
    VORN_SERVO_SetDegrees(servo, static_cast<float>(*position));
  }
}

// A wrist's change from a tilt: nothing inside the dead zone, else the magnitude beyond it
// scaled to the step, with the tilt's sign.
int wristChange(int value, int step) {
  if (value >= -kTiltDeadZone && value <= kTiltDeadZone) {
    return 0;
  }
  const int magnitude = value < 0 ? -value : value;
  const int change = map(magnitude, kTiltActiveMin, kTiltMax, 0, step);
  return value < 0 ? -change : change;
}

// Blanks the reading's field before the number, so a shorter number leaves nothing of a longer one.
void showReading(int value, unsigned char x, unsigned char y) {
  lcd_strxy(textBlank, x, y);
  lcd_intxy(value, x, y);
}

}  // namespace

extern "C" {

void updateShoulderHorizontal(int value) {
  moveJoint(&ShoulderHorizontal, &shoulderHPosition,
            map(value, -kJoystickMax, kJoystickMax, SHOULDER_HSTEP, -SHOULDER_HSTEP), kShoulderHLow,
            kShoulderHHigh);
}

// With C and Z held together the pitch moves the shoulder instead of the wrist.
void updateShoulderVertical(int value, int c, int z) {
  if (!(c == 1 && z == 1)) {
    return;
  }
  moveJoint(&ShoulderVertical, &shoulderVPosition,
            map(value, -kTiltMax, kTiltMax, SHOULDER_VSTEP, -SHOULDER_VSTEP), kShoulderVLow,
            kShoulderVHigh);
}

void updateCubit(int value) {
  moveJoint(&Cubit, &cubitPosition, map(value, -kJoystickMax, kJoystickMax, -CUBIT_STEP, CUBIT_STEP),
            kCubitLow, kCubitHigh);
}

void updateWristVertical(int value, int c, int z) {
  if (!(c == 0 || z == 0)) {
    return;
  }
  moveJoint(&WristVertical, &wristVPosition, wristChange(value, WRIST_VSTEP), kWristVLow, kWristVHigh);
}

void updateWristRotation(int value) {
  moveJoint(&WristRotation, &wristRPosition, wristChange(value, WRIST_RSTEP), kWristRLow, kWristRHigh);
}

// C alone opens the claw, Z alone closes it; both together or neither hold it.
void updateClaw(int cPressed, int zPressed) {
  if (cPressed != 0 && zPressed != 0) {
    return;
  }
  if (cPressed != 1 && zPressed != 1) {
    return;
  }
  const int change = cPressed == 1 ? CLAW_STEP : -CLAW_STEP;
  moveJoint(&Claw, &clawAperture, change, kClawLow, kClawHigh);
}

void updateArm(int joystickX, int joystickY, int roll, int pitch, int cPressed, int zPressed) {
  updateShoulderHorizontal(joystickX);
  updateShoulderVertical(pitch, cPressed, zPressed);
  updateCubit(joystickY);
  updateWristVertical(pitch, cPressed, zPressed);
  updateWristRotation(roll);
  updateClaw(cPressed, zPressed);
}

void lcd_PrintLabels(void) {
  lcd_strxy(textLabelX, kLabelColumnLeft, 0);
  lcd_strxy(textLabelY, kLabelColumnRight, 0);
  lcd_strxy(textLabelC, kLabelColumnButton, 0);
  lcd_strxy(textLabelR, kLabelColumnLeft, 1);
  lcd_strxy(textLabelP, kLabelColumnRight, 1);
  lcd_strxy(textLabelZ, kLabelColumnButton, 1);
}

void lcd_ShowNunchukValues(int joystickX, int joystickY, int roll, int pitch, int cPressed, int zPressed) {
  showReading(joystickX, kValueColumnLeft, 0);
  showReading(joystickY, kValueColumnRight, 0);
  lcd_intxy(cPressed, kButtonColumn, 0);
  showReading(roll, kValueColumnLeft, 1);
  showReading(pitch, kValueColumnRight, 1);
  lcd_intxy(zPressed, kButtonColumn, 1);
}

// Switches the system on when C and Z are held and a second report 2 ms later still has both
// held; returns 1 only for the call that switched it on. The confirming report's validity is not
// consulted: one whose bytes all timed out decodes with Z released, so it cannot confirm.
int powerOnControl(int cPressed, int zPressed) {
  int result = 0;
  if (!(encendido == 0 && cPressed == 1 && zPressed == 1)) {
    return result;
  }
  nunchuk_SendZero();
  Delay(kConfirmWaitUs);
  nunchuk_Update();
  if (!(nunchuk_GetC() == 1 && nunchuk_GetZ() == 1)) {
    return result;
  }
  result = 1;
  encendido = 1;

  for (int i = 0; i < kBlinkCount; ++i) {
    lcd_cls();
    Delayms(kBlinkHalfMs);
    lcd_strxy(textInitTop, 0, 0);
    lcd_strxy(textInitBottom, 0, 1);
    Delayms(kBlinkHalfMs);
  }
  lcd_cls();
  lcd_PrintLabels();

  // Every joint gets its position as it stands, unclamped: the start angles.
  VORN_SERVO_SetDegrees(&ShoulderHorizontal, static_cast<float>(shoulderHPosition));
  VORN_SERVO_SetDegrees(&ShoulderVertical, static_cast<float>(shoulderVPosition));
  VORN_SERVO_SetDegrees(&Cubit, static_cast<float>(cubitPosition));
  VORN_SERVO_SetDegrees(&WristRotation, static_cast<float>(wristRPosition));
  VORN_SERVO_SetDegrees(&WristVertical, static_cast<float>(wristVPosition));
  VORN_SERVO_SetDegrees(&Claw, static_cast<float>(clawAperture));
  return result;
}

// The board's audio output is never started: a finished buffer needs no follow-up, and every
// sample request is answered with 0xFFFF.
void EVAL_AUDIO_TransferComplete_CallBack(uint32_t pBuffer, uint32_t Size) {
  (void)pBuffer;
  (void)Size;
}

uint16_t EVAL_AUDIO_GetSampleCallBack(void) { return 0xFFFF; }

}  // extern "C"

int main(void) {
  // The reset code has set the clocks up already; this repeats it, harmlessly.
  SystemInit();
  VORN_DELAY_Init();
  nunchuk_Init(I2C1, kNunchukAddressByte, VORN_I2C_PinsPack_1, kNunchukBusHz);
  initServos();
  lcd_init();
  initSteps();
  lcd_strxy(textOffTop, 0, 0);
  lcd_strxy(textOffBottom, 0, 1);

  for (;;) {
    if (nunchuk_Update() == 1) {
      const int joystickX = nunchuk_GetJoystickX();
      const int joystickY = nunchuk_GetJoystickY();
      const int roll = nunchuk_GetRoll();
      const int pitch = nunchuk_GetPitch();
      const int cPressed = nunchuk_GetC();
      const int zPressed = nunchuk_GetZ();
      if (encendido == 0) {
        powerOnControl(cPressed, zPressed);
      } else {
        updateArm(joystickX, joystickY, roll, pitch, cPressed, zPressed);
        lcd_ShowNunchukValues(joystickX, joystickY, roll, pitch, cPressed, zPressed);
      }
    }
    nunchuk_SendZero();
    Delayms(kPassWaitMs);
  }
}
