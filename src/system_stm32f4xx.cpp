#include "system_stm32f4xx.h"

#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"

extern "C" {

uint32_t SystemCoreClock = SYSTEM_CORE_CLOCK_HZ;

// The crystal's wait is counted on HSI (see HSE_STARTUP_TIMEOUT in the header).
static_assert(HSE_POLL_CLOCK_HZ == HSI_VALUE);

// PLL from the 8 MHz crystal: 8 MHz / M=8 -> 1 MHz; x N=336 -> VCO 336 MHz;
// / P=2 -> SYSCLK 168 MHz; / Q=7 -> 48 MHz for USB OTG FS, SDIO and RNG.
constexpr uint32_t PLL_M = 8;
constexpr uint32_t PLL_N = 336;
constexpr uint32_t PLL_P = 2;
constexpr uint32_t PLL_Q = 7;
// PLLP holds P / 2 - 1.
constexpr uint32_t kPllCfgrNpq = (PLL_N << RCC_PLLCFGR_PLLN_Pos) |
                                 (((PLL_P >> 1) - 1u) << RCC_PLLCFGR_PLLP_Pos) |
                                 (PLL_Q << RCC_PLLCFGR_PLLQ_Pos);
constexpr uint32_t kPllCfgr = PLL_M | kPllCfgrNpq | RCC_PLLCFGR_PLLSRC_HSE;
static_assert(kPllCfgr == 0x07405408u);
static_assert(HSE_VALUE / PLL_M * PLL_N / PLL_P == SYSTEM_CORE_CLOCK_HZ);

// When the crystal does not start, the same tree from HSI: 16 MHz / M=16 -> 1 MHz, then the
// same N, P and Q. The arm keeps its 168 MHz, and with it the same servo periods, I2C timing,
// tick and delays, so SystemCoreClock stays true; HSI's accuracy (DS8626: +-1 % at 25 C,
// -8 % to +4.5 % over -40 to 105 C) moves a 1500 us servo pulse by 15 us at room temperature,
// well within what a hobby servo and a 100 kHz I2C bus tolerate. Only USB would need the
// crystal, and the arm does not use it.
constexpr uint32_t PLL_M_HSI = 16;
constexpr uint32_t kPllCfgrHsi = PLL_M_HSI | kPllCfgrNpq;
static_assert(kPllCfgrHsi == 0x07005410u);
static_assert(HSI_VALUE / PLL_M_HSI * PLL_N / PLL_P == SYSTEM_CORE_CLOCK_HZ);

// 5 wait states for 150-168 MHz at 2.7-3.6 V (RM0090 table 10); caches on, prefetch off.
constexpr uint32_t kFlashAcr = FLASH_ACR_LATENCY_5WS | FLASH_ACR_ICEN | FLASH_ACR_DCEN;
static_assert(kFlashAcr == 0x605u);

// What SystemInit switches off in CR before setting the PLL up again.
constexpr uint32_t kCrOscillatorsOff = ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
static_assert(kCrOscillatorsOff == 0xFEF6FFFFu);

static void SetSysClock(void) {
  volatile uint32_t StartUpCounter = 0;
  volatile uint32_t HSEStatus = 0;

  RCC->CR |= RCC_CR_HSEON;
  do {
    HSEStatus = RCC->CR & RCC_CR_HSERDY;
    StartUpCounter = StartUpCounter + 1;
  } while ((HSEStatus == 0) && (StartUpCounter != HSE_STARTUP_TIMEOUT));

  HSEStatus = (RCC->CR & RCC_CR_HSERDY) != 0 ? 1u : 0u;

  uint32_t pllcfgr = kPllCfgr;
  if (HSEStatus != 1u) {
    // No crystal, or one slower than the board takes: stop its oscillator, which would drive
    // nothing, and run the PLL from HSI.
    RCC->CR &= ~RCC_CR_HSEON;
    pllcfgr = kPllCfgrHsi;
  }

  RCC->APB1ENR |= RCC_APB1ENR_PWREN;
  PWR->CR |= PWR_CR_VOS;             // regulator scale 1, needed for 168 MHz
  RCC->CFGR |= RCC_CFGR_HPRE_DIV1;   // HCLK = SYSCLK
  RCC->CFGR |= RCC_CFGR_PPRE2_DIV2;  // PCLK2 = HCLK / 2 = 84 MHz
  RCC->CFGR |= RCC_CFGR_PPRE1_DIV4;  // PCLK1 = HCLK / 4 = 42 MHz
  RCC->PLLCFGR = pllcfgr;
  RCC->CR |= RCC_CR_PLLON;
  // Unbounded on purpose: with its input running the PLL locks within 300 us (DS8626, main
  // PLL characteristics, tLOCK at most), and the switch-over follows at once; only a faulty
  // part would stay here.
  while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
  }
  FLASH->ACR = kFlashAcr;  // wait states in place before the clock rises
  RCC->CFGR &= ~RCC_CFGR_SW;
  RCC->CFGR |= RCC_CFGR_SW_PLL;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
}

void SystemInit(void) {
  SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;  // FPU usable before any floating-point code
  RCC->CR |= RCC_CR_HSION;
  RCC->CFGR = 0u;                // back to HSI before the PLL goes off
  RCC->CR &= kCrOscillatorsOff;  // HSEON, CSSON, PLLON off
  RCC->PLLCFGR = RCC_PLLCFGR_RESET;
  RCC->CR &= ~RCC_CR_HSEBYP;  // a crystal, not an external clock
  RCC->CIR = 0u;
  SetSysClock();
  SCB->VTOR = FLASH_BASE;
}

}  // extern "C"
