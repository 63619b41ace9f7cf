// What the page POSTs as inputs: each accepted body becomes the actions it names, and a body
// outside a Nunchuk's ranges is refused with a reason instead of reaching the board.
#include <gtest/gtest.h>

#include "views.h"
#include "web_server.h"

namespace sim::app {
namespace {

TEST(WebInput, BodiesBecomeActions) {
  struct Case {
    const char* body;
    std::vector<std::string> actions;  // as scenario text
  };
  const Case cases[] = {
      {R"({"stick":[255,0]})", {"stick 255 0"}},
      {R"({"accel":[0,512,1023]})", {"accel 0 512 1023"}},
      {R"({"buttons":{"c":true,"z":false}})", {"buttons c"}},
      {R"({"buttons":{"z":true}})", {"buttons z"}},
      {R"({"plug":false})", {"unplug"}},
      {R"({"plug":true})", {"plug"}},
      {R"({"reset":true})", {"reset"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto actions = input_actions(c.body, error);
    ASSERT_TRUE(actions) << c.body << ": " << error;
    std::vector<std::string> text;
    for (const auto& a : *actions) text.push_back(describe(a));
    EXPECT_EQ(text, c.actions) << c.body;
  }
}

TEST(WebInput, OutOfRangeOrMalformedIsRefused) {
  for (const char* body : {R"({"stick":[256,0]})", R"({"stick":[-1,0]})", R"({"stick":[1]})", R"({"stick":[1.5,2]})",
                           R"({"accel":[0,0,1024]})", R"({"accel":"up"})", R"({"plug":1})", R"({"buttons":true})",
                           R"({"jump":true})", "[1,2]", "not json", ""}) {
    std::string error;
    EXPECT_FALSE(input_actions(body, error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
}

TEST(WebState, TheReportIsDecodedAsItsWireFormat) {
  LiveState state;
  state.lcd = {"System OFF Press", "C+Z 2s to Start "};
  // X 0x7F, Y 0x81, accel high bits 0x80 0x90 0xB0; byte 5: Z low bits 3, Y 2, X 1, C pressed
  // (bit 1 clear), Z released (bit 0 set).
  state.nunchuk = {0x7F, 0x81, 0x80, 0x90, 0xB0, 0b11'10'01'0'1};
  const std::string json = state_json(state);
  for (const char* part : {R"("x":127)", R"("y":129)", R"("ax":513)", R"("ay":578)", R"("az":707)", R"("c":true)",
                           R"("z":false)", R"("lcd":["System OFF Press","C+Z 2s to Start "])"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

}  // namespace
}  // namespace sim::app
