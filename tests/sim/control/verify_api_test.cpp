// POST /api/verify: whether the calls came as expected, and where the
// service went down and came back among them.
#include "sim/control/verify_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/control/control_plane_fixture.h"
#include "sim/log/command_log.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

// The service going down and coming back is kept among the calls: a verify
// may place it, in time, and one that expects only calls looks past it.
TEST_F(ControlPlaneTest, VerifyPlacesTheServiceAmongTheCalls) {
  // The times are what the rows below count on. The service is down from 100 to 3100, so it comes
  // up 3000 ms after it went down, and the stop at 3200 comes 100 ms after that and 3200 ms after
  // the first pan. Changing one time here changes which rows match.
  const char* const kept[] = {
      R"({"n":1,"method":"kpdPan","argument":"posi","ok":true,"t":0})",
      R"({"event":"down","t":100,"back_at":3100})",
      R"({"event":"up","t":3100})",
      R"({"n":2,"method":"kpdPan","argument":"stop","ok":true,"t":3200})",
  };
  // KeptFromJson makes an entry with an "event" a service event and one without it a call. Verify
  // goes by the order in which they are added, so the list has to stay in the order of its times.
  for (const char* entry : kept) history_.Add(ptz_test::KeptFromJson(entry));
  // A delay runs from the previous expected entry, not from the previous kept one. That is why the
  // same stop is 100 ms late in the first row, after the expected "up", and 3200 ms in the second,
  // where the two events are looked past. With "exact" nothing is looked past: the second expected
  // pan meets the service going down and gets a 409. In "back too late" the gap is 3000 ms where
  // 2000 ± 500 allows 2500 at most. An event also takes an absolute "t", as the first row shows.
  const Row rows[] = {
      {"a restart, exactly and in time", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},{"event":"down",)"
       R"("t":100},{"event":"up","after_ms":3000},)"
       R"({"method":"pan","argument":"stop","after_ms":100}],"exact":true})",
       200, R"({"ok":true})"},
      {"calls alone, among others", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},)"
       R"({"method":"pan","argument":"stop","after_ms":3200}]})",
       200, R"({"ok":true})"},
      {"calls alone, exactly", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan"}],"exact":true})", 409,
       R"(the service down, expected a call of kpdPan)"},
      {"up where it went down", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"event":"up"}],"exact":true})", 409,
       R"(the service down, expected the service up)"},
      {"a call where the service went down", "POST", "/api/verify",
       R"({"calls":[{"event":"down"}],"exact":true})", 409,
       R"(a call, expected the service down)"},
      {"back too late", "POST", "/api/verify",
       R"({"calls":[{"event":"down"},{"event":"up","after_ms":2000,)"
       R"("tolerance_ms":500}]})",
       409, "came 3000 ms after the previous expected call"},
      {"no such event", "POST", "/api/verify",
       R"({"calls":[{"event":"restart"}]})", 400, R"(event: \"down\" or)"},
      {"an event with a call's field", "POST", "/api/verify",
       R"({"calls":[{"event":"down","method":"pan"}]})", 400,
       "calls[0]: unknown field: method"},
  };
  // The rows share one history, so each answer relies on the verifies before it having left the
  // four entries as they were.
  for (const Row& row : rows) Check(control_, row);
}

