// quilmor-sim --vcd read by the real sigrok-cli, as a capture of a logic analyser on the board
// would be: the I2C decoder and the Nunchuk decoder on PB6/PB7, the PWM decoder on each servo
// pin, and what they find against the trace of the same run and what the scenario set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "vcd_support.h"

namespace vcd_test {
namespace {

// One run of the firmware under nunchuk_states.scn, with its trace (bus events included) and
// its waveforms.
struct Capture {
  std::string vcd, trace;
  std::vector<nlohmann::json> events;
};

Capture capture(const std::string& extra = "") {
  Capture c{temp_path("pins.vcd"), temp_path("trace.jsonl"), {}};
  const CommandResult r = run_command(sim_program() + " --image '" + QUILMOR_IMAGE + "' --scenario '" +
                                      scenario("nunchuk_states.scn") + "' --bus --trace '" + c.trace + "' --vcd '" +
                                      c.vcd + "'" + extra);
  EXPECT_EQ(r.status, 0) << r.out;
  c.events = trace_events(c.trace);
  return c;
}

std::string hex(const std::string& json_hex) {  // "0xF0" -> "F0"
  return json_hex.substr(2);
}

TEST(Waveforms, I2cDecoderReadsEveryTransferOfTheTrace) {
  const Capture c = capture();
  // What the trace's bus events say, in the words of sigrok's I2C decoder.
  std::vector<std::string> expected;
  for (const auto& e : c.events) {
    if (e["event"] != "i2c") continue;
    const std::string kind = e["kind"];
    if (kind == "start") expected.push_back("Start");
    else if (kind == "stop") expected.push_back("Stop");
    else if (kind == "address")
      expected.push_back(std::string("Address ") + (e["read"] ? "read" : "write") + ": " + hex(e["address"]));
    else if (kind == "byte")
      expected.push_back(std::string("Data ") + (e["read"] ? "read" : "write") + ": " + hex(e["byte"]));
  }
  ASSERT_GT(expected.size(), 13u * 8u);  // the handshake and thirteen reports at least
  std::vector<std::string> decoded;
  const std::regex item("i2c-1: (Start|Start repeated|Stop|Address (read|write): [0-9A-F]{2}|Data (read|write): [0-9A-F]{2})$");
  for (const auto& line : sigrok(c.vcd, "-P i2c:scl=PB6:sda=PB7 -A i2c")) {
    std::smatch m;
    if (std::regex_search(line, m, item)) decoded.push_back(m[1]);
  }
  EXPECT_EQ(decoded, expected);
}

TEST(Waveforms, NunchukDecoderSeesTheHandshake) {
  const Capture c = capture();
  std::vector<std::string> writes;
  for (const auto& line : sigrok(c.vcd, "-P i2c:scl=PB6:sda=PB7,nunchuk -A nunchuk"))
    if (auto at = line.find("Nunchuk write: "); at != std::string::npos) writes.push_back(line.substr(at + 15));
  // 0x55 to register 0xF0, then 0x01 to 0xFB: the unencrypted start; then a 0x00 request
  // before every report read.
  ASSERT_GE(writes.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 5),
            (std::vector<std::string>{"0xF0", "0x55", "0xFB", "0x01", "0x00"}));
}

// sigrok's Nunchuk decoder (libsigrokdecode 0.5.3) decodes the first report of a capture only:
// after register 0x05 it counts on from 1. Each report is therefore decoded from a capture that
// starts just before it.
TEST(Waveforms, NunchukDecoderReportsWhatTheScenarioSet) {
  const Capture c = capture();
  std::vector<double> read_starts_ms;  // the START of each read transaction
  double last_start = 0;
  for (const auto& e : c.events) {
    if (e["event"] != "i2c") continue;
    if (e["kind"] == "start") last_start = e["t_ms"];
    if (e["kind"] == "address" && e["read"]) read_starts_ms.push_back(last_start);
  }
  ASSERT_GE(read_starts_ms.size(), 13u);
  const std::string text = read_file(c.vcd);
  struct Case {
    size_t read;  // counted from 1, well inside the reads that carry the state
    const char* summary;
  };
  // Joystick bytes as set; the accelerometer's 10-bit counts as set; a button shown pressed
  // (its bit 0) when held.
  for (const Case& k : {Case{4, "Analog stick: 124/132, accelerometer: 510/578/670, Z: not pressed, C: not pressed"},
                        Case{7, "Analog stick: 247/20, accelerometer: 300/700/1023, Z: not pressed, C: pressed"},
                        Case{12, "Analog stick: 1/255, accelerometer: 0/512/200, Z: pressed, C: not pressed"}}) {
    SCOPED_TRACE("read " + std::to_string(k.read));
    const auto from_ns = static_cast<uint64_t>(std::llround(read_starts_ms[k.read - 1] * 1e6)) - 2000;
    const std::string window = temp_path("read" + std::to_string(k.read) + ".vcd");
    test_support::write_file("read" + std::to_string(k.read) + ".vcd", vcd_from(text, from_ns));
    const auto lines = sigrok(window, "-P i2c:scl=PB6:sda=PB7,nunchuk -A nunchuk=summary");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string("nunchuk-1: ") + k.summary);
  }
}

