// STM32F407 device header: register blocks, instances and bit names.
//
// One header serves both builds. On the target a register is a volatile word at its real
// address. On the host (QUILMOR_HOST) it is a proxy of the same size whose every read and
// write goes, with the register's real address, to the board models behind platform::HostPort.
// Instance pointers are the real addresses in both builds; the host never dereferences them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "register.h"

// ---------------------------------------------------------------------------------------------
// Memory map (RM0090 section 2.3)
// ---------------------------------------------------------------------------------------------
constexpr uint32_t FLASH_BASE = 0x08000000u;
constexpr uint32_t CCMDATARAM_BASE = 0x10000000u;
constexpr uint32_t SRAM1_BASE = 0x20000000u;
constexpr uint32_t PERIPH_BASE = 0x40000000u;
constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000u;
constexpr uint32_t AHB1PERIPH_BASE = PERIPH_BASE + 0x00020000u;

constexpr uint32_t TIM2_BASE = APB1PERIPH_BASE + 0x0000u;
constexpr uint32_t TIM3_BASE = APB1PERIPH_BASE + 0x0400u;
constexpr uint32_t TIM4_BASE = APB1PERIPH_BASE + 0x0800u;
constexpr uint32_t TIM5_BASE = APB1PERIPH_BASE + 0x0C00u;
constexpr uint32_t TIM6_BASE = APB1PERIPH_BASE + 0x1000u;
constexpr uint32_t TIM7_BASE = APB1PERIPH_BASE + 0x1400u;
constexpr uint32_t TIM12_BASE = APB1PERIPH_BASE + 0x1800u;
constexpr uint32_t TIM13_BASE = APB1PERIPH_BASE + 0x1C00u;
constexpr uint32_t TIM14_BASE = APB1PERIPH_BASE + 0x2000u;
constexpr uint32_t I2C1_BASE = APB1PERIPH_BASE + 0x5400u;
constexpr uint32_t I2C2_BASE = APB1PERIPH_BASE + 0x5800u;
constexpr uint32_t I2C3_BASE = APB1PERIPH_BASE + 0x5C00u;
constexpr uint32_t PWR_BASE = APB1PERIPH_BASE + 0x7000u;
constexpr uint32_t TIM1_BASE = APB2PERIPH_BASE + 0x0000u;
constexpr uint32_t TIM8_BASE = APB2PERIPH_BASE + 0x0400u;
constexpr uint32_t TIM9_BASE = APB2PERIPH_BASE + 0x4000u;
constexpr uint32_t TIM10_BASE = APB2PERIPH_BASE + 0x4400u;
constexpr uint32_t TIM11_BASE = APB2PERIPH_BASE + 0x4800u;
constexpr uint32_t GPIOA_BASE = AHB1PERIPH_BASE + 0x0000u;
constexpr uint32_t GPIO_PORT_STRIDE = 0x400u;  // ports A..K follow each other in letter order
constexpr uint32_t GPIOB_BASE = GPIOA_BASE + 1 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOC_BASE = GPIOA_BASE + 2 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOD_BASE = GPIOA_BASE + 3 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOE_BASE = GPIOA_BASE + 4 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOF_BASE = GPIOA_BASE + 5 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOG_BASE = GPIOA_BASE + 6 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOH_BASE = GPIOA_BASE + 7 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOI_BASE = GPIOA_BASE + 8 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOJ_BASE = GPIOA_BASE + 9 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOK_BASE = GPIOA_BASE + 10 * GPIO_PORT_STRIDE;
constexpr uint32_t SPI3_BASE = APB1PERIPH_BASE + 0x3C00u;
constexpr uint32_t DMA1_BASE = AHB1PERIPH_BASE + 0x6000u;
constexpr uint32_t DMA_STREAM_OFFSET = 0x10u, DMA_STREAM_STRIDE = 0x18u;
constexpr uint32_t DMA1_Stream0_BASE = DMA1_BASE + DMA_STREAM_OFFSET + 0 * DMA_STREAM_STRIDE;
constexpr uint32_t DMA1_Stream7_BASE = DMA1_BASE + DMA_STREAM_OFFSET + 7 * DMA_STREAM_STRIDE;
constexpr uint32_t RCC_BASE = AHB1PERIPH_BASE + 0x3800u;
constexpr uint32_t FLASH_R_BASE = AHB1PERIPH_BASE + 0x3C00u;

