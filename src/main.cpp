// Placeholder entry until the arm controller lands.
#include "stm32f4_discovery_audio.h"
#include "system_stm32f4xx.h"

int main(void) {
  SystemInit();
  for (;;) {
  }
}

extern "C" {

// The board's audio output is never started: a finished buffer needs no follow-up, and every
// sample request is answered with 0xFFFF.
void EVAL_AUDIO_TransferComplete_CallBack(uint32_t pBuffer, uint32_t Size) {
  (void)pBuffer;
  (void)Size;
}

uint16_t EVAL_AUDIO_GetSampleCallBack(void) { return 0xFFFFu; }

}  // extern "C"
