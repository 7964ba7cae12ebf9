// ptz-sim as users run it: a real process on the service port, driven by the
// real ptzctl.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "support/subprocess.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::SimPath;
using ptz_test::Subprocess;

// Splits on newlines. A final newline adds no empty entry, so "a\nb\n" gives two lines and empty
// text gives none; the tests rely on this when they compare the number of log lines with the
// number of commands.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Gives a test its own simulator process. The helpers return void because gtest's ASSERT macros
// need that. A failed ASSERT leaves just the helper, which is why tests wrap StartSim in
// ASSERT_NO_FATAL_FAILURE.
class PtzSimEndToEnd : public testing::Test {
 protected:
  // Starts ptz-sim with `args` and waits, bounded, until it listens.
  void StartSim(const std::vector<std::string>& args) {
    ASSERT_GT(ptz_test::StartSim(sim_, args), 0)
        << "ptz-sim did not start listening: " << sim_.err();
  }

  // Stops it as a service manager would and checks that it went cleanly.
  void StopSim(int signal_number = SIGTERM) {
    // The tests read the simulator's log after this call, since the "stopped after N commands"
    // summary is part of what they check.
    ASSERT_TRUE(ptz_test::StopSim(sim_, signal_number))
        << "ptz-sim did not stop cleanly on signal " << signal_number << ": "
        << sim_.err();
  }

  Subprocess sim_;
};