// ---------------------------------------------------------------------------------------------
// Register blocks
// ---------------------------------------------------------------------------------------------
struct RCC_TypeDef {
  reg32 CR;          // 0x00
  reg32 PLLCFGR;     // 0x04
  reg32 CFGR;        // 0x08
  reg32 CIR;         // 0x0C
  reg32 AHB1RSTR;    // 0x10
  reg32 AHB2RSTR;    // 0x14
  reg32 AHB3RSTR;    // 0x18
  reg32 RESERVED0;   // 0x1C
  reg32 APB1RSTR;    // 0x20
  reg32 APB2RSTR;    // 0x24
  reg32 RESERVED1[2];
  reg32 AHB1ENR;     // 0x30
  reg32 AHB2ENR;     // 0x34
  reg32 AHB3ENR;     // 0x38
  reg32 RESERVED2;
  reg32 APB1ENR;     // 0x40
  reg32 APB2ENR;     // 0x44
  reg32 RESERVED3[2];
  reg32 AHB1LPENR;   // 0x50
  reg32 AHB2LPENR;   // 0x54
  reg32 AHB3LPENR;   // 0x58
  reg32 RESERVED4;
  reg32 APB1LPENR;   // 0x60
  reg32 APB2LPENR;   // 0x64
  reg32 RESERVED5[2];
  reg32 BDCR;        // 0x70
  reg32 CSR;         // 0x74
  reg32 RESERVED6[2];
  reg32 SSCGR;       // 0x80
  reg32 PLLI2SCFGR;  // 0x84
};
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(sizeof(RCC_TypeDef) == 0x88);

struct FLASH_TypeDef {
  reg32 ACR;      // 0x00
  reg32 KEYR;     // 0x04
  reg32 OPTKEYR;  // 0x08
  reg32 SR;       // 0x0C
  reg32 CR;       // 0x10
  reg32 OPTCR;    // 0x14
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(sizeof(FLASH_TypeDef) == 0x18);

struct PWR_TypeDef {
  reg32 CR;   // 0x00
  reg32 CSR;  // 0x04
};
static_assert(offsetof(PWR_TypeDef, CSR) == 0x04);

struct GPIO_TypeDef {
  reg32 MODER;    // 0x00
  reg32 OTYPER;   // 0x04
  reg32 OSPEEDR;  // 0x08
  reg32 PUPDR;    // 0x0C
  reg32 IDR;      // 0x10
  reg32 ODR;      // 0x14
  reg16 BSRRL;    // 0x18: writing 1 sets the pin
  reg16 BSRRH;    // 0x1A: writing 1 resets the pin
  reg32 LCKR;     // 0x1C
  reg32 AFR[2];   // 0x20 AFRL (pins 0-7), 0x24 AFRH (pins 8-15)
};
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRRL) == 0x18);
static_assert(offsetof(GPIO_TypeDef, BSRRH) == 0x1A);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(sizeof(GPIO_TypeDef) == 0x28);

// Timer registers narrower than a word sit on a 32-bit stride with a reserved upper half.
struct TIM_TypeDef {
  reg16 CR1;    // 0x00
  uint16_t RESERVED0;
  reg16 CR2;    // 0x04
  uint16_t RESERVED1;
  reg16 SMCR;   // 0x08
  uint16_t RESERVED2;
  reg16 DIER;   // 0x0C
  uint16_t RESERVED3;
  reg16 SR;     // 0x10
  uint16_t RESERVED4;
  reg16 EGR;    // 0x14
  uint16_t RESERVED5;
  reg16 CCMR1;  // 0x18
  uint16_t RESERVED6;
  reg16 CCMR2;  // 0x1C
  uint16_t RESERVED7;
  reg16 CCER;   // 0x20
  uint16_t RESERVED8;
  reg32 CNT;    // 0x24: 32 bits on TIM2 and TIM5
  reg16 PSC;    // 0x28
  uint16_t RESERVED9;
  reg32 ARR;    // 0x2C: 32 bits on TIM2 and TIM5
  reg16 RCR;    // 0x30
  uint16_t RESERVED10;
  reg32 CCR1;   // 0x34
  reg32 CCR2;   // 0x38
  reg32 CCR3;   // 0x3C
  reg32 CCR4;   // 0x40
  reg16 BDTR;   // 0x44
  uint16_t RESERVED11;
  reg16 DCR;    // 0x48
  uint16_t RESERVED12;
  reg16 DMAR;   // 0x4C
  uint16_t RESERVED13;
  reg16 OR;     // 0x50
  uint16_t RESERVED14;
};
static_assert(offsetof(TIM_TypeDef, CR2) == 0x04);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, CCMR2) == 0x1C);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, RCR) == 0x30);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40);
static_assert(offsetof(TIM_TypeDef, BDTR) == 0x44);
static_assert(offsetof(TIM_TypeDef, OR) == 0x50);
static_assert(sizeof(TIM_TypeDef) == 0x54);

