#include "recorder.h"

#include <cstdio>

#include "views.h"

namespace sim::app {

std::string format_duration(Picos t) {
  if (t == 0) return "0";
  // Milliseconds with nine decimals are picoseconds: nothing is rounded away.
  const Picos whole = t / ms(1);
  Picos fraction = t % ms(1);
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fraction));
    std::string f = digits;
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out + "ms";
}

Recorder::Recorder(std::vector<std::string> board, std::string title) {
  text_ = "# Recorded by quilmor-sim from " + title + ": each line is an action as it took effect.\n";
  for (const auto& key_value : board) text_ += "0 board " + key_value + "\n";
}

bool Recorder::write_to(const std::string& path) {
  file_.emplace(path, std::ios::binary | std::ios::trunc);
  if (!*file_) return false;
  *file_ << text_ << std::flush;
  return file_->good();
}

void Recorder::record(Picos t, const scenario::Action& action) {
  // Board settings apply before the firmware runs; they were written at the top.
  if (std::holds_alternative<scenario::BoardSetting>(action) || ended_) return;
  if (std::holds_alternative<scenario::End>(action)) ended_ = true;
  add(format_duration(t) + " " + describe(action));
}

std::string Recorder::text_ending_at(Picos t) const {
  if (ended_) return text_;
  return text_ + format_duration(t) + " end\n";
}

void Recorder::add(const std::string& line) {
  text_ += line + "\n";
  if (file_) *file_ << line << '\n' << std::flush;
}

}  // namespace sim::app
