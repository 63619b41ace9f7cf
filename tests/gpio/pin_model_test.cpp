// The port model's pins as wires: what the chip drives, what it releases, what a pull or a
// device then makes of the line, and what NRST leaves.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "board/host_attachment.h"
#include "board/stm32f407.h"
#include "stm32f4xx.h"
#include "tests/support/board_test.h"

namespace sim {
namespace {

constexpr unsigned kIn = 0, kOut = 1, kAf = 2, kAnalog = 3;
constexpr unsigned kNoPull = 0, kPullUp = 1, kPullDown = 2;
constexpr int kPortA = 0, kPortB = 1, kPortE = 4;

class PinModel : public test_support::BoardTest<test_support::AttachedBoard> {
 protected:
  Gpio& e = board.gpio(kPortE);

  void SetUp() override { RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOBEN | RCC_AHB1ENR_GPIOEEN; }

  // Pin 3 of port E in `mode`, open drain or not, with `pull` and output bit `odr`.
  static void set_up_pin3(unsigned mode, bool open_drain, unsigned pull, bool odr) {
    GPIOE->OTYPER = open_drain ? 1u << 3 : 0u;
    GPIOE->ODR = odr ? 1u << 3 : 0u;
    GPIOE->MODER = mode << 6;
    GPIOE->PUPDR = pull << 6;
  }
};

TEST_F(PinModel, TheChipDrivesReleasesAndThePullOrNothingHoldsTheRest) {
  struct Case {
    const char* what;
    unsigned mode;
    bool open_drain;
    unsigned pull;
    bool odr;
    std::optional<bool> driven;
    bool level, floating;
  };
  const Case cases[] = {
      {"push-pull output at 1", kOut, false, kPullDown, true, true, true, false},
      {"push-pull output at 0", kOut, false, kPullUp, false, false, false, false},
      {"open-drain output at 0", kOut, true, kPullUp, false, false, false, false},
      {"open-drain output at 1, pull-up", kOut, true, kPullUp, true, std::nullopt, true, false},
      {"open-drain output at 1, no pull", kOut, true, kNoPull, true, std::nullopt, false, true},
      {"input, pull-up", kIn, false, kPullUp, true, std::nullopt, true, false},
      {"input, pull-down", kIn, false, kPullDown, true, std::nullopt, false, false},
      {"input, no pull", kIn, false, kNoPull, true, std::nullopt, false, true},
      // Analog mode disconnects the pull resistors (RM0090 8.3.12).
      {"analog, pull-up set", kAnalog, false, kPullUp, true, std::nullopt, false, true},
      // No peripheral output reaches PE3 on any function that the board models.
      {"alternate function nobody drives, pull-up", kAf, false, kPullUp, false, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stm32f407 fresh;
    HostAttachment on(fresh);
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOEEN;
    set_up_pin3(c.mode, c.open_drain, c.pull, c.odr);
    Gpio& port = fresh.gpio(kPortE);
    EXPECT_EQ(port.chip_output(3), c.driven);
    EXPECT_EQ(port.chip_drives(3), c.driven.has_value());
    EXPECT_EQ(port.level(3), c.level);
    EXPECT_EQ(port.floating(3), c.floating);
    EXPECT_EQ(port.pin(3).floating(), c.floating);
    EXPECT_EQ((GPIOE->IDR >> 3) & 1u, c.level ? 1u : 0u);
  }
}

// Nothing holds a floating line, so it stays where it was: after the chip lets go of a pin it
// drove high, it still reads high, until a pull or a device moves it.
TEST_F(PinModel, AFloatingLineKeepsItsLastLevel) {
  set_up_pin3(kOut, false, kNoPull, true);
  ASSERT_TRUE(e.level(3));
  int edges = 0;
  e.pin(3).subscribe([&](bool) { ++edges; });
  GPIOE->MODER = kIn << 6;
  EXPECT_TRUE(e.floating(3));
  EXPECT_TRUE(e.level(3));
  EXPECT_EQ(GPIOE->IDR & (1u << 3), 1u << 3);
  EXPECT_EQ(edges, 0);
  e.drive(3, false);  // a device pulls the line low
  EXPECT_FALSE(e.floating(3));
  EXPECT_FALSE(e.level(3));
  e.drive(3, std::nullopt);  // and lets go: low it stays
  EXPECT_TRUE(e.floating(3));
  EXPECT_FALSE(e.level(3));
  GPIOE->PUPDR = kPullUp << 6;
  EXPECT_FALSE(e.floating(3));
  EXPECT_TRUE(e.level(3));
  GPIOE->PUPDR = 0;
  EXPECT_TRUE(e.level(3));
  EXPECT_EQ(edges, 2);
  // The level the board's wiring gives a floating line, where it gives one.
  e.set_idle_level(3, false);
  EXPECT_FALSE(e.level(3));
  EXPECT_TRUE(e.floating(3));
}

// What a device drives is kept while the chip drives the pin over it, and shows the moment the
// chip lets go; driving the same again changes nothing, whatever came between.
TEST_F(PinModel, ADevicesDriveIsKeptUnderTheChipsAndShowsWhenTheChipLetsGo) {
  struct Step {
    const char* what;
    enum { kDrive, kMode } act;
    std::optional<bool> drive;  // kDrive: what the device does
    unsigned mode;              // kMode: PE3's new mode (ODR 0)
    bool level, floating;
  };
  const Step steps[] = {
      {"device drives high", Step::kDrive, true, 0, true, false},
      {"chip drives low over it", Step::kMode, {}, kOut, false, false},
      {"device drives high again", Step::kDrive, true, 0, false, false},
      {"device drives low under the chip", Step::kDrive, false, 0, false, false},
      {"chip lets go: the device's low", Step::kMode, {}, kIn, false, false},
      {"device drives low again", Step::kDrive, false, 0, false, false},
      {"device drives high", Step::kDrive, true, 0, true, false},
      {"chip drives low, device lets go", Step::kMode, {}, kOut, false, false},
      {"device released under the chip", Step::kDrive, std::nullopt, 0, false, false},
      {"device released again", Step::kDrive, std::nullopt, 0, false, false},
      {"chip lets go: nothing holds it", Step::kMode, {}, kIn, false, true},
      {"device drives high once more", Step::kDrive, true, 0, true, false},
  };
  set_up_pin3(kIn, false, kNoPull, false);
  int edges = 0;
  bool last = e.level(3);
  e.pin(3).subscribe([&](bool level) {
    ++edges;
    last = level;
  });
  int expected_edges = 0;
  bool expected_last = last;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.act == Step::kDrive) {
      e.drive(3, step.drive);
    } else {
      GPIOE->MODER = step.mode << 6;
    }
    if (step.level != expected_last) ++expected_edges;
    expected_last = step.level;
    EXPECT_EQ(e.level(3), step.level);
    EXPECT_EQ(e.floating(3), step.floating);
    EXPECT_EQ((GPIOE->IDR >> 3) & 1u, step.level ? 1u : 0u);
    EXPECT_EQ(edges, expected_edges);
    EXPECT_EQ(last, step.level);
  }
}

// A device that lets go of a pin the chip does not drive leaves it to the pull (none in analog
// mode), else to the level the board's wiring gives a floating line, else floating where the
// device left it (the HD44780 lets go of its data lines at the end of every nibble it reads).
TEST_F(PinModel, ADeviceLettingGoLeavesThePinToThePullOrItFloats) {
  struct Case {
    const char* what;
    unsigned mode, pull;
    std::optional<bool> idle;
    bool driven;
    bool level, floating;
  };
  const Case cases[] = {
      {"input, pull-up, device low", kIn, kPullUp, std::nullopt, false, true, false},
      {"input, pull-down, device high", kIn, kPullDown, std::nullopt, true, false, false},
      {"input, pull-down, idle high, device high", kIn, kPullDown, true, true, false, false},
      {"input, no pull, device high", kIn, kNoPull, std::nullopt, true, true, true},
      {"input, no pull, device low", kIn, kNoPull, std::nullopt, false, false, true},
      {"input, no pull, idle low, device high", kIn, kNoPull, false, true, false, true},
      {"analog, pull-up set, device low", kAnalog, kPullUp, std::nullopt, false, false, true},
      {"analog, pull-down set, idle high, device low", kAnalog, kPullDown, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stm32f407 fresh;
    HostAttachment on(fresh);
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOEEN;
    set_up_pin3(c.mode, false, c.pull, false);
    Gpio& port = fresh.gpio(kPortE);
    port.drive(3, c.driven);
    if (c.idle) port.set_idle_level(3, *c.idle);
    ASSERT_EQ(port.level(3), c.driven) << "the device's level, under no chip output";
    std::vector<bool> heard;
    port.pin(3).subscribe([&](bool level) { heard.push_back(level); });
    port.drive(3, std::nullopt);
    EXPECT_EQ(port.level(3), c.level);
    EXPECT_EQ(port.floating(3), c.floating);
    EXPECT_EQ((GPIOE->IDR >> 3) & 1u, c.level ? 1u : 0u);
    EXPECT_EQ(heard, c.level == c.driven ? std::vector<bool>{} : std::vector<bool>{c.level});
  }
}

// With the port's clock off (RCC_AHB1ENR) its registers take no write, output writes included,
// and each write is reported: firmware that forgot the clock must not see its pins move.
TEST_F(PinModel, WritesWithThePortsClockOffAreIgnoredAndReported) {
  struct Case {
    const char* what;
    void (*write)();
  };
  const Case cases[] = {
      {"BSRR", [] { GPIOE->BSRRL = 1u << 3; }},
      {"ODR", [] { GPIOE->ODR = 1u << 3; }},
      {"MODER", [] { GPIOE->MODER = 0x55555555u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stm32f407 fresh;
    HostAttachment on(fresh);
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOEEN;
    set_up_pin3(kOut, false, kNoPull, false);
    RCC->AHB1ENR &= ~RCC_AHB1ENR_GPIOEEN;
    const size_t findings = fresh.diagnostics().findings().size();
    c.write();
    EXPECT_EQ(fresh.diagnostics().findings().size(), findings + 1);
    RCC->AHB1ENR |= RCC_AHB1ENR_GPIOEEN;
    EXPECT_FALSE(fresh.gpio(kPortE).level(3));
    EXPECT_EQ(GPIOE->ODR, 0u);
    EXPECT_EQ(GPIOE->MODER, kOut << 6);
  }
}

TEST_F(PinModel, OutputChangesAreAnnouncedButNotTheDevicesOwn) {
  std::vector<int> heard;
  e.on_output_change([&](int pin) { heard.push_back(pin); });
  GPIOE->MODER = kOut << 6;  // driven low now
  GPIOE->BSRRL = 1u << 3;    // driven high
  GPIOE->OSPEEDR = 3u << 6;  // no change of drive
  GPIOE->OTYPER = 1u << 3;   // open drain at 1: released
  GPIOE->PUPDR = kPullUp << 6;
  GPIOE->MODER = kAnalog << 6;  // still released; the pull no longer acts
  e.drive(3, true);             // a device: not the chip's output
  GPIOE->ODR = 1u << 5;         // pin 5 is an input: nothing changes there, pin 3 is analog
  EXPECT_EQ(heard, (std::vector<int>{3, 3, 3, 3, 3}));
  EXPECT_EQ(e.active_pull(3), kNoPull);
  EXPECT_EQ(e.pull(3), kPullUp);
}

// Output listeners, plain calls (what the I2C lines take) and callables mixed, are told in the
// order they came, each of what chip_output() and active_pull() give as it is told: also after
// one before it had the pin set up afresh, which all of them hear first.
TEST_F(PinModel, OutputListenersHearInTheirOrderWhatThePinIsThen) {
  struct Heard {
    char who;
    int8_t chip;
    unsigned pull;
    bool as_the_port_gives;
    bool operator==(const Heard&) const = default;
  };
  std::vector<Heard> heard;
  auto note = [&heard](char who, Gpio& port, int pin, int8_t chip, unsigned pull) {
    const std::optional<bool> out = port.chip_output(pin);
    const int8_t now = out ? static_cast<int8_t>(*out) : int8_t{-1};
    heard.push_back({who, chip, pull, now == chip && port.active_pull(pin) == pull});
  };
  struct Plain {
    decltype(note)* noted;
    char who;
  };
  auto plain = [](void* self, Gpio& port, int pin, int8_t chip, unsigned pull) {
    const Plain& p = *static_cast<Plain*>(self);
    (*p.noted)(p.who, port, pin, chip, pull);
  };
  Plain a{&note, 'a'}, c{&note, 'c'};
  bool set_up_again = true;
  e.on_output_change(Gpio::OutputCall{plain, &a});
  e.on_output_change([&](int pin) {
    const std::optional<bool> out = e.chip_output(pin);
    note('b', e, pin, out ? static_cast<int8_t>(*out) : int8_t{-1}, e.active_pull(pin));
    if (std::exchange(set_up_again, false)) GPIOE->PUPDR = kPullUp << 6;
  });
  e.on_output_change(Gpio::OutputCall{plain, &c});
  GPIOE->MODER = kOut << 6;  // driven low; 'b' then pulls it up as well
  EXPECT_EQ(heard, (std::vector<Heard>{{'a', 0, kNoPull, true},
                                       {'b', 0, kNoPull, true},
                                       {'a', 0, kPullUp, true},
                                       {'b', 0, kPullUp, true},
                                       {'c', 0, kPullUp, true},
                                       {'c', 0, kPullUp, true}}));
  // An output data write that changes the push-pull pin reaches the plain calls as well.
  heard.clear();
  GPIOE->ODR = 1u << 3;
  EXPECT_EQ(heard, (std::vector<Heard>{{'a', 1, kPullUp, true}, {'b', 1, kPullUp, true}, {'c', 1, kPullUp, true}}));
}

// The output data writes as the bus hands them over (word, halfword or byte at its offset):
// BSRR's set half wins over its reset half, BSRRH resets by a halfword, a byte of ODR changes
// only its eight pins, ODR's upper half is reserved. Every pin whose level changed is heard
// once, and only those.
TEST_F(PinModel, OutputWritesSetTheirPinsAndOnlyThoseChangeLevel) {
  GPIOE->MODER = 0x55555555u;  // all sixteen pins outputs, all low
  std::array<int, Gpio::kPins> edges{};
  for (int pin = 0; pin < Gpio::kPins; ++pin) e.pin(pin).subscribe([&edges, pin](bool) { ++edges[pin]; });
  struct Case {
    const char* what;
    uint32_t offset;
    unsigned size;
    uint32_t value;
    uint32_t odr;      // ODR and the pins' levels after the write
    uint32_t changed;  // the pins heard
  };
  const Case cases[] = {
      {"BSRR sets", 0x18, 4, 0x0000'8011u, 0x8011u, 0x8011u},
      {"BSRR resets", 0x18, 4, 0x0010'0000u, 0x8001u, 0x0010u},
      {"BSRR: set wins over reset", 0x18, 4, 0x8000'8000u, 0x8001u, 0},
      {"BSRR: set and reset of different pins", 0x18, 4, 0x0001'0002u, 0x8002u, 0x0003u},
      {"BSRRH halfword resets", 0x1A, 2, 0x8000u, 0x0002u, 0x8000u},
      {"BSRRL halfword sets", 0x18, 2, 0x0300u, 0x0302u, 0x0300u},
      {"ODR word", 0x14, 4, 0x0000'F00Fu, 0xF00Fu, 0xF30Du},
      {"ODR: the upper half is reserved", 0x14, 4, 0xFFFF'F00Fu, 0xF00Fu, 0},
      {"ODR upper byte alone", 0x15, 1, 0x0Au, 0x0A0Fu, 0xFA00u},
      {"ODR lower byte alone", 0x14, 1, 0x00u, 0x0A00u, 0x000Fu},
      {"ODR upper halfword write is ignored", 0x16, 2, 0xFFFFu, 0x0A00u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edges.fill(0);
    e.write(c.offset, c.size, c.value);
    EXPECT_EQ(e.odr(), c.odr);
    EXPECT_EQ(GPIOE->IDR, c.odr);
    for (int pin = 0; pin < Gpio::kPins; ++pin) EXPECT_EQ(edges[pin], (c.changed >> pin) & 1u) << "pin " << pin;
  }
}

// NRST puts every register back: the pins are floating inputs again, except the debug port's,
// which come up in their alternate function with their pulls (RM0090 8.4: PA13 pull-up, PA14
// pull-down, PA15 pull-up, PB3 none, PB4 pull-up). What devices drive stays, and so does the
// level of a line nothing holds.
TEST_F(PinModel, ResetLeavesFloatingInputsAndTheDebugPins) {
  Gpio& a = board.gpio(kPortA);
  Gpio& b = board.gpio(kPortB);
  GPIOE->ODR = 0x0009u;
  GPIOE->MODER = (kOut << 0) | (kOut << 6) | (kOut << 8);
  GPIOE->PUPDR = kPullDown << 0;
  GPIOE->AFR[0] = 0x12345678u;
  GPIOE->OTYPER = 1u << 8;
  e.drive(10, true);
  GPIOA->MODER = 0;
  GPIOA->PUPDR = 0;
  ASSERT_TRUE(e.level(0) && e.level(3) && !e.level(4));
  e.reset();
  a.reset();
  b.reset();
  EXPECT_EQ(GPIOE->MODER, 0u);
  EXPECT_EQ(GPIOE->PUPDR, 0u);
  EXPECT_EQ(GPIOE->OTYPER, 0u);
  EXPECT_EQ(GPIOE->ODR, 0u);
  EXPECT_EQ(GPIOE->AFR[0], 0u);
  EXPECT_EQ(GPIOA->MODER, 0xA8000000u);
  EXPECT_EQ(GPIOA->PUPDR, 0x64000000u);
  EXPECT_EQ(GPIOA->OSPEEDR, 0x0C000000u);
  EXPECT_EQ(GPIOB->MODER, 0x00000280u);
  EXPECT_EQ(GPIOB->PUPDR, 0x00000100u);
  EXPECT_EQ(GPIOB->OSPEEDR, 0x000000C0u);
  for (int pin : {0, 3, 4}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(e.chip_output(pin), std::nullopt);
    EXPECT_TRUE(e.floating(pin));
  }
  EXPECT_TRUE(e.level(0));  // floating at the level the chip left
  EXPECT_TRUE(e.level(3));
  EXPECT_FALSE(e.level(4));
  EXPECT_TRUE(e.level(10));  // the device still drives it
  EXPECT_FALSE(e.floating(10));
  EXPECT_TRUE(a.level(13));
  EXPECT_FALSE(a.level(14));
  EXPECT_FALSE(a.floating(14));
  EXPECT_TRUE(a.level(15));
  EXPECT_TRUE(b.floating(3));
  EXPECT_TRUE(b.level(4));
  EXPECT_EQ(GPIOE->IDR, (1u << 0) | (1u << 3) | (1u << 10));
}

}  // namespace
}  // namespace sim
