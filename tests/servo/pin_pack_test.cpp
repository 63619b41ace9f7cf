// Every timer channel on every pin pack: the pin's mode and function in the GPIO model, the
// pulse that then appears on it, and the refusals that touch no pin.
#include <array>
#include <string>

#include "board_fixture.h"
#include "vorn_stm32f4_gpio.h"
#include "vorn_stm32f4_pwm.h"

namespace servo_test {
namespace {

struct Entry {
  int timer;
  int channel;  // 1..4
  int pack;     // 1..3
  char port;
  int pin;
  unsigned af;
};

// The alternate-function map of the STM32F407 (datasheet table 9), by pack.
constexpr Entry kEntries[] = {
    {1, 1, 1, 'A', 8, 1},   {1, 1, 2, 'E', 9, 1},   {1, 2, 1, 'A', 9, 1},   {1, 2, 2, 'E', 11, 1},
    {1, 3, 1, 'A', 10, 1},  {1, 3, 2, 'E', 13, 1},  {1, 4, 1, 'A', 11, 1},  {1, 4, 2, 'E', 14, 1},
    {2, 1, 1, 'A', 0, 1},   {2, 1, 2, 'A', 5, 1},   {2, 1, 3, 'A', 15, 1},  {2, 2, 1, 'A', 1, 1},
    {2, 2, 2, 'B', 3, 1},   {2, 3, 1, 'A', 2, 1},   {2, 3, 2, 'B', 10, 1},  {2, 4, 1, 'A', 3, 1},
    {2, 4, 2, 'B', 11, 1},  {3, 1, 1, 'A', 6, 2},   {3, 1, 2, 'B', 4, 2},   {3, 1, 3, 'C', 6, 2},
    {3, 2, 1, 'A', 7, 2},   {3, 2, 2, 'B', 5, 2},   {3, 2, 3, 'C', 7, 2},   {3, 3, 1, 'B', 0, 2},
    {3, 3, 2, 'C', 8, 2},   {3, 4, 1, 'B', 1, 2},   {3, 4, 2, 'C', 9, 2},   {4, 1, 1, 'B', 6, 2},
    {4, 1, 2, 'D', 12, 2},  {4, 2, 1, 'B', 7, 2},   {4, 2, 2, 'D', 13, 2},  {4, 3, 1, 'B', 8, 2},
    {4, 3, 2, 'D', 14, 2},  {4, 4, 1, 'B', 9, 2},   {4, 4, 2, 'D', 15, 2},  {5, 1, 1, 'A', 0, 2},
    {5, 1, 2, 'H', 10, 2},  {5, 2, 1, 'A', 1, 2},   {5, 2, 2, 'H', 11, 2},  {5, 3, 1, 'A', 2, 2},
    {5, 3, 2, 'H', 12, 2},  {5, 4, 1, 'A', 3, 2},   {5, 4, 2, 'I', 0, 2},   {8, 1, 1, 'C', 6, 3},
    {8, 1, 2, 'I', 5, 3},   {8, 2, 1, 'C', 7, 3},   {8, 2, 2, 'I', 6, 3},   {8, 3, 1, 'C', 8, 3},
    {8, 3, 2, 'I', 7, 3},   {8, 4, 1, 'C', 9, 3},   {8, 4, 2, 'I', 2, 3},   {9, 1, 1, 'A', 2, 3},
    {9, 1, 2, 'E', 5, 3},   {9, 2, 1, 'A', 3, 3},   {9, 2, 2, 'E', 6, 3},   {10, 1, 1, 'B', 8, 3},
    {10, 1, 2, 'F', 6, 3},  {11, 1, 1, 'B', 9, 3},  {11, 1, 2, 'F', 7, 3},  {12, 1, 1, 'B', 14, 9},
    {12, 1, 2, 'H', 6, 9},  {12, 2, 1, 'B', 15, 9}, {12, 2, 2, 'H', 9, 9},  {13, 1, 1, 'A', 6, 9},
    {13, 1, 2, 'F', 8, 9},  {14, 1, 1, 'A', 7, 9},  {14, 1, 2, 'F', 9, 9},
};
static_assert(std::size(kEntries) == 67);

constexpr int kTimerChannels[15] = {0, 4, 4, 4, 4, 4, 0, 0, 4, 2, 1, 1, 2, 1, 1};

TIM_TypeDef* timer(int n) {
  TIM_TypeDef* const timers[] = {nullptr, TIM1, TIM2, TIM3, TIM4,  TIM5,  TIM6, TIM7,
                                 TIM8,    TIM9, TIM10, TIM11, TIM12, TIM13, TIM14};
  return timers[n];
}

const Entry* find(int t, int ch, int pack) {
  for (const Entry& e : kEntries) {
    if (e.timer == t && e.channel == ch && e.pack == pack) return &e;
  }
  return nullptr;
}

// Everything a pin set-up could change: every port's configuration registers and the registry.
struct PinState {
  std::array<std::array<uint32_t, 6>, 11> ports;
  std::array<uint16_t, 11> used;
  uint32_t ahb1enr;
  bool operator==(const PinState&) const = default;
};

PinState snapshot(sim::Stm32f407& board) {
  PinState s{};
  for (int p = 0; p < 11; ++p) {
    sim::Gpio& g = board.gpio(p);
    uint32_t moder = 0, afrl = 0, afrh = 0, pupdr = 0, ospeedr = 0, otyper = 0;
    for (int n = 0; n < 16; ++n) {
      moder |= g.mode(n) << (2 * n);
      pupdr |= g.pull(n) << (2 * n);
      ospeedr |= g.speed(n) << (2 * n);
      otyper |= static_cast<uint32_t>(g.open_drain(n)) << n;
      (n < 8 ? afrl : afrh) |= g.alternate(n) << ((n & 7) * 4);
    }
    s.ports[p] = {moder, otyper, ospeedr, pupdr, afrl, afrh};
    s.used[p] = GPIO_UsedPins[p];
  }
  s.ahb1enr = board.rcc().ahb1enr();
  return s;
}

class PinPacks : public ServoBoard {};

TEST_F(PinPacks, EveryEntryPutsItsPinInTheTimersFunctionAndCarriesThePulse) {
  for (const Entry& e : kEntries) {
    const std::string name = "TIM" + std::to_string(e.timer) + " CH" + std::to_string(e.channel) + " pack " +
                             std::to_string(e.pack) + " P" + e.port + std::to_string(e.pin);
    SCOPED_TRACE(name);
    // A fresh chip per entry: pins shared between timers must not see each other's set-up.
    test_support::ClockedBoard fresh;
    sim::Stm32f407& chip = fresh.board;
    std::fill(std::begin(GPIO_UsedPins), std::end(GPIO_UsedPins), 0);
    const int port = e.port - 'A';
    const PinState before = snapshot(chip);

    VORN_PWM_TIM_t r{};
    ASSERT_EQ(VORN_PWM_InitTimer(timer(e.timer), &r, 50.0), VORN_PWM_Result_Ok);
    ASSERT_EQ(VORN_PWM_InitChannel(&r, static_cast<VORN_PWM_Channel_t>(e.channel - 1),
                                   static_cast<VORN_PWM_PinsPack_t>(e.pack - 1)),
              VORN_PWM_Result_Ok);
    sim::Gpio& g = chip.gpio(port);
    EXPECT_EQ(g.mode(e.pin), 2u);
    EXPECT_EQ(g.alternate(e.pin), e.af);
    EXPECT_FALSE(g.open_drain(e.pin));
    EXPECT_EQ(g.pull(e.pin), 0u);
    EXPECT_EQ(g.speed(e.pin), 3u);
    EXPECT_EQ(GPIO_UsedPins[port], 1u << e.pin);
    EXPECT_TRUE(chip.rcc().ahb1enr() & (1u << port));

    // Exactly that pin changed.
    PinState after = snapshot(chip);
    after.ports[port] = before.ports[port];
    after.used[port] = 0;
    after.ahb1enr = before.ahb1enr | (1u << port);
    PinState expected = before;
    expected.ahb1enr |= 1u << port;
    EXPECT_TRUE(after == expected);

    // And the channel really comes out there.
    sim::Servo meter(chip.clock(), chip.gpio(port).pin(e.pin));
    ASSERT_EQ(VORN_PWM_SetChannelMicros(&r, static_cast<VORN_PWM_Channel_t>(e.channel - 1), 1000), VORN_PWM_Result_Ok);
    chip.clock().advance_to(chip.clock().now() + sim::ms(60));
    EXPECT_NEAR(meter.pulse_us(), 1000.0, 1.0);
    EXPECT_NEAR(meter.frequency_hz(), 50.0, 0.01);
    EXPECT_TRUE(chip.diagnostics().empty()) << chip.diagnostics().describe();
  }
}

TEST_F(PinPacks, RefusalsTouchNoPin) {
  for (int t = 1; t <= 14; ++t) {
    if (kTimerChannels[t] == 0) continue;
    VORN_PWM_TIM_t r{};
    r.TIM = timer(t);
    for (int ch = 1; ch <= 6; ++ch) {
      for (int pack = 1; pack <= 5; ++pack) {
        if (find(t, ch, pack) != nullptr) continue;
        SCOPED_TRACE("TIM" + std::to_string(t) + " CH" + std::to_string(ch) + " pack " + std::to_string(pack));
        const VORN_PWM_Result_t expected =
            ch > kTimerChannels[t] ? VORN_PWM_Result_ChannelNotValid : VORN_PWM_Result_PinNotValid;
        const PinState before = snapshot(board);
        EXPECT_EQ(VORN_PWM_InitChannel(&r, static_cast<VORN_PWM_Channel_t>(ch - 1),
                                       static_cast<VORN_PWM_PinsPack_t>(pack - 1)),
                  expected);
        EXPECT_TRUE(snapshot(board) == before);
      }
    }
    // The largest 8-bit values as well.
    EXPECT_EQ(VORN_PWM_InitChannel(&r, static_cast<VORN_PWM_Channel_t>(255), VORN_PWM_PinsPack_1),
              VORN_PWM_Result_ChannelNotValid);
    EXPECT_EQ(VORN_PWM_InitChannel(&r, VORN_PWM_Channel_1, static_cast<VORN_PWM_PinsPack_t>(255)),
              VORN_PWM_Result_PinNotValid);
  }
}

TEST_F(PinPacks, InitChannelReadsOnlyTheTimerOfTheRecord) {
  VORN_PWM_TIM_t r;
  std::memset(&r, 0x33, sizeof r);
  r.TIM = TIM2;
  const VORN_PWM_TIM_t before = r;
  ASSERT_EQ(VORN_PWM_InitChannel(&r, VORN_PWM_Channel_1, VORN_PWM_PinsPack_3), VORN_PWM_Result_Ok);
  EXPECT_TRUE(same_bytes(r, before));
  EXPECT_EQ(board.gpio(kPortA).alternate(15), 1u);
  EXPECT_EQ(board.gpio(kPortA).mode(15), 2u);
}

}  // namespace
}  // namespace servo_test