TEST_F(PtzSimEndToEnd, ASessionWithAnInjectedFailure) {
  ASSERT_NO_FATAL_FAILURE(
      StartSim({"--fail", "kpdLight=14:lamp driver offline"}));
  // Options run in the order given, repeats included: these six become log lines #1 to #6. The
  // failed light call stops neither the pan stop after it nor a zero exit status.
  const RunResult run =
      RunPtzctl({"-r", "-p", "1", "-t", "-1", "-z", "1", "-l", "1", "-p", "0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "14: lamp driver offline\n");
  EXPECT_EQ(run.err, "");
  // At home, tilting down and zooming in work; the light call is faulted.
  const RunResult edge = RunPtzctl({"-r", "-z", "-1"});
  // The zoom is refused, not failed: the call succeeds with state false (line #8), and ptzctl
  // prints nothing for that.
  EXPECT_EQ(edge.out, "");
  StopSim();

  const std::vector<std::string> lines = Lines(sim_.out());
  // These are prefixes. Once the unit is moving, its position depends on timing, so #2 and #3 end
  // before the digits. Lines #1 and #8 can give exact values because a reset has put the unit at
  // home.
  const char* const expected[] = {
      "#1 kpdReset true → true | pan +0.0° | tilt +0.0°",
      "#2 kpdPan posi → true | pan +",
      "#3 kpdTilt nega → true | pan +",
      "#4 kpdZoom posi → true |",
      "#5 kpdLight on → 14: lamp driver offline |",
      "#6 kpdPan stop → true |",
      "#7 kpdReset true → true |",
      "#8 kpdZoom nega → false | pan +0.0° | tilt +0.0° | zoom 1.0× |",
  };
  // Must be fatal: the loop indexes expected by line number, and a longer log would run past its
  // end.
  ASSERT_EQ(lines.size(), std::size(expected)) << sim_.out();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // With a start position of 0, rfind can match at the very beginning only, which makes this a
    // "starts with" test.
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  }
  // Index 5 is line #6, the command after the faulted light call: the injected failure must leave
  // the light unchanged.
  EXPECT_NE(lines[5].find("light off"), std::string::npos);
  EXPECT_NE(sim_.err().find("stopped after 8 commands"), std::string::npos)
      << sim_.err();
}

TEST_F(PtzSimEndToEnd, FaultFlagsAndQuiet) {
  // Covers the spellings of a fault: a short method name, a status by name or number, and a
  // message that is absent or itself holds a colon. For reset, just the first colon after the code
  // separates, leaving "driver: board not responding" whole.
  ASSERT_NO_FATAL_FAILURE(StartSim(
      {"--quiet", "--fail", "tilt=FAILED_PRECONDITION", "--fail",
       "reset=13:driver: board not responding", "--delay", "pan=200"}));
  const auto started = std::chrono::steady_clock::now();
  const RunResult run = RunPtzctl({"-t", "1", "-r", "-p", "1"});
  // The time includes starting ptzctl, so it can prove a minimum but gives no useful upper bound.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            200ms);  // the delay held pan
  EXPECT_EQ(run.exit_code, 0);
  // FAILED_PRECONDITION is 9, and without a message nothing follows "9: ". The delayed pan
  // succeeds and adds no line.
  EXPECT_EQ(run.out, "9: \n13: driver: board not responding\n");
  StopSim(SIGINT);
  // Quiet drops the per-command lines, yet the summary still goes to stderr and counts the two
  // faulted calls.
  EXPECT_EQ(sim_.out(), "");
  EXPECT_NE(sim_.err().find("stopped after 3 commands"), std::string::npos)
      << sim_.err();
}

TEST(PtzSim, PortZeroPicksAFreePortAndSaysWhich) {
  Subprocess sim;
  ASSERT_GT(ptz_test::StartSim(sim, {"--port", "0"}), 0) << sim.err();
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// Either port taken: one line naming it, exit status 1, nothing served.
TEST(PtzSim, ATakenPortIsAClearErrorNotASilentRun) {
  // The HTTP side listens one port above the gRPC one.
  const int http_port = ptz_protocol::kServicePort + 1;
  struct Case {
    bool grpc_port_held;
    int port;  // in the line
  };
  for (const Case& c :
       {Case{true, ptz_protocol::kServicePort}, Case{false, http_port}}) {
    SCOPED_TRACE(c.port);
    // Both holders live for one pass of the loop, because the second case needs the gRPC port free
    // again to reach the HTTP failure.
    ptz_test::RawPeer grpc_holder;
    ptz_test::TcpPeer http_holder(ptz_test::TcpBehaviour::kCloseAtOnce);
    if (c.grpc_port_held) {
      ASSERT_TRUE(grpc_holder.StartOnServicePort()) << grpc_holder.error();
    } else {
      ASSERT_TRUE(http_holder.Start(http_port)) << http_holder.error();
    }
    Subprocess sim;
    // Started directly, as the StartSim helper waits for a listening simulator and this one must
    // exit. The argument list includes the program name.
    ASSERT_TRUE(sim.Start(SimPath(), {"ptz-sim"}));
    ASSERT_TRUE(sim.Wait(10s)) << "ptz-sim kept running on a taken port";
    EXPECT_EQ(sim.exit_code(), 1);
    // ptz-sim's own line alone, no log lines of gRPC's before it.
    EXPECT_EQ(sim.err(),
              "ptz-sim: cannot listen on 127.0.0.1:" + std::to_string(c.port) +
                  ": Address already in use\n");
  }
}

TEST(PtzSim, BadArgumentsFailBeforeListening) {
  // Besides unknown names and malformed values, this has switches given a value, two flags that
  // are valid alone but not together, and a fault message of 65537 bytes, one more than 64 KiB.
  const std::vector<std::string> bad[] = {
      {"--fail", "kpdSpin=14"},
      {"--delay", "pan"},
      {"--port", "http"},
      {"--bind", "any"},
      {"--quiet=nope"},
      {"--log-format", "xml"},
      {"--http-port", "web"},
      {"--no-http=yes"},
      {"--quiet", "--log-format", "json"},
      {"--fail", "pan=14:" + std::string(64 * 1024 + 1, 'm')}};
  for (const auto& args : bad) {
    // Cut to 80 characters because the last case's message would flood the failure output.
    SCOPED_TRACE(testing::PrintToString(args).substr(0, 80));
    std::vector<std::string> argv = {"ptz-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess sim;
    ASSERT_TRUE(sim.Start(SimPath(), argv));
    ASSERT_TRUE(sim.Wait(10s));
    // Status 2 marks bad usage, as against 1 for a port that is taken.
    EXPECT_EQ(sim.exit_code(), 2);
    const std::string err = sim.err();
    EXPECT_EQ(err.rfind("ptz-sim: ", 0), 0u) << err;
    // The first newline is the last character, so there is exactly one line. Empty text would also
    // pass, since npos equals size() - 1 when the size is 0; the prefix check above excludes it.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos);
  }
  // An unknown flag's line points at the help.
  Subprocess sim;
  ASSERT_TRUE(sim.Start(SimPath(), {"ptz-sim", "--bind", "any"}));
  ASSERT_TRUE(sim.Wait(10s));
  EXPECT_EQ(sim.err(),
            "ptz-sim: unknown argument: --bind (see ptz-sim --help)\n");
}

// `--log-format json`: one JSON object per command, every line parses, and
// each says what the command was and what became of it.
TEST_F(PtzSimEndToEnd, JsonLogOneObjectPerCommand) {
  // The byte \xe9 alone is not valid UTF-8, which JSON text requires, so the tilt line parses only
  // if the simulator deals with it when writing the message.
  ASSERT_NO_FATAL_FAILURE(StartSim({"--log-format", "json", "--fail",
                                    "kpdLight=14:lamp driver offline", "--fail",
                                    "tilt=13:caf\xe9 au lait"}));
  const RunResult run =
      RunPtzctl({"-r", "-p", "1", "-l", "1", "-z", "-1", "-t", "1"});
  EXPECT_EQ(run.exit_code, 0);
  StopSim();

  struct Expected {
    const char* method;
    nlohmann::json argument;
    bool ok;
    bool state;
    int code;  // when not ok
  };
  // ok tells whether the call succeeded and state what it answered. The refused zoom is ok with
  // state false, while the faulted calls are not ok and carry a code.
  const Expected expected[] = {
      {"kpdReset", "true", true, true, 0},
      {"kpdPan", "posi", true, true, 0},
      {"kpdLight", "on", false, false, 14},
      {"kpdZoom", "nega", true, false, 0},  // zooming out at 1×: refused
      {"kpdTilt", "posi", false, false, 13},
  };
  const std::vector<std::string> lines = Lines(sim_.out());
  ASSERT_EQ(lines.size(), std::size(expected)) << sim_.out();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The false turns off exceptions: bad input yields a discarded value, which the next line
    // reports along with the offending text.
    const nlohmann::json line = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << "not JSON";
    EXPECT_EQ(line.at("n"), i + 1);
    EXPECT_EQ(line.at("method"), expected[i].method);
    EXPECT_EQ(line.at("argument"), expected[i].argument);
    EXPECT_EQ(line.at("ok"), expected[i].ok);
    EXPECT_EQ(line.at("state"), expected[i].state);
    // On success the key must be absent, not present with 0.
    EXPECT_EQ(line.contains("code"), !expected[i].ok);
    if (!expected[i].ok) {
      EXPECT_EQ(line.at("code"), expected[i].code);
      EXPECT_TRUE(line.at("message").is_string());
    }
    const nlohmann::json& unit = line.at("unit");
    for (const char* axis : {"pan", "tilt", "zoom"}) {
      EXPECT_TRUE(unit.at(axis).is_number()) << axis;
      EXPECT_TRUE(unit.at("motion").at(axis).is_number_integer()) << axis;
    }
    EXPECT_EQ(unit.at("focus"), 500);
    EXPECT_EQ(unit.at("light"), false);  // the light command failed
  }
  EXPECT_EQ(nlohmann::json::parse(lines[2]).at("message"),
            "lamp driver offline");
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("unit").at("motion").at("pan"),
            1);
}

// One call to the reflection service on `port`: each request's raw answer.
std::vector<std::string> Reflect(int port,
                                 const std::vector<std::string>& requests) {
  // Sends ready-made bytes through a generic stub, so no generated reflection classes are needed.
  // Requests and answers alternate on one stream. A failed step ends the loop and returns the
  // answers so far, so callers must check the count.
  grpc::GenericStub stub(grpc::CreateChannel(
      "localhost:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::CompletionQueue queue;
  // Waits, bounded by the call's deadline, for the step tagged `tag`.
  auto done = [&queue](intptr_t tag) {
    void* got = nullptr;
    bool ok = false;
    // The 15 s wait outlasts the 10 s call deadline, so a stuck step is ended by the call itself
    // and its tag still arrives. Comparing one tag is enough because one operation is pending at a
    // time.
    return queue.AsyncNext(&got, &ok, std::chrono::system_clock::now() + 15s) ==
               grpc::CompletionQueue::NextStatus::GOT_EVENT &&
           ok && got == reinterpret_cast<void*>(tag);
  };
  std::vector<std::string> answers;
  auto call = stub.PrepareCall(
      &context,
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &queue);
  call->StartCall(reinterpret_cast<void*>(1));
  bool ok = done(1);
  for (const std::string& request : requests) {
    if (!ok) break;
    grpc::Slice slice(request);
    call->Write(grpc::ByteBuffer(&slice, 1), reinterpret_cast<void*>(2));
    grpc::ByteBuffer answer;
    ok = done(2);
    if (ok) call->Read(&answer, reinterpret_cast<void*>(3));
    // If the write failed, no read was started, and the short circuit avoids waiting for a tag
    // that would not come. Otherwise this wait keeps answer alive until the read has filled it.
    ok = ok && done(3);
    if (ok) answers.push_back(ptz_test::ToString(answer));
  }
  call->WritesDone(reinterpret_cast<void*>(4));
  done(4);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  done(5);
  // A completion queue has to be shut down and drained before it is destroyed.
  queue.Shutdown();
  void* tag = nullptr;
  while (queue.Next(&tag, &ok)) {
  }
  return answers;
}

// Server reflection lists the service and describes it, so that grpcurl and
// grpc_cli need no schema file.
TEST(PtzSim, ServerReflectionListsAndDescribesTheService) {
  Subprocess sim;
  const int port = ptz_test::StartSim(sim, {"--port", "0", "--quiet"});
  ASSERT_GT(port, 0) << sim.err();

  // The requests are hand-encoded protobuf: a key byte (field number times 8, plus 2 for
  // length-delimited), a length, then the text. Field 7 gives 0x3a and field 4 gives 0x22. The
  // symbol's 26 characters fit a one-byte length, which holds up to 127.
  const std::string symbol = "kpdentry.KesPtzDriverEntry";
  // ServerReflectionRequest: list_services (field 7), then
  // file_containing_symbol (field 4).
  const std::vector<std::string> answers = Reflect(
      port, {std::string("\x3a\x01*", 3),
             std::string("\x22") + static_cast<char>(symbol.size()) + symbol});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answers[0].find(symbol), std::string::npos) << answers[0];
  // Names sit as plain text inside the serialized descriptor, so a substring search finds them
  // without parsing.
  EXPECT_NE(answers[1].find("kes_ptz_driver_entry.proto"), std::string::npos);
  for (const char* method :
       {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus", "kpdLight", "kpdReset"}) {
    EXPECT_NE(answers[1].find(method), std::string::npos) << method;
  }
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// --help says what a newcomer needs: the methods, the status code names, the
// flags with their defaults, and both log formats.
TEST(PtzSim, HelpListsMethodsCodesFlagsAndLogFormats) {
  Subprocess sim;
  ASSERT_TRUE(sim.Start(SimPath(), {"ptz-sim", "--help"}));
  ASSERT_TRUE(sim.Wait(10s));
  EXPECT_EQ(sim.exit_code(), 0);
  const std::string help = sim.out();
  const std::vector<std::string> parts = {
      "kpdPan",
      "kpdTilt",
      "kpdZoom",
      "kpdFocus",
      "kpdLight",
      "kpdReset",
      "UNAVAILABLE",
      "FAILED_PRECONDITION",
      "UNAUTHENTICATED",
      "--port N",
      "default " + std::to_string(ptz_protocol::kServicePort),
      "-q, --quiet",
      "-h, --help",
      "--log-format",
      "--fail",
      "--delay",
      "moving +60°/s",
      "\"ok\"",
      "reflection"};
  for (const std::string& part : parts) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }

  // --version: one line, the version and what it is built with.
  Subprocess version;
  ASSERT_TRUE(version.Start(SimPath(), {"ptz-sim", "--version"}));
  ASSERT_TRUE(version.Wait(10s));
  EXPECT_EQ(version.exit_code(), 0);
  // The macro must be a string literal, since it is joined to its neighbours at compile time.
  EXPECT_EQ(version.out().rfind("ptz-sim " PTZ_PROJECT_VERSION " (gRPC ", 0),
            0u)
      << version.out();
  EXPECT_NE(version.out().find("libmicrohttpd"), std::string::npos);
  EXPECT_EQ(version.out().find('\n'), version.out().size() - 1);
}

}  // namespace
