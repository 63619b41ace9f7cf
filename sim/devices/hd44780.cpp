/*
 * Joins the pin bus and the controller into one module, and keeps a copy of the visible glass so
 * that its listener runs only when the characters shown differ.
 */
#include "hd44780.h"

namespace sim {

Hd44780::Hd44780(Gpio& port, Hd44780Pins pins, Clock& clock, Diagnostics& diagnostics, Attachment attachment,
                 Hd44780Timing timing, Hd44780ExecutionTimes times)
    : controller_(clock, diagnostics, times), bus_(port, pins, clock, diagnostics, controller_, attachment, timing) {
  shown_ = glass_now();
  controller_.on_change([this] { rows_may_have_changed(); });
}

void Hd44780::disconnect() {
  bus_.disconnect();
  rows_may_have_changed();
}

void Hd44780::power_cycle() {
  bus_.release();
  controller_.power_cycle();
}

void Hd44780::rows_may_have_changed() {
  // While the bus is not connected this is the blank glass, so a disconnect notifies only if
  // something was showing.
  const Glass& now_shown = glass_now();
  if (now_shown == shown_) return;
  shown_ = now_shown;
  if (on_change_) on_change_();
}

}  // namespace sim
