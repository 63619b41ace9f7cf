#include "tick_log.h"

#include "vorn_stm32f4_delay.h"

namespace timebase_test {

void TickLog::note(const char* who, void* user) {
  if (open_ != nullptr) open_->events_.push_back({who, VORN_Time, user});
}

std::vector<void*> TickLog::users(const std::string& who) const {
  std::vector<void*> out;
  for (const Event& e : events_)
    if (e.who == who) out.push_back(e.user);
  return out;
}

std::vector<uint32_t> TickLog::times(const std::string& who) const {
  std::vector<uint32_t> out;
  for (const Event& e : events_)
    if (e.who == who) out.push_back(e.time);
  return out;
}

}  // namespace timebase_test

// This program supplies the tick's optional hook (the image does not).
extern "C" void VORN_DELAY_1msHandler(void) { timebase_test::TickLog::note("hook", nullptr); }
