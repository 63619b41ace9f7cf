// Hobby servos on timer channels: a 50 Hz frame with a 500..2300 us pulse, 10 us per degree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4xx.h"
#include "vorn_stm32f4_pwm.h"

extern "C" {

typedef enum {
  VORN_SERVO_Result_Ok = 0,
  VORN_SERVO_Result_Error = 1,
} VORN_SERVO_Result_t;

typedef struct {
  VORN_PWM_TIM_t PWM;           // this servo's own record of its timer, at 50 Hz
  TIM_TypeDef* TIM;             // the timer given at initialisation
  VORN_PWM_Channel_t Channel;   // the channel that drives the servo
  VORN_PWM_PinsPack_t Pinspack; // which pin of that channel
  float Degrees;                // last angle applied
  uint16_t Micros;              // last pulse width applied, us
} VORN_SERVO_t;
#if !defined(QUILMOR_HOST)
static_assert(offsetof(VORN_SERVO_t, TIM) == 40 && offsetof(VORN_SERVO_t, Channel) == 44 &&
              offsetof(VORN_SERVO_t, Pinspack) == 45 && offsetof(VORN_SERVO_t, Degrees) == 48 &&
              offsetof(VORN_SERVO_t, Micros) == 52 && sizeof(VORN_SERVO_t) == 56);
#endif

// Starts the timer at 50 Hz and routes the channel to its pin; no pulse until a setter runs.
VORN_SERVO_Result_t VORN_SERVO_Init(VORN_SERVO_t* ServoStruct, TIM_TypeDef* TIMx, VORN_PWM_Channel_t PWMChannel,
                                    VORN_PWM_PinsPack_t Pinspack);
// Angle in degrees (0 = 500 us, 180 = 2300 us); applied from the next frame. Error, with the
// record unchanged, when the pulse does not fit the frame.
VORN_SERVO_Result_t VORN_SERVO_SetDegrees(VORN_SERVO_t* ServoStruct, float degrees);
// Pulse width 500..2300 us; applied from the next frame.
VORN_SERVO_Result_t VORN_SERVO_SetMicros(VORN_SERVO_t* ServoStruct, uint16_t micros);

}  // extern "C"