// Verify: the calls after a cursor against the expected ones, in order,
// exactly or among others, with their timing; the first mismatch named.
TEST_F(ControlPlaneTest, VerifySaysWhetherTheCallsCameAsExpected) {
  // Pans are n 1 and 3, lights n 2 and 4, at 0, 500, 2000 and 2100 ms. From pan to pan is 2000 ms,
  // from the first light to the stop 1500 ms. The n values serve as cursors too: "since" 2 leaves
  // the stop and the failed light, "since" 4 leaves nothing. The last call fails with the lamp
  // still lit, so its "state" is false while the unit's "light" is true, and the two can't be
  // mistaken for each other.
  const char* const calls[] = {
      R"({"n":1,"method":"kpdPan","argument":"posi","ok":true,"state":true,"t":0,)"
      R"("unit":{"pan":0.0,"light":false,"motion":{"pan":1,"tilt":0,"zoom":0}}})",
      R"({"n":2,"method":"kpdLight","argument":"on","ok":true,"state":true,"t":500,)"
      R"("unit":{"pan":30.0,"light":true,"motion":{"pan":1,"tilt":0,"zoom":0}}})",
      R"({"n":3,"method":"kpdPan","argument":"stop","ok":true,"state":true,"t":2000,)"
      R"("unit":{"pan":120.0,"light":true,"motion":{"pan":0,"tilt":0,"zoom":0}}})",
      R"({"n":4,"method":"kpdLight","argument":"on","ok":false,"code":14,)"
      R"("message":"lamp offline","state":false,"t":2100,)"
      R"("unit":{"pan":120.0,"light":true,"motion":{"pan":0,"tilt":0,"zoom":0}}})",
  };
  for (const char* call : calls) {
    // Raised once for each call, in step with the n the calls carry.
    ++received_;
    // The fields are filled from the JSON, with defaults for what it lacks, such as a tilt of 0
    // and a zoom of 1. The n is not read into a field but stays in the kept text.
    history_.Add(ptz_test::KeptFromJson(call));
  }
  // Without "exact", an expected call takes the first later one with its method, argument and
  // code, and only then are time and unit judged, on that call alone. So a light expected after
  // 2100 ms is held to n 2, at 500 ms, though n 4 came at 2100, and a pan expected with the lamp
  // lit fails on n 1 though n 3 would fit. Tolerances include their edge: 1990 ± 10 accepts 2000.
  // One left out counts as 0, so 120.001 does not match 120.0. The last column is a piece of the
  // answer, which lets two rows check different parts of the same one.
  const Row rows[] = {
      {"all four, exactly", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},{"method":"light"},)"
       R"({"method":"kpdPan","argument":"stop","after_ms":1500},)"
       R"({"method":"light","ok":false,"code":14}],"exact":true})",
       200, R"({"ok":true})"},
      {"pan for two seconds, among others", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},)"
       R"({"method":"pan","argument":"stop","after_ms":2000,"tolerance_ms":0}]})",
       200, R"({"ok":true})"},
      {"within the tolerance", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":1990,)"
       R"("tolerance_ms":10}]})",
       200, R"({"ok":true})"},
      {"since a cursor", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","argument":"stop"},)"
       R"({"method":"light","state":false,"code":14}],"exact":true})",
       200, R"({"ok":true})"},
      {"nothing expected, nothing came", "POST", "/api/verify",
       R"({"since":4,"calls":[],"exact":true})", 200, R"({"ok":true})"},
      {"too late", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":1900,)"
       R"("tolerance_ms":50}]})",
       409,
       R"({"ok":false,"at":1,"expected":{"method":"pan","after_ms":1900,)"
       R"("tolerance_ms":50},"got":{"n":3,)"},
      {"too late: the why", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":1900}]})", 409,
       "came 2000 ms after the previous expected call, expected 1900 ± 0 ms"},
      {"something between, exactly", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},)"
       R"({"method":"pan","argument":"stop"}],"exact":true})",
       409,
       R"("at":1,"expected":{"method":"pan","argument":"stop"},)"
       R"("got":{"n":2,"method":"kpdLight")"},
      {"something between: the why", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan"}],"exact":true})", 409,
       R"(method \"kpdLight\", expected \"kpdPan\")"},
      {"a call after the last expected", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan"}],"exact":true})", 409,
       R"({"ok":false,"at":1,"expected":null,"got":{"n":4,)"},
      {"a call that never came", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light"},{"method":"reset"}],)"
       R"("exact":true})",
       409,
       R"("at":1,"expected":{"method":"reset"},"got":null,"why":"no call: )"
       R"(only 1 of the 2 expected calls came")"},
      {"out of order, among others", "POST", "/api/verify",
       R"({"calls":[{"method":"light","ok":false},{"method":"pan",)"
       R"("argument":"posi"}]})",
       409,
       R"("at":1,"expected":{"method":"pan","argument":"posi"},"got":null,)"
       R"("why":"no such call after the previous expected one")"},
      {"the wrong argument", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"nega"}],"exact":true})", 409,
       R"("why":"argument \"posi\", expected \"nega\"")"},
      {"a failure expected to pass", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light","code":0}]})", 409,
       R"("got":{"n":4,)"},
      {"a failure expected to pass: the why", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light","code":0}]})", 409,
       R"("why":"no such call; the first of its method: code 14, expected 0")"},
      {"too early by a second", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":3000,)"
       R"("tolerance_ms":50}]})",
       409, "came 2000 ms after the previous expected call, expected 3000"},
      {"the first that matches counts, off in time or not", "POST",
       "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},{"method":"light",)"
       R"("after_ms":2100}]})",
       409, "came 500 ms after the previous expected call, expected 2100"},
      {"the unit after each call, and the failure's message", "POST",
       "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi","t":0,)"
       R"("unit":{"pan":0,"motion":{"pan":1}}},)"
       R"({"method":"pan","argument":"stop","t":1990,"tolerance_ms":10,)"
       R"("unit":{"pan":119.9,"light":true,"motion":{"pan":0,"tilt":0}},)"
       R"("tolerance":0.1},)"
       R"({"method":"light","code":14,"message":"lamp offline"}]})",
       200, R"({"ok":true})"},
      {"a position off by more than its tolerance", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","unit":{"pan":119},)"
       R"("tolerance":0.5}]})",
       409, R"("why":"unit.pan 120.0, expected 119 ± 0.5")"},
      {"a position off with no tolerance given", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","unit":{"pan":120.001}}]})", 409,
       R"("why":"unit.pan 120.0, expected 120.001 ± 0.0")"},
      {"the lamp not as expected", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"light":true}}]})", 409,
       R"("why":"unit.light false, expected true")"},
      {"at the wrong time on the clock", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","t":2500,"tolerance_ms":100}]})",
       409, R"("why":"came at t 2000, expected 2500 ± 100 ms")"},
      {"another message", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light","message":"lamp gone"}],)"
       R"("exact":true})",
       409, R"("why":"message \"lamp offline\", expected \"lamp gone\"")"},
      {"every mismatch, where all are asked for", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"nega"},{"method":"light",)"
       R"("unit":{"light":false}},{"method":"reset"},{"method":"light",)"
       R"("code":14}],"report":"all"})",
       409,
       R"("why":"no such call; the first of its method: argument \"posi\", )"
       R"(expected \"nega\"","mismatches":[{"at":0,)"},
      {"every mismatch: the later ones too", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"nega"},{"method":"light",)"
       R"("unit":{"light":false}},{"method":"reset"},{"method":"light",)"
       R"("code":14}],"report":"all"})",
       409,
       R"(,"why":"unit.light true, expected false"},{"at":2,)"
       R"("expected":{"method":"reset"},"got":null,"why":"no such call after )"
       R"(the previous expected one"}]})"},
      {"every mismatch, exactly: the one after the last too", "POST",
       "/api/verify",
       R"({"since":2,"calls":[{"method":"light"}],"exact":true,)"
       R"("report":"all"})",
       409, R"("why":"a call after the last expected one"}]})"},
  };
  // In a mismatch "at" is the index, from 0, of the expected call. With "exact", a call left over
  // gets the index just past the list and a null "expected": "since" 2 with one pan expected gives
  // "at" 1 and n 4. An expected call that never came has a null "got" instead. A report of "all"
  // goes on after a failure: "nega" fails at 0, the light is found as n 2 but with its lamp lit,
  // "reset" is not found at 2, and the search still reaches n 4 for the last, which matches and
  // adds no entry.
  for (const Row& row : rows) Check(control_, row);

  // Requests refused for their form, with the place named as calls[i], counted from 0: a fault in
  // the second call reads calls[1]. The first call takes no after_ms since there is no earlier
  // expected call to count from, and a tolerance needs the value it loosens beside it. A missing
  // "calls" is refused although an empty array is a valid request, as "nothing expected, nothing
  // came" shows. The highest gRPC status code is 16, so 17 is the first past the range.
  const Row bad[] = {
      {"calls not a list", "POST", "/api/verify", R"({"calls":{}})", 400,
       "calls: an array"},
      {"no calls", "POST", "/api/verify", R"({"since":1})", 400,
       "calls: an array"},
      {"a method of no service", "POST", "/api/verify",
       R"({"calls":[{"method":"spin"}]})", 400, "calls[0]: method:"},
      {"no method", "POST", "/api/verify", R"({"calls":[{"argument":"on"}]})",
       400, "calls[0]: method:"},
      {"timing on the first", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","after_ms":5}]})", 400,
       "calls[0]: after_ms and tolerance_ms"},
      {"a tolerance alone", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","tolerance_ms":5}]})", 400,
       "calls[1]: tolerance_ms goes with after_ms or t"},
      {"a position's tolerance without a unit", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","tolerance":1}]})", 400,
       "calls[0]: tolerance:"},
      {"a negative tolerance", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"pan":1},"tolerance":-1}]})", 400,
       "calls[0]: tolerance:"},
      {"a unit field of no unit", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"roll":1}}]})", 400,
       "calls[0]: unit: unknown field: roll"},
      {"a position as a word", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"pan":"90"}}]})", 400,
       "calls[0]: unit: pan, tilt"},
      {"a motion of two", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"motion":{"pan":2}}}]})", 400,
       "calls[0]: unit: pan, tilt"},
      {"a unit that is not an object", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":[]}]})", 400,
       "calls[0]: unit: an object"},
      {"a negative t", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","t":-1}]})", 400, "calls[0]: t:"},
      {"a message not a string", "POST", "/api/verify",
       R"({"calls":[{"method":"light","message":14}]})", 400,
       "calls[0]: argument a string"},
      {"a report of no kind", "POST", "/api/verify",
       R"({"calls":[],"report":"some"})", 400, "report:"},
      {"a negative time", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":-5}]})", 400,
       "calls[1]: after_ms"},
      {"an argument not a string", "POST", "/api/verify",
       R"({"calls":[{"method":"light","argument":true}]})", 400,
       "calls[0]: argument a string"},
      {"a code past 16", "POST", "/api/verify",
       R"({"calls":[{"method":"light","code":17}]})", 400, "calls[0]:"},
      {"an unknown field", "POST", "/api/verify",
       R"({"calls":[{"method":"light","n":2}]})", 400,
       "calls[0]: unknown field: n"},
      {"a negative cursor", "POST", "/api/verify", R"({"since":-1,"calls":[]})",
       400, "since:"},
      {"exact as a word", "POST", "/api/verify",
       R"({"calls":[],"exact":"yes"})", 400, "exact: true or false"},
  };
  // The four calls are still kept here, so a 400 rather than a 409 shows that the request was
  // turned down for its form and not for a mismatch.
  for (const Row& row : bad) Check(control_, row);
}