struct I2C_TypeDef {
  reg16 CR1;    // 0x00
  uint16_t RESERVED0;
  reg16 CR2;    // 0x04
  uint16_t RESERVED1;
  reg16 OAR1;   // 0x08
  uint16_t RESERVED2;
  reg16 OAR2;   // 0x0C
  uint16_t RESERVED3;
  reg16 DR;     // 0x10
  uint16_t RESERVED4;
  reg16 SR1;    // 0x14
  uint16_t RESERVED5;
  reg16 SR2;    // 0x18
  uint16_t RESERVED6;
  reg16 CCR;    // 0x1C
  uint16_t RESERVED7;
  reg16 TRISE;  // 0x20
  uint16_t RESERVED8;
  reg16 FLTR;   // 0x24
  uint16_t RESERVED9;
};
static_assert(offsetof(I2C_TypeDef, CR2) == 0x04);
static_assert(offsetof(I2C_TypeDef, OAR1) == 0x08);
static_assert(offsetof(I2C_TypeDef, DR) == 0x10);
static_assert(offsetof(I2C_TypeDef, SR1) == 0x14);
static_assert(offsetof(I2C_TypeDef, SR2) == 0x18);
static_assert(offsetof(I2C_TypeDef, CCR) == 0x1C);
static_assert(offsetof(I2C_TypeDef, TRISE) == 0x20);
static_assert(offsetof(I2C_TypeDef, FLTR) == 0x24);
static_assert(sizeof(I2C_TypeDef) == 0x28);

struct DMA_TypeDef {
  reg32 LISR;   // 0x00: streams 0-3
  reg32 HISR;   // 0x04: streams 4-7
  reg32 LIFCR;  // 0x08
  reg32 HIFCR;  // 0x0C
};
static_assert(offsetof(DMA_TypeDef, HIFCR) == 0x0C);

struct DMA_Stream_TypeDef {
  reg32 CR;    // 0x00
  reg32 NDTR;  // 0x04
  reg32 PAR;   // 0x08
  reg32 M0AR;  // 0x0C
  reg32 M1AR;  // 0x10
  reg32 FCR;   // 0x14
};
static_assert(offsetof(DMA_Stream_TypeDef, M0AR) == 0x0C);
static_assert(sizeof(DMA_Stream_TypeDef) == DMA_STREAM_STRIDE);

struct SPI_TypeDef {
  reg16 CR1;      // 0x00
  uint16_t RESERVED0;
  reg16 CR2;      // 0x04
  uint16_t RESERVED1;
  reg16 SR;       // 0x08
  uint16_t RESERVED2;
  reg16 DR;       // 0x0C
  uint16_t RESERVED3;
  reg16 CRCPR;    // 0x10
  uint16_t RESERVED4;
  reg16 RXCRCR;   // 0x14
  uint16_t RESERVED5;
  reg16 TXCRCR;   // 0x18
  uint16_t RESERVED6;
  reg16 I2SCFGR;  // 0x1C
  uint16_t RESERVED7;
  reg16 I2SPR;    // 0x20
  uint16_t RESERVED8;
};
static_assert(offsetof(SPI_TypeDef, SR) == 0x08);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, I2SPR) == 0x20);

