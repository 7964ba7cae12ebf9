// Faults and delays over the control plane: set, read back whole, cleared,
// and the calls they take.
#include "sim/control/fault_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/control/control_plane_fixture.h"
#include "sim/service/fault_entries.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

// What GET /api/faults and /api/delays give goes back unchanged with PUT,
// whole or an entry at a time; DELETE clears every one; a table with one
// bad entry changes nothing.
TEST_F(ControlPlaneTest, FaultsAndDelaysRoundTripAndClearWhole) {
  // Set on the table itself and not by PUT, so that the GETs below show what the table holds.
  // kpdZoom gets both a failure and a delay, which lets the test see that clearing one kind leaves
  // the other.
  faults_.SetEntries(
      "kpdLight",
      {ptz_test::Failure(grpc::StatusCode::UNAVAILABLE, "lamp", 2)});
  faults_.SetEntries("kpdZoom",
                     {ptz_test::Failure(grpc::StatusCode::ABORTED, "")});
  faults_.SetDelay("kpdPan", 200ms);
  faults_.SetDelay("kpdZoom", 50ms);
  // Both answers are kept to serve later as the bodies of the PUTs that restore them, and as what
  // must then come back.
  const Json faults = Get("/api/faults");
  const Json delays = Get("/api/delays");
  // ASSERT and not EXPECT: were these tables empty, the round trip below would prove nothing. The
  // second holds the delays of kpdPan and kpdZoom.
  ASSERT_EQ(faults.size(), 3u);  // the command line's kpdTilt too
  ASSERT_EQ(delays.size(), 2u);

  Check(control_, {"all faults cleared",
                   "DELETE",
                   "/api/faults",
                   "",
                   200,
                   "\"ok\"",
                   {{"Host", "localhost"}}});
  // The failure given on the command line goes with the rest; nothing brings it back but a PUT.
  EXPECT_EQ(Get("/api/faults"), Json::object());
  EXPECT_EQ(Get("/api/delays"), delays);  // delays stay
  Check(control_, {"all delays cleared",
                   "DELETE",
                   "/api/delays",
                   "",
                   200,
                   "\"ok\"",
                   {{"Host", "localhost"}}});
  EXPECT_EQ(Get("/api/delays"), Json::object());

  Check(control_, {"faults put back", "PUT", "/api/faults", faults.dump(), 200,
                   R"({"kpdLight":{"code":14,)"});
  Check(control_, {"delays put back", "PUT", "/api/delays", delays.dump(), 200,
                   R"({"kpdPan":{"ms":200},"kpdZoom":{"ms":50}})"});
  // Compared as JSON values, so the order of members does not matter, but a field lost or added on
  // the way would show.
  EXPECT_EQ(Get("/api/faults"), faults);
  EXPECT_EQ(Get("/api/delays"), delays);
  // An entry as GET gave it, name and all.
  Check(control_,
        {"an entry put back", "PUT", "/api/faults/light",
         faults.at("kpdLight").dump(), 200,
         R"("code":14,"name":"UNAVAILABLE","message":"lamp","times":2)"});
  // A code may be given by name only, in either case: data_loss is 15. It also adds an entry for
  // kpdFocus, so the table no longer equals faults from here on.
  Check(control_, {"a name alone", "PUT", "/api/faults/focus",
                   R"({"name":"data_loss"})", 200, R"("code":15)"});

  // Three of the tables put a good entry before the bad one, and that entry differs from what is
  // set now: kpdLight holds a message and "times":2, and kpdPan a delay of 200 ms and not 5. Had
  // the good part been stored before the bad part was found, the comparisons below would show it.
  // The errors give the method's full name even where the request used the short one.
  const Row bad[] = {
      {"a table of no method", "PUT", "/api/faults",
       R"({"kpdLight":{"code":14},"kpdSpin":{"code":14}})", 400,
       "unknown method: kpdSpin"},
      {"a bad entry after a good one", "PUT", "/api/faults",
       R"({"light":{"code":14},"pan":{"code":99}})", 400, "kpdPan: code:"},
      {"an entry not an object", "PUT", "/api/faults", R"({"pan":14})", 400,
       "kpdPan: a JSON object"},
      {"a name that is not the code", "PUT", "/api/faults/pan",
       R"({"code":14,"name":"ABORTED"})", 400, "name: ABORTED is not code 14"},
      {"a table not an object", "PUT", "/api/faults", "[]", 400,
       "JSON object, by method"},
      {"a delay table with a bad delay", "PUT", "/api/delays",
       R"({"pan":{"ms":5},"tilt":{"ms":-1}})", 400, "kpdTilt: ms:"},
      {"a delay entry with a stray field", "PUT", "/api/delays",
       R"({"pan":{"ms":5,"times":2}})", 400, "kpdPan: unknown field: times"},
  };
  // Read afresh, because the kpdFocus entry put above is not in faults.
  const Json faults_now = Get("/api/faults");
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/faults"), faults_now);
  EXPECT_EQ(Get("/api/delays"), delays);

  // Failures put on methods that have delays, whole or one, leave them.
  Check(control_, {"faults put over delays", "PUT", "/api/faults",
                   faults.dump(), 200, R"({"kpdLight":{"code":14,)"});
  // kpdPan has had a delay but no failure so far; the new failure must stand beside the 200 ms and
  // not replace it.
  Check(control_, {"an entry put over a delay", "PUT", "/api/faults/pan",
                   R"({"code":10})", 200, R"("code":10)"});
  EXPECT_EQ(Get("/api/delays"), delays);
}

