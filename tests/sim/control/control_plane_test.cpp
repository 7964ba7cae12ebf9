// The control plane's routing: every endpoint answers as it says, every bad
// request is refused clearly and changes nothing, and calls race the
// handlers safely.
#include "sim/control/control_plane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/control/control_plane_fixture.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

// The rows go to ExpectNothingTakes(), which first makes one call, sets the unit panning and moves
// now_ on by 500 ms, then checks the rows and compares the faults, delays, unit, call count and
// clock with what they must still be. A row whose answer looks right but which changed one of
// these still fails the test, so a request that is meant to take has no place in this table.
TEST_F(ControlPlaneTest, BadRequestsGetAClearErrorAndChangeNothing) {
  const std::string port = std::to_string(kHttpPort);
  // 64 * 1024 + 1 is 65537 bytes, one more than a message may have, and the row that sends it
  // expects both numbers in the answer. The next test sends exactly 65536 and is answered 200.
  const std::string big_message(64 * 1024 + 1, 'm');
  // The path with a NUL is built with its length, 17: the 15 characters of "/api/faults/pan", the
  // NUL and an x. Without the length the string would end at the NUL and name pan, a good method,
  // and the request would take. Code "000014" and the twenty-digit since stand for 14 and 1, which
  // are in range, so it is their spelling that is refused; 18446744073709551616 is 2 to the 64th,
  // the first number that 64 bits cannot hold.
  const Row rows[] = {
      {"malformed JSON", "PUT", "/api/faults/pan", "{\"code\": 14", 400,
       "JSON object"},
      {"not an object", "PUT", "/api/faults/pan", "[14]", 400, "JSON object"},
      {"no body", "PUT", "/api/faults/pan", "", 400, "JSON object"},
      {"unknown method", "PUT", "/api/faults/kpdSpin", R"({"code":14})", 400,
       "unknown method: kpdSpin"},
      {"unknown method, delay", "PUT", "/api/delays/spin", R"({"ms":5})", 400,
       "unknown method: spin"},
      {"a method with a NUL in it", "PUT",
       std::string("/api/faults/pan\0x", 17), R"({"code":14})", 400,
       "unknown method"},
      {"no method", "DELETE", "/api/faults/", "", 400, "unknown method"},
      {"code 0", "PUT", "/api/faults/pan", R"({"code":0})", 400, "code:"},
      {"code 17", "PUT", "/api/faults/pan", R"({"code":17})", 400, "code:"},
      {"code not a name", "PUT", "/api/faults/pan", R"({"code":"OOPS"})", 400,
       "code:"},
      {"code as digits past 16", "PUT", "/api/faults/pan",
       R"({"code":"99999"})", 400, "code:"},
      {"code missing", "PUT", "/api/faults/pan", R"({"message":"x"})", 400,
       "code:"},
      {"code 1.5", "PUT", "/api/faults/pan", R"({"code":1.5})", 400, "code:"},
      {"message too long", "PUT", "/api/faults/pan",
       Json{{"code", 14}, {"message", big_message}}.dump(), 400,
       "65537 bytes; at most 65536"},
      {"message not text", "PUT", "/api/faults/pan",
       R"({"code":14,"message":7})", 400, "message:"},
      {"negative count", "PUT", "/api/faults/pan", R"({"code":14,"times":-1})",
       400, "times:"},
      {"count of 0", "PUT", "/api/faults/pan", R"({"code":14,"times":0})", 400,
       "times:"},
      {"count as text", "PUT", "/api/faults/pan", R"({"code":14,"times":"2"})",
       400, "times:"},
      {"misspelt field", "PUT", "/api/faults/pan", R"({"code":14,"time":2})",
       400, "unknown field: time"},
      {"negative delay", "PUT", "/api/delays/pan", R"({"ms":-5})", 400, "ms:"},
      {"delay over an hour", "PUT", "/api/delays/pan", R"({"ms":3600001})", 400,
       "ms:"},
      {"delay missing", "PUT", "/api/delays/pan", "{}", 400, "ms:"},
      {"reset with a field", "POST", "/api/reset", R"({"hard":true})", 400,
       "unknown field: hard"},
      {"calls of no method", "GET", "/api/calls?method=spin", "", 400,
       "unknown method: spin"},
      {"calls since no number", "GET", "/api/calls?since=-1", "", 400,
       "since:"},
      {"calls since a number past 64 bits", "GET",
       "/api/calls?since=18446744073709551616", "", 400, "since:"},
      {"calls since nothing", "GET", "/api/calls?since=", "", 400, "since:"},
      {"calls since twenty digits", "GET",
       "/api/calls?since=00000000000000000001", "", 400, "since:"},
      {"a step of nothing", "POST", "/api/clock/advance", R"({"ms":0})", 400,
       "ms: a whole number of milliseconds, 1 to 86400000"},
      {"a step over a day", "POST", "/api/clock/advance", R"({"ms":86400001})",
       400, "ms:"},
      {"a step in fractions", "POST", "/api/clock/advance", R"({"ms":1.5})",
       400, "ms:"},
      {"a step as text", "POST", "/api/clock/advance", R"({"ms":"2000"})", 400,
       "ms:"},
      {"a step of no size", "POST", "/api/clock/advance", "{}", 400, "ms:"},
      {"a step misspelt", "POST", "/api/clock/advance", R"({"s":2})", 400,
       "unknown field: s"},
      {"a real clock moved on", "POST", "/api/clock/advance", R"({"ms":2000})",
       409, "start ptz-sim with --clock manual"},
      {"a clock moved on by GET", "GET", "/api/clock/advance", "", 405,
       "takes POST"},
      {"a wait over a minute", "GET", "/api/calls?since=1&wait_ms=60001", "",
       400, "wait_ms: how long to wait for a call, 0 to 60000 ms"},
      {"a negative wait", "GET", "/api/calls?wait_ms=-1", "", 400, "wait_ms:"},
      {"a wait of no number", "GET", "/api/calls?wait_ms=soon", "", 400,
       "wait_ms:"},
      {"a state until something else", "GET", "/api/state?until=stopped", "",
       400, "until:"},
      {"a state timeout without until", "GET", "/api/state?timeout_ms=10", "",
       400, "timeout_ms: with until=still"},
      {"a state timeout over a minute", "GET",
       "/api/state?until=still&timeout_ms=60001", "", 400, "timeout_ms:"},
      {"code in six digits", "PUT", "/api/faults/pan", R"({"code":"000014"})",
       400, "code:"},
      {"body too large", "PUT", "/api/faults/pan",
       std::string(6 * 64 * 1024 + 4097, ' '), 413, "error"},
      {"unknown path", "GET", "/api/nothing", "", 404, "no such path"},
      {"unknown path, change", "POST", "/api/state/x", "{}", 404,
       "no such path"},
      {"wrong verb", "POST", "/api/state", "{}", 405, "takes GET"},
      {"wrong verb on calls", "PUT", "/api/calls", "{}", 405,
       "takes GET, DELETE"},
      {"every verb of a path, in order", "POST", "/api/faults", "{}", 405,
       "/api/faults takes GET, PUT, DELETE"},
      {"the page changed", "POST", "/", "{}", 405, "/ takes GET"},
      {"the page's script deleted", "DELETE", "/live.js", "", 405,
       "/live.js takes GET"},
      {"JSON nested past the bound", "PUT", "/api/state",
       std::string(65, '[') + std::string(65, ']'), 400, "nested more than 64"},
      {"a verify nested far past the bound", "POST", "/api/verify",
       R"({"calls":)" + std::string(75000, '[') + std::string(75000, ']') + "}",
       400, "nested more than 64"},
      {"an object of too many members", "PUT", "/api/faults",
       [] {
         // Members k0 to k64 make 65, one past the bound. None of them is a method either, so the
         // text the row expects shows that the size is refused before the names are looked at.
         Json wide = Json::object();
         for (int i = 0; i < 65; ++i) wide["k" + std::to_string(i)] = i;
         return wide.dump();
       }(),
       400, "more than 64 members"},
  };
  ExpectNothingTakes(rows);
}

