#include "vorn_stm32f4_servo.h"

namespace {
constexpr double kFrameHz = 50.0;
constexpr float kAngleSpan = 180.0f;   // degrees
constexpr float kPulseSpan = 1800.0f;  // us over the angle span
constexpr uint16_t kPulseMin = 500;    // us at 0 degrees
constexpr uint16_t kPulseMax = 2300;   // us at 180 degrees
static_assert(kPulseMax - kPulseMin == kPulseSpan);
constexpr float kPulseMinF = kPulseMin;
constexpr float kLargestMicros = 65535.0f;

// Truncates toward zero; below 0 gives 0, and a width past 16 bits (or not a number) stays
// past any frame instead of wrapping into a plausible pulse.
uint16_t to_micros(float value) {
  if (value != value) return UINT16_MAX;
  if (!(value > 0.0f)) return 0;
  if (value >= kLargestMicros) return UINT16_MAX;
  return static_cast<uint16_t>(static_cast<uint32_t>(value));
}
}  // namespace

VORN_SERVO_Result_t VORN_SERVO_Init(VORN_SERVO_t* ServoStruct, TIM_TypeDef* TIMx, VORN_PWM_Channel_t PWMChannel,
                                    VORN_PWM_PinsPack_t Pinspack) {
  if (VORN_PWM_InitTimer(TIMx, &ServoStruct->PWM, kFrameHz) != VORN_PWM_Result_Ok) return VORN_SERVO_Result_Error;
  if (VORN_PWM_InitChannel(&ServoStruct->PWM, PWMChannel, Pinspack) != VORN_PWM_Result_Ok) {
    return VORN_SERVO_Result_Error;
  }
  ServoStruct->TIM = TIMx;
  ServoStruct->Channel = PWMChannel;
  ServoStruct->Pinspack = Pinspack;
  return VORN_SERVO_Result_Ok;
}

VORN_SERVO_Result_t VORN_SERVO_SetDegrees(VORN_SERVO_t* ServoStruct, float degrees) {
  // Each step rounded to single precision on its own.
  const float share = degrees / kAngleSpan;
  const float span = share * kPulseSpan;
  const float intermedio = span + kPulseMinF;
  const uint16_t micros = to_micros(intermedio);
  if (VORN_PWM_SetChannelMicros(&ServoStruct->PWM, ServoStruct->Channel, micros) != VORN_PWM_Result_Ok) {
    return VORN_SERVO_Result_Error;
  }
  ServoStruct->Micros = micros;
  ServoStruct->Degrees = degrees;
  return VORN_SERVO_Result_Ok;
}

VORN_SERVO_Result_t VORN_SERVO_SetMicros(VORN_SERVO_t* ServoStruct, uint16_t micros) {
  if (micros < kPulseMin || micros > kPulseMax) return VORN_SERVO_Result_Error;
  const float offset = static_cast<float>(micros - kPulseMin);
  const float scaled = offset * kAngleSpan;
  const float degrees = scaled / kPulseSpan;
  if (VORN_PWM_SetChannelMicros(&ServoStruct->PWM, ServoStruct->Channel, micros) != VORN_PWM_Result_Ok) {
    return VORN_SERVO_Result_Error;
  }
  ServoStruct->Micros = micros;
  ServoStruct->Degrees = degrees;
  return VORN_SERVO_Result_Ok;
}
