// STM32F4-Discovery audio output support: the interrupt handlers of the codec's I2S stream
// (SPI3) and its DMA streams, and the two callbacks the application supplies. The arm never
// starts playback, so these handlers stay idle; they are bound in the vector table all the same.
#pragma once

#include <cstdint>

extern "C" {

// Supplied by the application. Called once a whole buffer handed to Audio_MAL_Play has gone out.
void EVAL_AUDIO_TransferComplete_CallBack(uint32_t pBuffer, uint32_t Size);
// Supplied by the application. Called for each sample SPI3 is ready to send.
uint16_t EVAL_AUDIO_GetSampleCallBack(void);

// Starts sending `Size` 16-bit samples from `Addr` on DMA1 stream 7 (SPI3 TX), in chunks of at
// most DMA_SxNDT samples. The I2S and codec set-up is not part of this system.
void Audio_MAL_Play(uint32_t Addr, uint32_t Size);
// Transfer-complete service of the audio DMA streams: the next chunk, or the callback at the end.
void Audio_MAL_IRQHandler(void);

void DMA1_Stream0_IRQHandler(void);
void DMA1_Stream7_IRQHandler(void);
void SPI3_IRQHandler(void);

}  // extern "C"