// ---------------------------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------------------------
#define RCC ((RCC_TypeDef*)RCC_BASE)
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)
#define PWR ((PWR_TypeDef*)PWR_BASE)
#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef*)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef*)GPIOG_BASE)
#define GPIOH ((GPIO_TypeDef*)GPIOH_BASE)
#define GPIOI ((GPIO_TypeDef*)GPIOI_BASE)
#define GPIOJ ((GPIO_TypeDef*)GPIOJ_BASE)
#define GPIOK ((GPIO_TypeDef*)GPIOK_BASE)
#define TIM1 ((TIM_TypeDef*)TIM1_BASE)
#define TIM2 ((TIM_TypeDef*)TIM2_BASE)
#define TIM3 ((TIM_TypeDef*)TIM3_BASE)
#define TIM4 ((TIM_TypeDef*)TIM4_BASE)
#define TIM5 ((TIM_TypeDef*)TIM5_BASE)
#define TIM6 ((TIM_TypeDef*)TIM6_BASE)
#define TIM7 ((TIM_TypeDef*)TIM7_BASE)
#define TIM8 ((TIM_TypeDef*)TIM8_BASE)
#define TIM9 ((TIM_TypeDef*)TIM9_BASE)
#define TIM10 ((TIM_TypeDef*)TIM10_BASE)
#define TIM11 ((TIM_TypeDef*)TIM11_BASE)
#define TIM12 ((TIM_TypeDef*)TIM12_BASE)
#define TIM13 ((TIM_TypeDef*)TIM13_BASE)
#define TIM14 ((TIM_TypeDef*)TIM14_BASE)
#define I2C1 ((I2C_TypeDef*)I2C1_BASE)
#define I2C2 ((I2C_TypeDef*)I2C2_BASE)
#define I2C3 ((I2C_TypeDef*)I2C3_BASE)
#define SPI3 ((SPI_TypeDef*)SPI3_BASE)
#define DMA1 ((DMA_TypeDef*)DMA1_BASE)
#define DMA1_Stream0 ((DMA_Stream_TypeDef*)DMA1_Stream0_BASE)
#define DMA1_Stream7 ((DMA_Stream_TypeDef*)DMA1_Stream7_BASE)

