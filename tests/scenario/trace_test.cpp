// The JSON-lines shape of every trace event.
#include <gtest/gtest.h>

#include <sstream>

#include "scenario/trace.h"

namespace sim::scenario {
namespace {

TEST(TraceJson, EachEventHasItsShape) {
  struct Case {
    Event event;
    const char* json;
  };
  const Case cases[] = {
      {LcdEvent{ms(250), {"System OFF Press", "C+Z 2s to Start "}},
       R"({"event":"lcd","t_ms":250.0,"rows":["System OFF Press","C+Z 2s to Start "]})"},
      {PulseEvent{ns(8'123'456'789), "PA0", "shoulder_h", 1400.0, 90.0},
       R"({"event":"pulse","t_ms":8123.456789,"pin":"PA0","joint":"shoulder_h","us":1400.0,"deg":90.0})"},
      {PulseEvent{ms(1), "PD13", "wrist_v", 965.5, 46.55},
       R"({"event":"pulse","t_ms":1.0,"pin":"PD13","joint":"wrist_v","us":965.5,"deg":46.55})"},
      {PulseEvent{ms(7), "PC6", "wrist_r", 0.0, 0.0, "floating"},
       R"({"event":"pulse","t_ms":7.0,"pin":"PC6","joint":"wrist_r","us":0.0,"deg":0.0,"state":"floating"})"},
      {PulseEvent{ms(8), "PC6", "wrist_r", 1500.0, 100.0, "pulsing"},
       R"({"event":"pulse","t_ms":8.0,"pin":"PC6","joint":"wrist_r","us":1500.0,"deg":100.0,"state":"pulsing"})"},
      {SnapshotEvent{ms(2), "on", {"X:0    Y:0    C0", "R:0    P:0    Z0"}, {{"PA0", 1400.0}, {"PC7", 0.0}}},
       R"({"event":"snapshot","t_ms":2.0,"label":"on","lcd":["X:0    Y:0    C0","R:0    P:0    Z0"],"pulses_us":{"PA0":1400.0,"PC7":0.0}})"},
      // Each pin's state beside its number: the pulse stays a number, 0 when there is none.
      {SnapshotEvent{ms(2), "off", {"a", "b"}, {{"PA0", 0.0, "floating"}, {"PD12", 0.0, "low"}, {"PC7", 1400.0, "pulsing"}}},
       R"({"event":"snapshot","t_ms":2.0,"label":"off","lcd":["a","b"],"pulses_us":{"PA0":0.0,"PD12":0.0,"PC7":1400.0},)"
       R"("pin_states":{"PA0":"floating","PD12":"low","PC7":"pulsing"}})"},
      {I2cEvent{us(10), "I2C1", "address", 0x52, std::nullopt, true, true},
       R"({"event":"i2c","t_ms":0.01,"bus":"I2C1","kind":"address","address":"0x52","read":true,"ack":true})"},
      {I2cEvent{us(20), "I2C1", "byte", std::nullopt, 0x7F, true, false},
       R"({"event":"i2c","t_ms":0.02,"bus":"I2C1","kind":"byte","byte":"0x7F","read":true,"ack":false})"},
      {I2cEvent{us(10), "I2C1", "stop", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"event":"i2c","t_ms":0.01,"bus":"I2C1","kind":"stop"})"},
      {FaultEvent{ms(3), "HardFault", 0x080001F4, 0xFFFFFFF9, 0x40005400u, "bus fault", {{ms(3), true, 0x40005400, 0x1, 4}}},
       R"({"event":"fault","t_ms":3.0,"exception":"HardFault","pc":"0x080001F4","lr":"0xFFFFFFF9","address":"0x40005400","detail":"bus fault","recent":[{"t_ms":3.0,"op":"write","address":"0x40005400","size":4,"value":"0x00000001"}]})"},
      {DiagnosticEvent{ms(4), "RCC", "PLL enabled with \"PLLN\" out of range"},
       R"({"event":"diagnostic","t_ms":4.0,"source":"RCC","message":"PLL enabled with \"PLLN\" out of range"})"},
      {ErrorEvent{ms(5), "t.scn:2: no read 9"}, R"({"event":"error","t_ms":5.0,"message":"t.scn:2: no read 9"})"},
      {EndEvent{ms(10'000), 1'680'000'000, 0.1234},
       R"({"event":"end","t_ms":10000.0,"cycles":1680000000,"wall_s":0.123})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.event), c.json);
}

TEST(TraceJson, DisplayCharactersOutsideAsciiAreEscaped) {
  // The HD44780's ROM puts katakana and symbols above 0x7F; JSON must stay valid.
  const std::string row = std::string("deg") + static_cast<char>(0xDF) + "\\\"" + std::string(10, ' ');
  EXPECT_EQ(to_json(LcdEvent{0, {row, std::string(16, ' ')}}),
            R"({"event":"lcd","t_ms":0.0,"rows":["deg\u00df\\\"          ","                "]})");
}

TEST(TraceJson, WallTimeCanBeLeftOutForComparison) {
  EXPECT_EQ(to_json(EndEvent{ms(1), 16000, 2.5}, false), R"({"event":"end","t_ms":1.0,"cycles":16000})");
  Trace trace{{LcdEvent{0, {"a", "b"}}, EndEvent{ms(1), 5, 9.9}}};
  EXPECT_EQ(trace.json_lines(false),
            "{\"event\":\"lcd\",\"t_ms\":0.0,\"rows\":[\"a\",\"b\"]}\n{\"event\":\"end\",\"t_ms\":1.0,\"cycles\":5}\n");
  std::ostringstream out;
  TraceWriter writer(out, false);
  for (const auto& event : trace.events) writer.write(event);
  EXPECT_EQ(out.str(), trace.json_lines(false));
}

TEST(TraceJson, TimesAreExactMilliseconds) {
  EXPECT_EQ(format_ms(0), "0.0");
  EXPECT_EQ(format_ms(ns(1)), "0.000001");
  EXPECT_EQ(format_ms(ms(123'456'789)), "123456789.0");
  EXPECT_EQ(format_ms(ms(1) + 999), "1.0");  // below a nanosecond is not shown
  EXPECT_EQ(format_ms(ms(35'966) + ns(989'151)), "35966.989151");
  EXPECT_EQ(format_ms(ms(2) + us(500)), "2.5");
  EXPECT_EQ(format_ms(ns(10'200)), "0.0102");
}

}  // namespace
}  // namespace sim::scenario
