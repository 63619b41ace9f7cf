// Reset entry and the vector table of the STM32F407 (98 words: stack top, 15 core exceptions,
// 82 device interrupts). Every handler is a weak alias of Default_Handler, so a module that
// defines a handler of the same name takes its entry over at link time.
#include <cstdint>

#include "system_stm32f4xx.h"

extern "C" {

// Symbols of the link (platform/stm32f407vg.ld).
extern uint32_t _estack;
extern uint32_t _sidata;
extern uint32_t _sdata;
extern uint32_t _edata;
extern uint32_t _sbss;
extern uint32_t _ebss;

void __libc_init_array();
int main();

void Reset_Handler();
void Default_Handler() noexcept;

#define QUILMOR_WEAK_HANDLER(name) void name() noexcept __attribute__((weak, alias("Default_Handler")))
QUILMOR_WEAK_HANDLER(NMI_Handler);
QUILMOR_WEAK_HANDLER(HardFault_Handler);
QUILMOR_WEAK_HANDLER(MemManage_Handler);
QUILMOR_WEAK_HANDLER(BusFault_Handler);
QUILMOR_WEAK_HANDLER(UsageFault_Handler);
QUILMOR_WEAK_HANDLER(SVC_Handler);
QUILMOR_WEAK_HANDLER(DebugMon_Handler);
QUILMOR_WEAK_HANDLER(PendSV_Handler);
QUILMOR_WEAK_HANDLER(SysTick_Handler);
QUILMOR_WEAK_HANDLER(WWDG_IRQHandler);
QUILMOR_WEAK_HANDLER(PVD_IRQHandler);
QUILMOR_WEAK_HANDLER(TAMP_STAMP_IRQHandler);
QUILMOR_WEAK_HANDLER(RTC_WKUP_IRQHandler);
QUILMOR_WEAK_HANDLER(FLASH_IRQHandler);
QUILMOR_WEAK_HANDLER(RCC_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI0_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI1_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI2_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI3_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI4_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream0_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream1_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream2_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream3_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream4_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream5_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream6_IRQHandler);
QUILMOR_WEAK_HANDLER(ADC_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN1_TX_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN1_RX0_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN1_RX1_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN1_SCE_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI9_5_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM1_BRK_TIM9_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM1_UP_TIM10_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM1_TRG_COM_TIM11_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM1_CC_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM2_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM3_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM4_IRQHandler);
QUILMOR_WEAK_HANDLER(I2C1_EV_IRQHandler);
QUILMOR_WEAK_HANDLER(I2C1_ER_IRQHandler);
QUILMOR_WEAK_HANDLER(I2C2_EV_IRQHandler);
QUILMOR_WEAK_HANDLER(I2C2_ER_IRQHandler);
QUILMOR_WEAK_HANDLER(SPI1_IRQHandler);
QUILMOR_WEAK_HANDLER(SPI2_IRQHandler);
QUILMOR_WEAK_HANDLER(USART1_IRQHandler);
QUILMOR_WEAK_HANDLER(USART2_IRQHandler);
QUILMOR_WEAK_HANDLER(USART3_IRQHandler);
QUILMOR_WEAK_HANDLER(EXTI15_10_IRQHandler);
QUILMOR_WEAK_HANDLER(RTC_Alarm_IRQHandler);
QUILMOR_WEAK_HANDLER(OTG_FS_WKUP_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM8_BRK_TIM12_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM8_UP_TIM13_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM8_TRG_COM_TIM14_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM8_CC_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA1_Stream7_IRQHandler);
QUILMOR_WEAK_HANDLER(FSMC_IRQHandler);
QUILMOR_WEAK_HANDLER(SDIO_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM5_IRQHandler);
QUILMOR_WEAK_HANDLER(SPI3_IRQHandler);
QUILMOR_WEAK_HANDLER(UART4_IRQHandler);
QUILMOR_WEAK_HANDLER(UART5_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM6_DAC_IRQHandler);
QUILMOR_WEAK_HANDLER(TIM7_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream0_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream1_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream2_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream3_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream4_IRQHandler);
QUILMOR_WEAK_HANDLER(ETH_IRQHandler);
QUILMOR_WEAK_HANDLER(ETH_WKUP_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN2_TX_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN2_RX0_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN2_RX1_IRQHandler);
QUILMOR_WEAK_HANDLER(CAN2_SCE_IRQHandler);
QUILMOR_WEAK_HANDLER(OTG_FS_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream5_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream6_IRQHandler);
QUILMOR_WEAK_HANDLER(DMA2_Stream7_IRQHandler);
QUILMOR_WEAK_HANDLER(USART6_IRQHandler);
QUILMOR_WEAK_HANDLER(I2C3_EV_IRQHandler);
QUILMOR_WEAK_HANDLER(I2C3_ER_IRQHandler);
QUILMOR_WEAK_HANDLER(OTG_HS_EP1_OUT_IRQHandler);
QUILMOR_WEAK_HANDLER(OTG_HS_EP1_IN_IRQHandler);
QUILMOR_WEAK_HANDLER(OTG_HS_WKUP_IRQHandler);
QUILMOR_WEAK_HANDLER(OTG_HS_IRQHandler);
QUILMOR_WEAK_HANDLER(DCMI_IRQHandler);
QUILMOR_WEAK_HANDLER(CRYP_IRQHandler);
QUILMOR_WEAK_HANDLER(HASH_RNG_IRQHandler);
QUILMOR_WEAK_HANDLER(FPU_IRQHandler);

using Vector = void (*)();
constexpr unsigned kVectorWords = 98;  // stack top, 15 core exceptions, 82 device interrupts

// External linkage, so that the table keeps its name in the image.
extern const Vector g_pfnVectors[kVectorWords];
__attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[kVectorWords] = {
    reinterpret_cast<Vector>(&_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMP_STAMP_IRQHandler,
    RTC_WKUP_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Stream0_IRQHandler,
    DMA1_Stream1_IRQHandler,
    DMA1_Stream2_IRQHandler,
    DMA1_Stream3_IRQHandler,
    DMA1_Stream4_IRQHandler,
    DMA1_Stream5_IRQHandler,
    DMA1_Stream6_IRQHandler,
    ADC_IRQHandler,
    CAN1_TX_IRQHandler,
    CAN1_RX0_IRQHandler,
    CAN1_RX1_IRQHandler,
    CAN1_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_TIM9_IRQHandler,
    TIM1_UP_TIM10_IRQHandler,
    TIM1_TRG_COM_TIM11_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM4_IRQHandler,
    I2C1_EV_IRQHandler,
    I2C1_ER_IRQHandler,
    I2C2_EV_IRQHandler,
    I2C2_ER_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTC_Alarm_IRQHandler,
    OTG_FS_WKUP_IRQHandler,
    TIM8_BRK_TIM12_IRQHandler,
    TIM8_UP_TIM13_IRQHandler,
    TIM8_TRG_COM_TIM14_IRQHandler,
    TIM8_CC_IRQHandler,
    DMA1_Stream7_IRQHandler,
    FSMC_IRQHandler,
    SDIO_IRQHandler,
    TIM5_IRQHandler,
    SPI3_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    TIM6_DAC_IRQHandler,
    TIM7_IRQHandler,
    DMA2_Stream0_IRQHandler,
    DMA2_Stream1_IRQHandler,
    DMA2_Stream2_IRQHandler,
    DMA2_Stream3_IRQHandler,
    DMA2_Stream4_IRQHandler,
    ETH_IRQHandler,
    ETH_WKUP_IRQHandler,
    CAN2_TX_IRQHandler,
    CAN2_RX0_IRQHandler,
    CAN2_RX1_IRQHandler,
    CAN2_SCE_IRQHandler,
    OTG_FS_IRQHandler,
    DMA2_Stream5_IRQHandler,
    DMA2_Stream6_IRQHandler,
    DMA2_Stream7_IRQHandler,
    USART6_IRQHandler,
    I2C3_EV_IRQHandler,
    I2C3_ER_IRQHandler,
    OTG_HS_EP1_OUT_IRQHandler,
    OTG_HS_EP1_IN_IRQHandler,
    OTG_HS_WKUP_IRQHandler,
    OTG_HS_IRQHandler,
    DCMI_IRQHandler,
    CRYP_IRQHandler,
    HASH_RNG_IRQHandler,
    FPU_IRQHandler,
};

// Copies .data from its load image, clears .bss, sets the clocks, runs the static
// initialisers and enters main. Called with the stack already set.
[[noreturn]] __attribute__((used, noinline)) static void reset_body() {
  // Word loops through volatile pointers: nothing in the library may run before memory is set.
  volatile uint32_t* src = &_sidata;
  for (volatile uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (volatile uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0u;
  SystemInit();
  __libc_init_array();
  main();
  for (;;) {
  }
}

// The hardware loaded SP from word 0 already; it is set again as the first instruction.
__attribute__((naked)) void Reset_Handler() {
  __asm volatile(
      "ldr sp, =_estack\n"
      "b %0\n" ::"i"(reset_body));
}

// A fault or an interrupt without a handler of its own stays here until reset.
__attribute__((naked)) void Default_Handler() noexcept {
  __asm volatile(
      "Infinite_Loop:\n"
      "b Infinite_Loop\n");
}

}  // extern "C"