// ---------------------------------------------------------------------------------------------
// Bit names (RM0090), BLOCK_REGISTER_FIELD
// ---------------------------------------------------------------------------------------------
// RCC CR
constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_CSSON = 1u << 19;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
constexpr uint32_t RCC_CR_PLLI2SON = 1u << 26;
constexpr uint32_t RCC_CR_PLLI2SRDY = 1u << 27;
// RCC PLLCFGR
constexpr uint32_t RCC_PLLCFGR_PLLM = 0x3Fu << 0;
constexpr unsigned RCC_PLLCFGR_PLLN_Pos = 6;
constexpr uint32_t RCC_PLLCFGR_PLLN = 0x1FFu << RCC_PLLCFGR_PLLN_Pos;
constexpr unsigned RCC_PLLCFGR_PLLP_Pos = 16;
constexpr uint32_t RCC_PLLCFGR_PLLP = 0x3u << RCC_PLLCFGR_PLLP_Pos;
constexpr uint32_t RCC_PLLCFGR_PLLSRC = 1u << 22;
constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
constexpr unsigned RCC_PLLCFGR_PLLQ_Pos = 24;
constexpr uint32_t RCC_PLLCFGR_PLLQ = 0xFu << RCC_PLLCFGR_PLLQ_Pos;
constexpr uint32_t RCC_PLLCFGR_RESET = 0x24003010u;
// RCC CFGR
constexpr uint32_t RCC_CFGR_SW = 0x3u << 0;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0u;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1u;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2u;
constexpr uint32_t RCC_CFGR_SWS = 0x3u << 2;
constexpr uint32_t RCC_CFGR_SWS_HSI = 0x0u << 2;
constexpr uint32_t RCC_CFGR_SWS_HSE = 0x1u << 2;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x2u << 2;
constexpr unsigned RCC_CFGR_HPRE_Pos = 4;
constexpr uint32_t RCC_CFGR_HPRE = 0xFu << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x0u << 4;
constexpr unsigned RCC_CFGR_PPRE1_Pos = 10;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x7u << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 0x5u << 10;
constexpr unsigned RCC_CFGR_PPRE2_Pos = 13;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x7u << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 0x4u << 13;
// RCC AHB1ENR
constexpr uint32_t RCC_AHB1ENR_GPIOAEN = 1u << 0;
constexpr uint32_t RCC_AHB1ENR_GPIOBEN = 1u << 1;
constexpr uint32_t RCC_AHB1ENR_GPIOCEN = 1u << 2;
constexpr uint32_t RCC_AHB1ENR_GPIODEN = 1u << 3;
constexpr uint32_t RCC_AHB1ENR_GPIOEEN = 1u << 4;
constexpr uint32_t RCC_AHB1ENR_GPIOFEN = 1u << 5;
constexpr uint32_t RCC_AHB1ENR_GPIOGEN = 1u << 6;
constexpr uint32_t RCC_AHB1ENR_GPIOHEN = 1u << 7;
constexpr uint32_t RCC_AHB1ENR_GPIOIEN = 1u << 8;
constexpr uint32_t RCC_AHB1ENR_GPIOJEN = 1u << 9;
constexpr uint32_t RCC_AHB1ENR_GPIOKEN = 1u << 10;
// RCC APB1ENR
constexpr uint32_t RCC_APB1ENR_TIM2EN = 1u << 0;
constexpr uint32_t RCC_APB1ENR_TIM3EN = 1u << 1;
constexpr uint32_t RCC_APB1ENR_TIM4EN = 1u << 2;
constexpr uint32_t RCC_APB1ENR_TIM5EN = 1u << 3;
constexpr uint32_t RCC_APB1ENR_TIM6EN = 1u << 4;
constexpr uint32_t RCC_APB1ENR_TIM7EN = 1u << 5;
constexpr uint32_t RCC_APB1ENR_TIM12EN = 1u << 6;
constexpr uint32_t RCC_APB1ENR_TIM13EN = 1u << 7;
constexpr uint32_t RCC_APB1ENR_TIM14EN = 1u << 8;
constexpr uint32_t RCC_APB1ENR_I2C1EN = 1u << 21;
constexpr uint32_t RCC_APB1ENR_I2C2EN = 1u << 22;
constexpr uint32_t RCC_APB1ENR_I2C3EN = 1u << 23;
constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;
// RCC APB2ENR
constexpr uint32_t RCC_APB2ENR_TIM1EN = 1u << 0;
constexpr uint32_t RCC_APB2ENR_TIM8EN = 1u << 1;
constexpr uint32_t RCC_APB2ENR_TIM9EN = 1u << 16;
constexpr uint32_t RCC_APB2ENR_TIM10EN = 1u << 17;
constexpr uint32_t RCC_APB2ENR_TIM11EN = 1u << 18;

// PWR CR
constexpr uint32_t PWR_CR_VOS = 0x3u << 14;

// FLASH ACR
constexpr uint32_t FLASH_ACR_LATENCY = 0x7u << 0;
constexpr uint32_t FLASH_ACR_LATENCY_5WS = 0x5u;
constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;

// GPIO: 2-bit fields per pin in MODER, OSPEEDR, PUPDR; 4-bit AF fields in AFR[0..1]
constexpr uint32_t GPIO_MODER_FIELD = 0x3u;
constexpr uint32_t GPIO_AFR_FIELD = 0xFu;

