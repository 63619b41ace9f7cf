// What ran inside the tick, in order. The tick's optional hook takes no argument at all, so the
// hook this test program supplies, and the timer callbacks that want to, report to the one log
// a test has open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timebase_test {

class TickLog {
 public:
  struct Event {
    std::string who;
    uint32_t time;  // VORN_Time when it ran
    void* user;
  };

  TickLog() { open_ = this; }
  ~TickLog() { open_ = nullptr; }
  TickLog(const TickLog&) = delete;
  TickLog& operator=(const TickLog&) = delete;

  // Appends to the open log, if any.
  static void note(const char* who, void* user);

  const std::vector<Event>& events() const { return events_; }
  std::vector<void*> users(const std::string& who) const;
  std::vector<uint32_t> times(const std::string& who) const;
  void clear() { events_.clear(); }

 private:
  static inline TickLog* open_ = nullptr;
  std::vector<Event> events_;
};

}  // namespace timebase_test