// The rows share one control plane and run in table order, and some undo what earlier ones set:
// the failure of kpdZoom and the delays of kpdLight and kpdReset are put first and deleted further
// down. The checks after the loop rely on what is left, so a row moved or added here can change
// what they must expect.
TEST_F(ControlPlaneTest, EachEndpointDoesWhatItSays) {
  const std::string port = std::to_string(kHttpPort);
  // These become calls 1, 2 and 3, which the rows on /api/calls count on: since=2 gives only call
  // 3, and method=LIGHT gives only call 2 but still "next":3, since next follows the numbering and
  // not the last call listed.
  Call("kpdPan");
  Call("kpdLight");
  Call("kpdPan");
  // Where a row's expected text ends in a closing brace, it also shows that nothing follows: a
  // delay of 30000 ms is answered without the note that 30001 ms gets. The DELETE rows send a Host
  // and no Content-Type, so a change without a body must do without one.
  const Row rows[] = {
      {"health", "GET", "/api/health", "", 200,
       R"({"ok":true,"grpc_port":48057,"http_port":48058,"pid":4242,)"
       R"("instance":"0123abcd","unit":{"name":"default","file":null}})"},
      {"the unit's profile", "GET", "/api/unit", "", 200,
       R"({"name":"default","file":null,"profile":{"name":"default",)"
       R"("pan":{"min":-170.0,"max":170.0,"home":0.0,"speed":60.0,)"},
      {"health, by name in any case",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "LocalHost:" + port}}},
      {"health, by name without a port",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"host", "localhost"}}},
      {"our page on the port a run is watched on",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "localhost:48100"}, {"Origin", "http://[::1]:48100"}}},
      {"health over IPv6's name",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "[::1]:" + port}}},
      {"HEAD as GET",
       "HEAD",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "[::1]"}}},
      {"from our own page, reading",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port},
        {"Sec-Fetch-Site", "same-origin"}}},
      {"typed into the address bar",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "none"}}},
      {"state", "GET", "/api/state", "", 200, R"({"unit":{"pan":0.0,)"},
      {"calls", "GET", "/api/calls", "", 200, R"({"calls":[{"n":1,)"},
      {"calls since", "GET", "/api/calls?since=2", "", 200,
       R"({"calls":[{"n":3,"method":"kpdPan"}],"dropped":0,"next":3})"},
      {"calls of a method", "GET", "/api/calls?method=LIGHT", "", 200,
       R"({"calls":[{"n":2,"method":"kpdLight"}],"dropped":0,"next":3})"},
      {"calls since, with leading zeros", "GET", "/api/calls?since=0002", "",
       200, R"({"calls":[{"n":3,)"},
      {"a failure, by name, for 2 calls", "PUT", "/api/faults/LIGHT",
       R"({"code":"unavailable","message":"lamp offline","times":2})", 200,
       R"("method":"kpdLight","code":14,"name":"UNAVAILABLE")"},
      {"a failure until cleared", "PUT", "/api/faults/kpdZoom", R"({"code":9})",
       200, R"("method":"kpdZoom","code":9)"},
      {"a message of 64 KiB", "PUT", "/api/faults/focus",
       Json{{"code", 2}, {"message", std::string(64 * 1024, 'm')}}.dump(), 200,
       R"("method":"kpdFocus")"},
      {"from our own page",
       "PUT",
       "/api/delays/pan",
       R"({"ms":200})",
       200,
       R"({"method":"kpdPan","ms":200})",
       {{"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port},
        {"Content-Type", "application/json; charset=utf-8"}}},
      {"from our own page by address",
       "PUT",
       "/api/delays/zoom",
       R"({"ms":0})",
       200,
       R"({"method":"kpdZoom","ms":0})",
       {{"Host", "127.0.0.1:" + port},
        {"Origin", "http://127.0.0.1:" + port},
        {"Content-Type", "Application/JSON"}}},
      {"a delay", "PUT", "/api/delays/kpdReset", R"({"ms":50})", 200,
       R"("ms":50)"},
      {"a delay past ptzctl's deadline", "PUT", "/api/delays/light",
       R"({"ms":30001})", 200,
       R"({"method":"kpdLight","ms":30001,"note":"ptzctl gives up on a call )"
       R"(after 30 s: its calls of kpdLight will fail with 4)"},
      {"ptzctl's deadline itself", "PUT", "/api/delays/light",
       R"({"ms":30000})", 200, R"({"method":"kpdLight","ms":30000})"},
      {"that delay cleared",
       "DELETE",
       "/api/delays/light",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
      {"a fault cleared",
       "DELETE",
       "/api/faults/zoom",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
      {"a delay cleared",
       "DELETE",
       "/api/delays/reset",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
      {"a method without a fault cleared",
       "DELETE",
       "/api/faults/kpdPan",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
  };
  for (const Row& row : rows) Check(control_, row);

  // Call() only writes to the history and takes nothing from the fault table, so the failure put
  // on kpdLight for 2 calls must still show "times":2 here.
  const Json faults = Get("/api/faults");
  EXPECT_EQ(faults.at("kpdLight"),
            Json::parse(R"({"code":14,"name":"UNAVAILABLE",)"
                        R"("message":"lamp offline","times":2})"));
  // The longest message allowed is kept whole, not cut: 65536 bytes went in and 65536 come back.
  EXPECT_EQ(faults.at("kpdFocus").at("message").get<std::string>().size(),
            64u * 1024);
  // Put with code 9 by one row and deleted by a later one under its short name, zoom.
  EXPECT_FALSE(faults.contains("kpdZoom"));
  EXPECT_TRUE(faults.contains("kpdTilt"));  // the command line's
  // Four methods were given a delay and one is left: kpdZoom got 0 ms, which leaves no entry,
  // while those of kpdLight and kpdReset were deleted.
  EXPECT_EQ(Get("/api/delays"), Json::parse(R"({"kpdPan":{"ms":200}})"));

  // DELETE /api/calls forgets the calls; numbering goes on.
  Check(control_, {"calls cleared",
                   "DELETE",
                   "/api/calls",
                   "",
                   200,
                   "\"ok\"",
                   {{"Host", "localhost"}}});
  // Calls cleared on request do not count as dropped, and next stays at 3, so a reader that goes
  // on with since=3 neither misses a call nor gets one twice.
  EXPECT_EQ(Get("/api/calls"),
            Json::parse(R"({"calls":[],"dropped":0,"next":3})"));
  // The state's count is of calls received, not of calls kept, so clearing the history leaves it
  // at 3.
  EXPECT_EQ(Get("/api/state").at("calls"), 3);
}

// What the calls share with the control plane, raced without gRPC: calls
// move the unit, take faults and are kept (telling the viewers and a
// waiting reader), while the clock is stepped, faults are set, and the
// calls, the state and the event stream are read. Under ThreadSanitizer
// every access shows; elsewhere it checks that no call is lost.
TEST_F(ManualClockControlTest, CallsRaceTheControlPlaneSafely) {
  // Calls per thread, so 10000 in all. The last check wants every one of them still in the
  // history, so this cannot be raised past what history_ keeps.
  constexpr int kCalls = 5000;
  // Opened before the threads start, so that a viewer is there from the first call on.
  HttpResponse events = Send(Request("GET", "/api/events", "", {kJson[0]}));
  // The reading thread calls this stream without looking again; an empty std::function would throw
  // there, and an exception that leaves a thread ends the whole program.
  ASSERT_TRUE(events.stream);
  std::atomic<bool> calls_done{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    // c is copied, since the loop changes it and ends its life while the thread may still be
    // running.
    threads.emplace_back([this, c] {
      for (int i = 0; i < kCalls; ++i) {
        unit_.Move(c ? ptz_sim::Axis::kTilt : ptz_sim::Axis::kPan, i % 3);
        ptz_sim::FaultHit hit;
        // Both threads take from kpdPan, even the one that tilts, because that is the entry the
        // stepping thread keeps setting. Whether a call hits a fault depends on timing, so the
        // result is not checked.
        faults_.TakeFault("kpdPan", 2, false, &hit);
        // The history's listener passes the call's JSON to control_.CallAnswered(), and that is
        // how these threads come to race the control plane itself.
        Call(c ? "kpdTilt" : "kpdPan");
      }
    });
  }
  // At least one step, however late the thread starts on a busy machine:
  // the calls may all be done before it runs.
  threads.emplace_back([this, &calls_done] {
    do {
      // Needs the manual clock of this fixture: on a real one the request is answered 409 and time
      // would not move.
      Send(Request("POST", "/api/clock/advance", R"({"ms":1})"));
      // Good for one call only, so the entry is used up and set again over and over while the
      // calls run.
      Send(Request("PUT", "/api/faults/pan", R"({"code":14,"times":1})"));
    } while (!calls_done);
  });
  threads.emplace_back([this, &calls_done, &events] {
    std::uint64_t since = 0;
    while (!calls_done) {
      // With exceptions turned off, a body that is not JSON gives a discarded value, which the
      // next check reports, instead of an exception that would end the program from inside a
      // thread.
      const Json page = Json::parse(
          BodyOf(
              Send(Request("GET", "/api/calls?since=" + std::to_string(since),
                           "", {kJson[0]}))),
          nullptr, false);
      // A failed ASSERT returns from this lambda alone; the other threads run on and are joined as
      // usual.
      ASSERT_TRUE(page.is_object());
      // The next pass asks from here on, so the history is read in pages while it grows.
      since = page.at("next").get<std::uint64_t>();
      BodyOf(Send(Request("GET", "/api/state", "", {kJson[0]})));
      std::string chunk;
      // One piece per pass. BodyOf() would keep pulling until the stream ends or 100000 pieces
      // have come.
      events.stream(&chunk);
      HttpResponse wait = Send(Request(
          "GET", "/api/calls?since=" + std::to_string(since) + "&wait_ms=1000",
          "", {kJson[0]}));
      HttpResponse answer;
      // wait is set only when the answer is not known yet. If newer calls have come since the page
      // was read, the answer may be there at once and wait empty, and calling an empty one would
      // throw.
      if (wait.wait) wait.wait(&answer);
    }
  });
  // The two calling threads come first, and only then is the flag set: the other two loop until
  // they see it, so joining them earlier would hang, and setting it earlier would cut the race
  // short.
  threads[0].join();
  threads[1].join();
  calls_done = true;
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  // Asked without since, so the answer covers the whole history: 2 * 5000 calls.
  EXPECT_EQ(Get("/api/calls").at("calls").size(), 2u * kCalls);
  // The manual clock moves only when stepped, and the do-while makes at least one step of 1 ms, so
  // t is 1 or more.
  EXPECT_GT(Get("/api/clock").at("t").get<std::int64_t>(), 0);
}

}  // namespace