// A method may hold several entries, holds among them: a list goes in as
// one request and comes back unchanged, whole or by method, and neither the
// delays' table nor its clearing touches them.
TEST_F(ControlPlaneTest, SeveralEntriesPerMethodRoundTripBesideTheDelays) {
  // Written just as GET gives it, with code, name and message all present, so that it can be
  // compared directly further down. The entries are a failure for two calls, a refusal that lets
  // one matching call pass first, and a hold without a failure.
  const std::string lamp =
      R"([{"code":14,"name":"UNAVAILABLE","message":"lamp","times":2,)"
      R"("argument":"on"},{"state":false,"argument":"off","after":1},)"
      R"({"delay_ms":60000,"argument":"on","times":1}])";
  // A list is answered under "faults", while a single entry, as in the next check, has its fields
  // beside the method.
  Check(control_, {"a list for one method", "PUT", "/api/faults/light", lamp,
                   200, R"({"method":"kpdLight","faults":[{"code":14,)"});
  Check(control_, {"a hold with a failure", "PUT", "/api/faults/zoom",
                   R"({"code":"aborted","delay_ms":250})", 200,
                   R"({"method":"kpdZoom","code":10,"name":"ABORTED",)"
                   R"("message":"","delay_ms":250})"});
  Check(control_, {"a plain delay", "PUT", "/api/delays/light", R"({"ms":40})",
                   200, R"({"method":"kpdLight","ms":40})"});
  const Json faults = Get("/api/faults");
  // The plain delay of 40 ms put on the same method must not turn up here, though the list has a
  // hold of its own. Arrays compare in order, so the order of the entries is kept too.
  EXPECT_EQ(faults.at("kpdLight"), Json::parse(lamp));

  // The delays' whole table, put or cleared, leaves every entry as it was:
  // refusal, argument, after and hold included.
  Check(control_, {"delays put whole", "PUT", "/api/delays",
                   R"({"pan":{"ms":5}})", 200, R"({"kpdPan":{"ms":5}})"});
  // The table just put names only kpdPan, so the plain delay of kpdLight is gone, but its hold of
  // 60000 ms belongs to the faults and stays.
  EXPECT_EQ(Get("/api/faults"), faults);
  Check(control_,
        {"delays cleared", "DELETE", "/api/delays", "", 200, "\"ok\""});
  EXPECT_EQ(Get("/api/faults"), faults);
  EXPECT_EQ(Get("/api/delays"), Json::object());

  // Cleared first, so that the comparison after the PUT can only pass if the PUT rebuilt every
  // entry.
  Check(control_,
        {"faults cleared", "DELETE", "/api/faults", "", 200, "\"ok\""});
  Check(control_, {"the whole table put back", "PUT", "/api/faults",
                   faults.dump(), 200, "\"kpdLight\":[{"});
  EXPECT_EQ(Get("/api/faults"), faults);

  std::string too_many = "[";
  // i runs from 0 to 64, which makes 65 entries, one past the bound. Each would be good by itself,
  // so only their number can be refused.
  for (int i = 0; i < 65; ++i)
    too_many += (i ? "," : "") + std::string("{\"code\":14}");
  too_many += "]";
  // Entries are counted from 0, so "entry 1" is the second in the list. A hold of 0 ms is refused
  // here, unlike a plain delay of 0 ms, and 3600001 is one past an hour.
  const Row bad[] = {
      {"a bad entry in a list", "PUT", "/api/faults/light",
       R"([{"code":14},{"code":99}])", 400, "entry 1: code:"},
      {"a list's entry not an object", "PUT", "/api/faults",
       R"({"light":[{"code":14},7]})", 400, "kpdLight: entry 1: a JSON object"},
      {"too many entries", "PUT", "/api/faults/light", too_many, 400,
       "at most 64 entries"},
      {"a hold of nothing", "PUT", "/api/faults/light", R"({"delay_ms":0})",
       400, "delay_ms:"},
      {"a hold past an hour", "PUT", "/api/faults/light",
       R"({"delay_ms":3600001})", 400, "delay_ms:"},
      {"nothing but a count", "PUT", "/api/faults/light", R"({"times":2})", 400,
       "code:"},
  };
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/faults"), faults);
}

