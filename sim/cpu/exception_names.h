// Names of the Cortex-M4 exceptions and the STM32F407's 82 device interrupts, by exception
// number (IPSR value), for fault reports.
#pragma once

#include <array>
#include <string>

namespace sim {

inline std::string exception_name(unsigned number) {
  static constexpr std::array<const char*, 16> kCore = {
      "Thread", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "Reserved7",
      "Reserved8", "Reserved9", "Reserved10", "SVCall", "DebugMonitor", "Reserved13", "PendSV", "SysTick"};
  static constexpr std::array<const char*, 82> kDevice = {
      "WWDG", "PVD", "TAMP_STAMP", "RTC_WKUP", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
      "DMA1_Stream0", "DMA1_Stream1", "DMA1_Stream2", "DMA1_Stream3", "DMA1_Stream4", "DMA1_Stream5",
      "DMA1_Stream6", "ADC", "CAN1_TX", "CAN1_RX0", "CAN1_RX1", "CAN1_SCE", "EXTI9_5", "TIM1_BRK_TIM9",
      "TIM1_UP_TIM10", "TIM1_TRG_COM_TIM11", "TIM1_CC", "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER",
      "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTC_Alarm",
      "OTG_FS_WKUP", "TIM8_BRK_TIM12", "TIM8_UP_TIM13", "TIM8_TRG_COM_TIM14", "TIM8_CC", "DMA1_Stream7",
      "FSMC", "SDIO", "TIM5", "SPI3", "UART4", "UART5", "TIM6_DAC", "TIM7", "DMA2_Stream0", "DMA2_Stream1",
      "DMA2_Stream2", "DMA2_Stream3", "DMA2_Stream4", "ETH", "ETH_WKUP", "CAN2_TX", "CAN2_RX0", "CAN2_RX1",
      "CAN2_SCE", "OTG_FS", "DMA2_Stream5", "DMA2_Stream6", "DMA2_Stream7", "USART6", "I2C3_EV", "I2C3_ER",
      "OTG_HS_EP1_OUT", "OTG_HS_EP1_IN", "OTG_HS_WKUP", "OTG_HS", "DCMI", "CRYP", "HASH_RNG", "FPU"};
  if (number < kCore.size()) return kCore[number];
  const unsigned irq = number - 16;
  if (irq < kDevice.size()) return std::string("IRQ ") + std::to_string(irq) + " (" + kDevice[irq] + ")";
  return "exception " + std::to_string(number);
}

}  // namespace sim