// TIM
constexpr uint16_t TIM_CR1_CEN = 1u << 0;
constexpr uint16_t TIM_CR1_UDIS = 1u << 1;
constexpr uint16_t TIM_CR1_URS = 1u << 2;
constexpr uint16_t TIM_CR1_OPM = 1u << 3;
constexpr uint16_t TIM_CR1_DIR = 1u << 4;
constexpr uint16_t TIM_CR1_CMS = 0x3u << 5;
constexpr uint16_t TIM_CR1_ARPE = 1u << 7;
constexpr uint16_t TIM_CR1_CKD = 0x3u << 8;
constexpr uint16_t TIM_CR2_OIS1 = 1u << 8;   // OISx at 8 + 2(x-1)
constexpr uint16_t TIM_CR2_OIS1N = 1u << 9;  // OISxN at 9 + 2(x-1)
constexpr uint16_t TIM_EGR_UG = 1u << 0;
constexpr uint16_t TIM_SR_UIF = 1u << 0;
constexpr uint16_t TIM_CCMR1_CC1S = 0x3u << 0;
constexpr uint16_t TIM_CCMR1_OC1FE = 1u << 2;
constexpr uint16_t TIM_CCMR1_OC1PE = 1u << 3;
constexpr uint16_t TIM_CCMR1_OC1M = 0x7u << 4;
constexpr uint16_t TIM_CCMR1_CC2S = 0x3u << 8;
constexpr uint16_t TIM_CCMR1_OC2PE = 1u << 11;
constexpr uint16_t TIM_CCMR1_OC2M = 0x7u << 12;
constexpr uint16_t TIM_CCMR2_CC3S = 0x3u << 0;
constexpr uint16_t TIM_CCMR2_OC3PE = 1u << 3;
constexpr uint16_t TIM_CCMR2_OC3M = 0x7u << 4;
constexpr uint16_t TIM_CCMR2_CC4S = 0x3u << 8;
constexpr uint16_t TIM_CCMR2_OC4PE = 1u << 11;
constexpr uint16_t TIM_CCMR2_OC4M = 0x7u << 12;
constexpr uint16_t TIM_CCER_CC1E = 1u << 0;
constexpr uint16_t TIM_CCER_CC1P = 1u << 1;
constexpr uint16_t TIM_CCER_CC1NE = 1u << 2;
constexpr uint16_t TIM_CCER_CC1NP = 1u << 3;
constexpr uint16_t TIM_CCER_CC2E = 1u << 4;
constexpr uint16_t TIM_CCER_CC2P = 1u << 5;
constexpr uint16_t TIM_CCER_CC3E = 1u << 8;
constexpr uint16_t TIM_CCER_CC3P = 1u << 9;
constexpr uint16_t TIM_CCER_CC4E = 1u << 12;
constexpr uint16_t TIM_CCER_CC4P = 1u << 13;
constexpr uint16_t TIM_BDTR_MOE = 1u << 15;

// I2C
constexpr uint16_t I2C_CR1_PE = 0x0001u;
constexpr uint16_t I2C_CR1_SMBUS = 0x0002u;
constexpr uint16_t I2C_CR1_SMBTYPE = 0x0008u;
constexpr uint16_t I2C_CR1_START = 0x0100u;
constexpr uint16_t I2C_CR1_STOP = 0x0200u;
constexpr uint16_t I2C_CR1_ACK = 0x0400u;
constexpr uint16_t I2C_CR1_POS = 0x0800u;
constexpr uint16_t I2C_CR1_SWRST = 0x8000u;
constexpr uint16_t I2C_CR2_FREQ = 0x003Fu;
constexpr uint16_t I2C_OAR1_ADDMODE = 0x8000u;
constexpr uint16_t I2C_SR1_SB = 0x0001u;
constexpr uint16_t I2C_SR1_ADDR = 0x0002u;
constexpr uint16_t I2C_SR1_BTF = 0x0004u;
constexpr uint16_t I2C_SR1_RXNE = 0x0040u;
constexpr uint16_t I2C_SR1_TXE = 0x0080u;
constexpr uint16_t I2C_SR1_BERR = 0x0100u;
constexpr uint16_t I2C_SR1_ARLO = 0x0200u;
constexpr uint16_t I2C_SR1_AF = 0x0400u;
constexpr uint16_t I2C_SR2_MSL = 0x0001u;
constexpr uint16_t I2C_SR2_BUSY = 0x0002u;
constexpr uint16_t I2C_SR2_TRA = 0x0004u;
constexpr uint16_t I2C_CCR_CCR = 0x0FFFu;
constexpr uint16_t I2C_CCR_DUTY = 0x4000u;
constexpr uint16_t I2C_CCR_FS = 0x8000u;

// DMA: transfer-complete flags of streams 0 (LISR) and 7 (HISR); stream enable
constexpr uint32_t DMA_LISR_TCIF0 = 1u << 5;
constexpr uint32_t DMA_LIFCR_CTCIF0 = 1u << 5;
constexpr uint32_t DMA_HISR_TCIF7 = 1u << 27;
constexpr uint32_t DMA_HIFCR_CTCIF7 = 1u << 27;
constexpr uint32_t DMA_SxCR_EN = 1u << 0;
constexpr uint32_t DMA_SxNDT = 0xFFFFu;  // items per transfer at most

// SPI / I2S
constexpr uint16_t SPI_SR_TXE = 1u << 1;

#include "core_cm4.h"