// A fault may refuse instead of failing, and pick its calls by argument and
// by how many pass first; what GET gives says so, and goes back with PUT.
TEST_F(ControlPlaneTest, FaultsRefuseAndPickTheirCalls) {
  // A later row for the same method replaces the earlier one, so kpdFocus ends with argument "0"
  // and kpdZoom with its list of two. Answers give the settled form: "-0" becomes "0" for focus
  // steps and "nega" for a direction, while "after":0 and "home":false say nothing new and are
  // left out.
  const Row good[] = {
      {"a refusal", "PUT", "/api/faults/pan", R"({"state":false,"times":1})",
       200, R"({"method":"kpdPan","state":false,"times":1})"},
      {"the lamp-on call fails twice after three good ones", "PUT",
       "/api/faults/light",
       R"({"code":14,"message":"lamp","argument":"on","after":3,"times":2})",
       200,
       R"({"method":"kpdLight","code":14,"name":"UNAVAILABLE",)"
       R"("message":"lamp","times":2,"argument":"on","after":3})"},
      {"focus steps as the journal spells them", "PUT", "/api/faults/focus",
       R"({"code":2,"argument":"-9223372036854775808"})", 200,
       R"("argument":"-9223372036854775808")"},
      {"a direction outside the names", "PUT", "/api/faults/tilt",
       R"({"state":false,"argument":"7"})", 200, R"("argument":"7")"},
      {"focus steps of minus zero, which the journal spells 0", "PUT",
       "/api/faults/focus", R"({"code":2,"argument":"-0"})", 200,
       R"("argument":"0")"},
      {"a direction of minus zero, which the journal names nega", "PUT",
       "/api/faults/zoom", R"({"code":2,"argument":"-0"})", 200,
       R"("argument":"nega")"},
      {"reset's flag", "PUT", "/api/faults/reset",
       R"({"code":13,"argument":"true","after":0})", 200,
       R"({"method":"kpdReset","code":13,"name":"INTERNAL","message":"",)"
       R"("argument":"true"})"},
      {"the service down at the fifth zoom-in, homed, then for no time", "PUT",
       "/api/faults/zoom",
       R"([{"down_ms":2000,"home":true,"argument":"posi","after":4,)"
       R"("times":1},{"down_ms":0,"home":false}])",
       200,
       R"({"method":"kpdZoom","faults":[{"down_ms":2000,"home":true,)"
       R"("times":1,"argument":"posi","after":4},{"down_ms":0}]})"},
  };
  for (const Row& row : good) Check(control_, row);
  const Json faults = Get("/api/faults");
  // The whole entry is compared, which shows that a refusal comes back without a code, name or
  // message.
  EXPECT_EQ(faults.at("kpdPan"), Json::parse(R"({"state":false,"times":1})"));
  // Put over the same table without clearing it: the settled forms must be read back as the very
  // entries they came from.
  Check(control_, {"all of it put back", "PUT", "/api/faults", faults.dump(),
                   200, R"("kpdLight":{"code":14,)"});
  EXPECT_EQ(Get("/api/faults"), faults);

  // An argument must be spelled as the journal would for that method, or it is refused: "05" is
  // not how 5 is written, and "2" is a direction that has a name, while "7" above has none and is
  // taken as a number. down_ms may reach a day, 86400000, where a hold ends at an hour, and it
  // goes with neither a code nor a hold.
  const Row bad[] = {
      {"state true", "PUT", "/api/faults/pan", R"({"state":true})", 400,
       "state: false alone"},
      {"a refusal with a code", "PUT", "/api/faults/pan",
       R"({"state":false,"code":14})", 400, "state: false alone"},
      {"a refusal with a message", "PUT", "/api/faults/pan",
       R"({"state":false,"message":"x"})", 400, "state: false alone"},
      {"a lamp argument in capitals", "PUT", "/api/faults/light",
       R"({"code":14,"argument":"ON"})", 400,
       "argument: for kpdLight, as the journal spells it: on or off"},
      {"a pan argument for the lamp", "PUT", "/api/faults/light",
       R"({"code":14,"argument":"posi"})", 400, "argument: for kpdLight"},
      {"a direction by the number the journal names", "PUT", "/api/faults/pan",
       R"({"code":14,"argument":"2"})", 400, "argument: for kpdPan"},
      {"focus steps in fractions", "PUT", "/api/faults/focus",
       R"({"code":14,"argument":"1.5"})", 400, "argument: for kpdFocus"},
      {"focus steps with a leading zero", "PUT", "/api/faults/focus",
       R"({"code":14,"argument":"05"})", 400, "argument: for kpdFocus"},
      {"an argument as a boolean", "PUT", "/api/faults/light",
       R"({"code":14,"argument":true})", 400, "argument:"},
      {"a negative after", "PUT", "/api/faults/light",
       R"({"code":14,"after":-1})", 400, "after: how many matching calls"},
      {"down past a day", "PUT", "/api/faults/pan", R"({"down_ms":86400001})",
       400, "down_ms: how long the service is down"},
      {"down for a while in words", "PUT", "/api/faults/pan",
       R"({"down_ms":"2s"})", 400, "down_ms:"},
      {"home without down_ms", "PUT", "/api/faults/pan", R"({"home":true})",
       400, "down_ms:"},
      {"home as a number", "PUT", "/api/faults/pan",
       R"({"down_ms":10,"home":1})", 400, "home: true or false"},
      {"down with a code too", "PUT", "/api/faults/pan",
       R"({"down_ms":10,"code":14})", 400, "code: not with down_ms"},
      {"down after a hold", "PUT", "/api/faults/pan",
       R"({"down_ms":10,"delay_ms":50})", 400, "delay_ms: not with down_ms"},
  };
  for (const Row& row : bad) Check(control_, row);
  // The rows aim at methods that hold entries from above, so one that took would overwrite its
  // entry and show here.
  EXPECT_EQ(Get("/api/faults"), faults);
}

}  // namespace
