#include "stm32f4_discovery_audio.h"

#include "stm32f4xx.h"

namespace {
// The buffer being played: where it starts, its length in samples, and what is still to send.
struct AudioTransfer {
  uint32_t buffer;
  uint32_t size;
  uint32_t next;       // address of the first sample not yet handed to the DMA
  uint32_t remaining;  // samples not yet handed to the DMA
};
AudioTransfer g_audio;

constexpr uint32_t kBytesPerSample = 2u;

void send_next_chunk() {
  const uint32_t chunk = g_audio.remaining < DMA_SxNDT ? g_audio.remaining : DMA_SxNDT;
  DMA1_Stream7->CR &= ~DMA_SxCR_EN;
  DMA1_Stream7->M0AR = g_audio.next;
  DMA1_Stream7->NDTR = chunk;
  DMA1_Stream7->CR |= DMA_SxCR_EN;
  g_audio.next += chunk * kBytesPerSample;
  g_audio.remaining -= chunk;
}
}  // namespace

extern "C" {

void Audio_MAL_Play(uint32_t Addr, uint32_t Size) {
  g_audio = {Addr, Size, Addr, Size};
  if (Size != 0u) send_next_chunk();
}

void Audio_MAL_IRQHandler(void) {
  bool complete = false;
  if (DMA1->HISR & DMA_HISR_TCIF7) {
    DMA1->HIFCR = DMA_HIFCR_CTCIF7;
    complete = true;
  }
  if (DMA1->LISR & DMA_LISR_TCIF0) {
    DMA1->LIFCR = DMA_LIFCR_CTCIF0;
    complete = true;
  }
  if (!complete || g_audio.size == 0u) return;
  if (g_audio.remaining != 0u) {
    send_next_chunk();
  } else {
    const AudioTransfer done = g_audio;
    g_audio.size = 0u;
    EVAL_AUDIO_TransferComplete_CallBack(done.buffer, done.size);
  }
}

void DMA1_Stream0_IRQHandler(void) { Audio_MAL_IRQHandler(); }

void DMA1_Stream7_IRQHandler(void) { Audio_MAL_IRQHandler(); }

void SPI3_IRQHandler(void) {
  if (SPI3->SR & SPI_SR_TXE) SPI3->DR = EVAL_AUDIO_GetSampleCallBack();
}

}  // extern "C"
