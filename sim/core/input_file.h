// Files a person hands the virtual board (an image, a scenario): checked before anything reads
// them, so that a directory, a device, a FIFO or a file too large for what it claims to be is
// refused with one line instead of a hang, an abort or an exhausted memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Why `path` cannot be read as `what` ("the image", "the scenario file") of at most
// `max_bytes`, or nullopt. Only regular files pass.
std::optional<std::string> check_input_file(const std::string& path, const char* what, uint64_t max_bytes);

// The same file (device and inode) as `other`; false when either does not exist.
bool same_file(const std::string& path, const std::string& other);

// Text from outside (a path, a word of a scenario) made safe for a one-line message: control
// bytes, NUL and bytes above 0x7E shown as \xNN, a backslash as \\.
std::string printable(std::string_view text);

}  // namespace sim
