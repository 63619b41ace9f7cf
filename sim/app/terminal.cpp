#include "terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace sim::app {

bool Terminal::stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool Terminal::stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

Terminal::Terminal() {
  if (stdin_is_terminal() && tcgetattr(STDIN_FILENO, &saved_) == 0) {
    termios raw = saved_;
    // No line editing, no echo, no signals: Ctrl-C arrives as a key, so the screen is always
    // restored on the way out.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  // Alternate screen, cursor hidden, cleared.
  std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H", stdout);
  std::fflush(stdout);
}

Terminal::~Terminal() {
  std::fputs("\x1b[?25h\x1b[?1049l", stdout);
  std::fflush(stdout);
  if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::optional<Key> Terminal::poll() {
  if (!raw_) return std::nullopt;
  auto next_byte = [](int wait_ms) -> std::optional<unsigned char> {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) <= 0) return std::nullopt;
    unsigned char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1) return std::nullopt;
    return c;
  };
  const auto first = next_byte(0);
  if (!first) return std::nullopt;
  if (*first != 0x1b) return Key{KeyCode::kCharacter, static_cast<char>(*first)};
  // Arrow keys arrive as ESC [ A..D (or ESC O A..D); their bytes follow at once.
  const auto second = next_byte(5);
  if (!second || (*second != '[' && *second != 'O')) return Key{KeyCode::kCharacter, 0x1b};
  const auto third = next_byte(5);
  if (!third) return Key{KeyCode::kCharacter, 0x1b};
  switch (*third) {
    case 'A': return Key{KeyCode::kUp};
    case 'B': return Key{KeyCode::kDown};
    case 'C': return Key{KeyCode::kRight};
    case 'D': return Key{KeyCode::kLeft};
    default: return Key{KeyCode::kCharacter, 0x1b};
  }
}

}  // namespace sim::app
