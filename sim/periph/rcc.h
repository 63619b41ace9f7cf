// Reset and clock control (RM0090 section 7): oscillators, PLL, system clock switch, bus
// prescalers and the peripheral clock enables; the clock tree it describes.
//
// Timing: HSI is ready at reset; the crystal (HSE) becomes ready a start-up time after HSEON
// (never, when the board has no crystal); a PLL locks a lock time after PLLON once its input
// runs. The system clock switch follows SW as soon as the selected source is ready, as the
// hardware does. Misuse the silicon ignores (PLLCFGR changed while the PLL runs, PLLON or
// HSEON cleared while they drive the system) keeps the old state and is reported.
//
// reset() is what NRST does to the block: every register back to its reset value (RCC_BDCR,
// in the backup domain, and the reset flags of RCC_CSR excepted), the system back on HSI, the
// crystal's oscillator stopped (it must start again after the next HSEON) and the PLLs unlocked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"

namespace sim {

class Rcc : public WordPeripheral {
 public:
  static constexpr uint32_t kHsiHz = 16'000'000u;
  static constexpr uint32_t kHseHz = 8'000'000u;  // the Discovery board's crystal
  // STM32F407 datasheet (DS8626), HSE 4-26 MHz oscillator characteristics: tSU(HSE), from
  // HSEON to a stable 8 MHz oscillation, 2 ms typical; it varies with the crystal, so the board
  // takes it as a setting.
  static constexpr Picos kDefaultHseStartup = ms(2);
  // DS8626, main PLL (and PLLI2S) characteristics: tLOCK 75 to 200 us at a 100 MHz VCO, 100 to
  // 300 us at 432 MHz; no typical value. The longest lock of the range.
  static constexpr Picos kDefaultPllLock = us(300);

  // Where SWS says the system clock comes from.
  enum class Source : uint8_t { kHsi = 0, kHse = 1, kPll = 2 };

  Rcc(Clock& clock, Diagnostics& diagnostics);

  // Board options, set before the firmware runs (a crystal already starting keeps its time).
  // Without a crystal HSERDY never comes.
  void set_hse_present(bool present) { hse_present_ = present; }
  void set_hse_startup(Picos t) { hse_startup_ = t; }
  void set_pll_lock(Picos t) { pll_lock_ = t; }
  Picos hse_startup() const { return hse_startup_; }
  Picos pll_lock() const { return pll_lock_; }

  // NRST: see the top of this file. The board options stay.
  void reset() override;

  // Called after every change of the clock tree (source, PLL, prescalers), so that models that
  // count in bus or core clocks can reschedule.
  void on_clock_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  // The enable registers themselves, for the models' clock gates to watch.
  const uint32_t& ahb1enr() const { return ahb1enr_; }
  const uint32_t& ahb2enr() const { return ahb2enr_; }
  const uint32_t& apb1enr() const { return apb1enr_; }
  const uint32_t& apb2enr() const { return apb2enr_; }
  uint32_t cr() const;
  uint32_t pllcfgr() const { return pllcfgr_; }
  uint32_t cfgr() const;

  bool hse_ready() const { return hse_ready_; }
  bool pll_ready() const { return pll_ready_; }
  Source system_source() const { return sws_; }

  // The clock tree as the registers describe it, in Hz. Kept from the last register change:
  // the bus models ask for it on every bit they time.
  uint32_t sysclk_hz() const { return hz_.sysclk; }
  uint32_t hclk_hz() const { return hz_.hclk; }
  uint32_t pclk1_hz() const { return hz_.pclk1; }
  uint32_t pclk2_hz() const { return hz_.pclk2; }
  // Timer kernel clocks: twice the bus clock when the bus prescaler is not 1.
  uint32_t apb1_timer_hz() const;
  uint32_t apb2_timer_hz() const;
  // Main PLL outputs: P (system clock) and Q (USB OTG FS, SDIO, RNG); 0 when a divider is invalid.
  uint32_t pll_p_hz() const;
  uint32_t pll_q_hz() const;

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  struct Tree {
    uint32_t sysclk, hclk, pclk1, pclk2;
    bool operator==(const Tree&) const = default;
  };
  // Works the tree out from the registers.
  Tree tree() const;
  uint32_t compute_sysclk_hz() const;
  void write_cr(uint32_t value);
  void write_pllcfgr(uint32_t value);
  void write_cfgr(uint32_t value);
  void write_cir(uint32_t value);
  bool source_ready(Source s) const;
  bool pll_input_ready() const;
  uint32_t pll_input_hz() const;
  void check_pll_config(const char* pll, uint32_t cfg);
  // Starts a PLL's lock when it is on and its input runs; drops lock when the input stops.
  void update_plls();
  void hse_became_ready();
  void pll_locked();
  void plli2s_locked();
  // Completes a pending clock switch, then tells listeners if the tree changed.
  void settle();
  void report(const std::string& message);

  Clock& clock_;
  Diagnostics& diagnostics_;
  bool hse_present_ = true;
  Picos hse_startup_ = kDefaultHseStartup;
  Picos pll_lock_ = kDefaultPllLock;
  std::vector<std::function<void()>> listeners_;

  // Reset values (RM0090 7.3). Writable CR bits; the ready flags live in their own state.
  static constexpr uint32_t kCrReset = 0x00000081u;  // HSION, HSITRIM 16
  static constexpr uint32_t kPllcfgrReset = 0x24003010u, kPlli2scfgrReset = 0x20003000u;
  static constexpr uint32_t kAhb1enrReset = 0x00100000u;  // CCMDATARAMEN
  static constexpr uint32_t kAhb1lpenrReset = 0x7E6791FFu, kAhb2lpenrReset = 0x000000F1u,
                            kAhb3lpenrReset = 0x00000001u, kApb1lpenrReset = 0x36FEC9FFu,
                            kApb2lpenrReset = 0x00075F33u;
  static constexpr uint32_t kCsrPowerOnFlags = 0x0E000000u;  // PORRSTF, PINRSTF, BORRSTF
  uint32_t cr_ = kCrReset;
  bool hsi_ready_ = true, hse_ready_ = false, pll_ready_ = false, plli2s_ready_ = false;
  std::optional<Clock::EventId> hse_event_, pll_event_, plli2s_event_;
  uint32_t pllcfgr_ = kPllcfgrReset;
  uint32_t cfgr_ = 0;  // SW and the prescalers; SWS is sws_
  Source sws_ = Source::kHsi;
  uint32_t cir_ = 0;
  uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, ahb3rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
  uint32_t ahb1enr_ = kAhb1enrReset, ahb2enr_ = 0, ahb3enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
  uint32_t ahb1lpenr_ = kAhb1lpenrReset, ahb2lpenr_ = kAhb2lpenrReset, ahb3lpenr_ = kAhb3lpenrReset;
  uint32_t apb1lpenr_ = kApb1lpenrReset, apb2lpenr_ = kApb2lpenrReset;
  uint32_t bdcr_ = 0, csr_ = kCsrPowerOnFlags, sscgr_ = 0, plli2scfgr_ = kPlli2scfgrReset;
  Tree hz_ = tree();  // the tree the registers describe now
  Tree last_tree_ = hz_;  // the tree the listeners last heard of
};

}  // namespace sim