TEST(Waveforms, PwmDecoderMeasuresTheTracePulsesAndFiftyHertz) {
  const Capture c = capture();
  const char* pins[] = {"PA0", "PA1", "PD12", "PD13", "PC6", "PC7"};
  std::string decoders;
  for (const char* pin : pins) decoders += std::string(" -P pwm:data=") + pin;
  decoders += " -A pwm=duty-cycle --protocol-decoder-samplenum";
  // "SS-ES pwm-N: D%": a period from SS to ES (samples) whose duty cycle is D.
  const std::regex period(R"(^(\d+)-(\d+) pwm-(\d+): ([0-9.]+)%$)");
  std::map<std::string, int> periods;
  for (const auto& line : sigrok(c.vcd, decoders)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, period)) << line;
    const std::string pin = pins[std::stoi(m[3]) - 1];
    const double start_us = std::stod(m[1]) * kSampleUs, length_us = (std::stod(m[2]) - std::stod(m[1])) * kSampleUs;
    const double width_us = std::stod(m[4]) / 100.0 * length_us;
    SCOPED_TRACE(pin + " period at " + std::to_string(start_us) + " us");
    EXPECT_NEAR(length_us, 20000.0, 1.0);
    // The width the trace last announced for the pin before this pulse.
    double traced = -1;
    for (const auto& e : c.events)
      if (e["event"] == "pulse" && e["pin"] == pin && double(e["t_ms"]) * 1000.0 <= start_us + width_us + 1.0)
        traced = e["us"];
    EXPECT_NEAR(width_us, traced, 1.0);
    ++periods[pin];
  }
  // The servos pulse from the arm's switch-on at about 6.1 s to the end at 6.67 s.
  for (const char* pin : pins) EXPECT_GE(periods[pin], 20) << pin;
}

TEST(Waveforms, ChosenPinsOnlyInTheirOrder) {
  const std::string vcd = temp_path("chosen.vcd");
  const CommandResult r = run_command(sim_program() + " --image '" + QUILMOR_IMAGE + "' --until 100ms --vcd '" + vcd +
                                      "' --vcd-pins pd4,PB7,PD4 --trace /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string text = read_file(vcd);
  std::vector<std::string> vars;
  const std::regex var(R"(\$var wire 1 (\S+) (\S+) \$end)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), var); it != std::sregex_iterator(); ++it)
    vars.push_back((*it)[2]);
  EXPECT_EQ(vars, (std::vector<std::string>{"PD4", "PB7"}));
  EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
  // The display's start-up: E (the first wire, "!") rises and falls within the first 100 ms.
  EXPECT_NE(text.find("\n1!\n"), std::string::npos);
  EXPECT_NE(text.find("\n0!\n"), std::string::npos);
}

TEST(Waveforms, RefusedOutputsAndPins) {
  const std::string scn = scenario("nunchuk_states.scn");
  const std::string before = read_file(scn);
  const std::string image = std::string(" --image '") + QUILMOR_IMAGE + "'";
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::string vcd = temp_path("refused.vcd");
  for (const Case& k : {
           Case{" --vcd '" + vcd + "' --vcd-pins PB6,PZ9", 2, "--vcd-pins: 'PZ9' is not a pin"},
           Case{" --vcd '" + vcd + "' --vcd-pins PB16", 2, "--vcd-pins: 'PB16' is not a pin"},
           Case{" --vcd '" + vcd + "' --vcd-pins PB6,,PB7", 2, "--vcd-pins: an empty pin name"},
           Case{" --scenario '" + scn + "' --vcd '" + scn + "'", 1, "the waveforms would overwrite the scenario"},
           Case{" --vcd " + std::string(QUILMOR_IMAGE), 1, "the waveforms would overwrite the image"},
           Case{" --vcd '" + vcd + "' --trace '" + vcd + "'", 2, "the waveforms and the trace cannot be one file"},
           Case{" --vcd - --until 10ms", 2, "--vcd writes its waveforms to a file"},
           Case{" --vcd /dev/full --until 500ms --trace /dev/null", 1, "/dev/full: cannot write the waveforms"},
       }) {
    SCOPED_TRACE(k.args);
    const CommandResult r = run_command(sim_program() + image + k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_NE(r.out.find(k.message), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  EXPECT_EQ(read_file(scn), before);
}

}  // namespace
}  // namespace vcd_test
