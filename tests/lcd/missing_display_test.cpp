// Without a working display the driver must give up on the busy flag and let the arm go on.
#include "lcd_fixture.h"

namespace lcdtest {
namespace {

sim::Picos time_of(sim::Clock& clock, const std::function<void()>& action) {
  const sim::Picos start = clock.now();
  action();
  return clock.now() - start;
}

class NoAnswer : public ::testing::TestWithParam<Attachment> {};

TEST_P(NoAnswer, AWriteGivesUpAfterTheBoundedWaitAndLaterOnesDoNotStall) {
  LcdBoard b(GetParam());
  sim::Clock& clock = b.board.clock();
  const sim::Picos init = time_of(clock, [&] { b.power_up_and_init(); });
  // The counted start-up waits (44.3 ms at their floor of 7 cycles a pass), then one full busy
  // wait; the other four commands retry briefly.
  EXPECT_LT(init, sim::ms(55));

  // Each later byte polls only long enough for an ordinary instruction.
  const sim::Picos screen = time_of(clock, [&] {
    lcd_strxy(text("System OFF Press"), 0, 0);
    lcd_strxy(text("C+Z 2s to Start"), 0, 1);
  });
  EXPECT_LT(screen, sim::ms(5)) << "33 bytes";
  EXPECT_EQ(b.lcd->rows(), (std::array<std::string, 2>{std::string(16, ' '), std::string(16, ' ')}));
}

INSTANTIATE_TEST_SUITE_P(Display, NoAnswer, ::testing::Values(Attachment::kMissing, Attachment::kFloatingData),
                         [](const auto& param_info) { return param_info.param == Attachment::kMissing ? "Missing" : "FloatingData"; });

TEST(MissingDisplay, ACableComingLooseCostsOneBoundedWaitThenTheArmGoesOn) {
  LcdBoard b;
  b.power_up_and_init();
  lcd_strxy(text("X:"), 0, 0);
  b.lcd->disconnect();
  sim::Clock& clock = b.board.clock();
  const sim::Picos first = time_of(clock, [] { lcd_writecommand(0x01); });
  EXPECT_GE(first, sim::us(2160)) << "a slow controller's clear must not be cut short";
  EXPECT_LE(first, sim::ms(12));
  // A pass of the status screen (some 40 bytes) then costs little beside the loop's 50 ms.
  const sim::Picos pass = time_of(clock, [] {
    for (unsigned char x : {2, 9}) {
      for (unsigned char y : {0, 1}) {
        lcd_strxy(text("    "), x, y);
        lcd_intxy(-123, x, y);
      }
    }
    lcd_intxy(1, 15, 0);
    lcd_intxy(0, 15, 1);
  });
  EXPECT_LT(pass, sim::ms(6));
  RecordProperty("first_wait_us", std::to_string(sim::to_us(first)));
  RecordProperty("pass_us", std::to_string(sim::to_us(pass)));
  std::printf("first bounded wait %.0f us, one status pass %.0f us\n", sim::to_us(first), sim::to_us(pass));
  EXPECT_TRUE(b.board.diagnostics().empty()) << b.board.diagnostics().describe();
}

}  // namespace
}  // namespace lcdtest
