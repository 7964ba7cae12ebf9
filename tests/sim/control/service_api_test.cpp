// The driver service over the control plane, in-process: whether it
// serves, down and up, a restart now and one set on the clock, as the
// service's switch is told them.
#include "sim/control/service_api.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/control/control_plane_fixture.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

TEST_F(ManualClockControlTest, TheServiceIsSwitchedAsAsked) {
  struct Step {
    Row row;
    const char* said;  // what the switch's hooks did for it
  };
  const Step steps[] = {
      {{"as it starts",
        "GET",
        "/api/service",
        "",
        200,
        R"({"serving":true,"back_at":null,"restarts":[]})",
        {kJson[0]}},
       ""},
      {{"down", "PUT", "/api/service", R"({"serving":false})", 200,
        R"("serving":false)"},
       "stop "},
      {{"up", "PUT", "/api/service", R"({"serving":true})", 200,
        R"("serving":true)"},
       "serve "},
      {{"a restart now, back in 2 s", "POST", "/api/service/restart",
        R"({"down_ms":2000,"home":true})", 200,
        R"({"serving":false,"back_at":2000,"restarts":[]})"},
       "stop "},
      {{"back once the clock is there, homed", "POST", "/api/clock/advance",
        R"({"ms":2000})", 200, R"("t":2000)"},
       "home serve "},
      {{"a restart set for later", "POST", "/api/service/restart",
        R"({"down_ms":500,"at_ms":9000})", 200,
        R"("restarts":[{"at_ms":9000,"down_ms":500,"home":false}])"},
       "set@9000 "},
      {{"one whose time has passed", "POST", "/api/service/restart",
        R"({"down_ms":500,"at_ms":1000})", 409,
        "at_ms: t 1000 ms has passed; the clock is at 2000 ms"},
       ""},
      {{"serving as a word", "PUT", "/api/service", R"({"serving":"no"})", 400,
        "serving: true or false"},
       ""},
      {{"a restart for no given time", "POST", "/api/service/restart",
        R"({"home":true})", 400, "down_ms: how long the service is down"},
       ""},
  };
  for (const Step& step : steps) {
    service_said_.clear();
    Check(control_, step.row);
    EXPECT_EQ(service_said_, step.said) << step.row.what;
  }
  EXPECT_TRUE(Get("/api/service").at("serving").get<bool>());
}

}  // namespace