// A call kept as the service keeps it, its message not UTF-8: the verify
// compares it as the journal and the answer spell it, replaced.
TEST_F(ControlPlaneTest, AMessageIsComparedAsTheJournalSpellsIt) {
  // Built by hand because KeptFromJson can't carry this message: JSON text has to be UTF-8, and
  // the parser throws on a stray byte.
  ptz_sim::CommandRecord record;
  record.n = 1;
  record.method = "kpdLight";
  record.kind = ptz_sim::CommandRecord::Argument::kLight;
  record.value = 1;
  // UNAVAILABLE is 14 in gRPC, the code the first row expects.
  record.code = grpc::StatusCode::UNAVAILABLE;
  // The byte 0xff occurs nowhere in valid UTF-8. The space after it matters to C++ as well: a hex
  // escape takes in every hex digit that follows, and an "f" right behind it would be read as part
  // of the number.
  record.message = "lamp \xff off";
  history_.Add(ptz_sim::KeptCallOf(record));
  const Row rows[] = {
      {"the message as the journal has it", "POST", "/api/verify",
       R"({"calls":[{"method":"light","code":14,"message":"lamp \ufffd off"}]})",
       200, R"({"ok":true})"},
      {"another message", "POST", "/api/verify",
       R"({"calls":[{"method":"light","message":"lamp on"}],"exact":true})",
       409,
       R"(message \"lamp )"
       "\xef\xbf\xbd"
       R"( off\", expected \"lamp on\")"},
  };
  // The first row passes only if the replaced spelling is what gets compared, since a JSON request
  // has no way to spell the original byte.
  for (const Row& row : rows) Check(control_, row);
}

}  // namespace
