#include "input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

std::optional<std::string> check_input_file(const std::string& path, const char* what, uint64_t max_bytes) {
  const std::string name = printable(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return name + ": cannot open " + what + " (" + std::strerror(errno) + ")";
  if (S_ISDIR(st.st_mode)) return name + ": is a directory, not " + what;
  if (!S_ISREG(st.st_mode)) return name + ": is not a regular file, so it cannot be " + what;
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return name + ": " + std::to_string(st.st_size) + " bytes is too large for " + what + " (at most " +
           std::to_string(max_bytes) + ")";
  if (::access(path.c_str(), R_OK) != 0) return name + ": cannot read " + what + " (" + std::strerror(errno) + ")";
  return std::nullopt;
}

bool same_file(const std::string& path, const std::string& other) {
  struct stat a {}, b {};
  if (::stat(path.c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7E) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace sim
