// The terminal for the live view: raw keyboard input without echo, the alternate screen, and
// everything put back as it was on the way out.
#pragma once

#include <termios.h>

#include <optional>

namespace sim::app {

enum class KeyCode { kUp, kDown, kLeft, kRight, kCharacter };
struct Key {
  KeyCode code;
  char ch = 0;  // for KeyCode::kCharacter
};

class Terminal {
 public:
  // Raw input only when standard input is a terminal too.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  static bool stdout_is_terminal();
  static bool stdin_is_terminal();

  // The next key pressed, if any, without waiting.
  std::optional<Key> poll();

 private:
  bool raw_ = false;
  termios saved_{};
};

}  // namespace sim::app
