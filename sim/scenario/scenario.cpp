#include "scenario.h"

#include "../board/board_settings.h"
#include "../core/input_file.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace sim::scenario {
namespace {

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::string quoted(std::string_view word) { return "'" + printable(word) + "'"; }

// One line's parse: its words and a way to say what is wrong with them.
class LineParser {
 public:
  LineParser(const std::string& source, int line, std::vector<std::string_view> words)
      : source_(source), line_(line), words_(std::move(words)) {}

  Step parse(std::string note) {
    size_t next = 0;
    when_ = parse_when(next);
    if (next >= words_.size()) fail("a step needs an action after its time");
    const std::string_view keyword = words_[next++];
    args_ = std::vector<std::string_view>(words_.begin() + static_cast<long>(next), words_.end());
    Action action = parse_action(keyword);
    return Step{when_, std::move(action), line_, std::move(note)};
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ScenarioError(printable(source_) + ":" + std::to_string(line_) + ": " + what);
  }

  When parse_when(size_t& next) {
    const std::string_view first = words_[next++];
    if (first == "read") {
      if (next >= words_.size()) fail("'read' needs the number of a report read, as in 'read 3'");
      const std::string_view count = words_[next++];
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
      if (ec != std::errc() || end != count.data() + count.size() || n == 0)
        fail("'read' needs a report read counted from 1, not " + quoted(count));
      return AfterRead{n};
    }
    if (first.starts_with('+')) {
      const auto delay = parse_duration(first.substr(1));
      if (!delay) fail("bad relative time " + quoted(first) + " (write +100ms, +1.5s)");
      return AfterPrevious{*delay};
    }
    const auto t = parse_duration(first);
    if (!t) fail("bad time " + quoted(first) + " (write 0, 250ms, 1.5s, +100ms or read N)");
    return AtTime{*t};
  }

  void expect_args(size_t count, const char* usage) const {
    if (args_.size() != count) fail(std::string("expected '") + usage + "'");
  }

  unsigned number(std::string_view word, unsigned max, const char* what, int base = 10) const {
    int b = base;
    std::string_view digits = word;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      b = 16;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, b);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > max)
      fail(std::string(what) + " " + quoted(word) + " is not a number from 0 to " + std::to_string(max));
    return value;
  }

  Action parse_action(std::string_view keyword) {
    if (keyword == "report") {
      expect_args(6, "report B0 B1 B2 B3 B4 B5 (six hex bytes)");
      Report report{};
      for (size_t i = 0; i < 6; ++i)
        report.bytes[i] = static_cast<uint8_t>(number(args_[i], 0xFF, "report byte", 16));
      return report;
    }
    if (keyword == "stick") {
      expect_args(2, "stick X Y (bytes, 128 is the centre)");
      return Stick{static_cast<uint8_t>(number(args_[0], 255, "stick X")),
                   static_cast<uint8_t>(number(args_[1], 255, "stick Y"))};
    }
    if (keyword == "accel") {
      expect_args(3, "accel X Y Z (10-bit counts, 512 is zero g)");
      return Accel{static_cast<uint16_t>(number(args_[0], 1023, "accel X")),
                   static_cast<uint16_t>(number(args_[1], 1023, "accel Y")),
                   static_cast<uint16_t>(number(args_[2], 1023, "accel Z"))};
    }
    if (keyword == "buttons") {
      if (args_.empty()) fail("expected 'buttons c z', 'buttons c', 'buttons z' or 'buttons none'");
      Buttons buttons{false, false};
      if (args_.size() == 1 && args_[0] == "none") return buttons;
      for (const auto word : args_) {
        if (word != "c" && word != "z") fail("unknown button " + quoted(word) + " (c, z or none)");
        bool& held = word == "c" ? buttons.c : buttons.z;
        if (held) fail("button " + quoted(word) + " named twice");
        held = true;
      }
      return buttons;
    }
    if (keyword == "unplug") {
      expect_args(0, "unplug");
      return Unplug{};
    }
    if (keyword == "plug") {
      expect_args(0, "plug");
      return Plug{};
    }
    if (keyword == "snapshot") {
      if (args_.size() != 1) fail("expected 'snapshot LABEL' (one word)");
      return Snapshot{std::string(args_[0])};
    }
    if (keyword == "end") {
      expect_args(0, "end");
      return End{};
    }
    if (keyword == "reset") {
      expect_args(0, "reset");
      return Reset{};
    }
    if (keyword == "board") {
      if (args_.size() != 1) fail("expected 'board KEY=VALUE' (one setting a line)");
      const auto* at = std::get_if<AtTime>(&when_);
      if (at == nullptr || at->t != 0) fail("a board setting applies before the firmware runs: write it at time 0");
      BoardSettings scratch;
      if (auto problem = scratch.apply(args_[0])) fail(*problem);
      return BoardSetting{std::string(args_[0])};
    }
    fail("unknown action " + quoted(keyword) +
         " (report, stick, accel, buttons, unplug, plug, snapshot, end, reset, board)");
  }

  const std::string& source_;
  int line_;
  std::vector<std::string_view> words_;
  std::vector<std::string_view> args_;
  When when_;
};

}  // namespace

Scenario parse_scenario(std::string_view text, const std::string& source) {
  Scenario scenario{source, {}};
  int line_number = 0;
  size_t start = 0;
  std::string comment_above;  // comment lines since the last step or blank line
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++line_number;
    start = end + 1;
    std::string comment;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      comment = trimmed(line.substr(hash + 1));
      line = line.substr(0, hash);
    }
    auto words = split_words(line);
    if (words.empty()) {
      if (comment.empty()) {
        comment_above.clear();
      } else {
        comment_above += (comment_above.empty() ? "" : " ") + comment;
      }
      continue;
    }
    std::string note = comment.empty() ? std::move(comment_above) : std::move(comment);
    comment_above.clear();
    scenario.steps.push_back(LineParser(source, line_number, std::move(words)).parse(std::move(note)));
  }
  return scenario;
}

Scenario load_scenario(const std::string& path) {
  if (auto problem = check_input_file(path, "the scenario file", kMaxScenarioBytes)) throw ScenarioError(*problem);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(printable(path) + ": cannot open the scenario file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ScenarioError(printable(path) + ": cannot read the scenario file");
  return parse_scenario(text.str(), path);
}

std::string_view action_name(const Action& action) {
  struct Namer {
    std::string_view operator()(const Report&) const { return "report"; }
    std::string_view operator()(const Stick&) const { return "stick"; }
    std::string_view operator()(const Accel&) const { return "accel"; }
    std::string_view operator()(const Buttons&) const { return "buttons"; }
    std::string_view operator()(const Unplug&) const { return "unplug"; }
    std::string_view operator()(const Plug&) const { return "plug"; }
    std::string_view operator()(const Snapshot&) const { return "snapshot"; }
    std::string_view operator()(const End&) const { return "end"; }
    std::string_view operator()(const BoardSetting&) const { return "board"; }
    std::string_view operator()(const Reset&) const { return "reset"; }
  };
  return std::visit(Namer{}, action);
}

}  // namespace sim::scenario
