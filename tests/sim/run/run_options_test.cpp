// `ptz-sim run`'s command line and its report, in-process; and the clock a
// run publishes for the time library.
#include "sim/run/run_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/clock/clock_share.h"
#include "sim/clock/descriptor_message.h"
#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"
#include "sim/run/run_report.h"

namespace {

using ptz_sim::RunOptions;

TEST(RunOptions, FlagsAreReadAndTheSimulatorsArePassedOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> command;
    std::vector<std::string> sim_args;
    const char* error;
  };
  const Case cases[] = {
      {"a command after --",
       {"--", "sh", "-c", "exit 1"},
       true,
       {"sh", "-c", "exit 1"},
       {},
       ""},
      {"a command without --",
       {"python3", "--version"},
       true,
       {"python3", "--version"},
       {},
       ""},
      {"the simulator's flags",
       {"--fail", "pan=14:busy", "--delay=zoom=200", "--", "true"},
       true,
       {"true"},
       {"--fail", "pan=14:busy", "--delay", "zoom=200"},
       ""},
      {"a simulator flag it checks",
       {"--fail", "pan=99", "--", "true"},
       false,
       {},
       {},
       "--fail: not a failure status code"},
      {"a flag the run sets itself",
       {"--ready-fd", "3", "--", "true"},
       false,
       {},
       {},
       "--ready-fd is not for ptz-sim run"},
      {"a port: ptzctl calls 48057 in the run as on the device",
       {"--port", "5000", "--", "ptzctl", "-r"},
       false,
       {},
       {},
       "--port is not for ptz-sim run"},
      {"the control plane's port, which the run reads its results on",
       {"--http-port=0", "--", "true"},
       false,
       {},
       {},
       "--http-port is not for ptz-sim run"},
      {"no command",
       {"--expect", "e.json"},
       false,
       {},
       {},
       "no command to run"},
      {"a value missing", {"--junit"}, false, {}, {}, "--junit needs a value"},
      {"a name that is no line of text",
       {"--name", "tour\nlamp", "--", "true"},
       false,
       {},
       {},
       "--name: 1 to 200 printable bytes"},
      {"a name of a case",
       {"--name", "tour: lamp fails <2>", "--", "true"},
       true,
       {"true"},
       {},
       ""},
      {"a bad watch port",
       {"--watch", "70000", "--", "true"},
       false,
       {},
       {},
       "--watch: not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    std::string error;
    EXPECT_EQ(ptz_sim::ParseRunOptions(c.args, &options, &error), c.ok)
        << error;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    if (!c.ok) continue;
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.sim_args, c.sim_args);
  }
}

TEST(RunOptions, TheClockIsManualUnlessAskedReal) {
  RunOptions manual;
  RunOptions real;
  std::string error;
  ASSERT_TRUE(ptz_sim::ParseRunOptions({"true"}, &manual, &error));
  ASSERT_TRUE(
      ptz_sim::ParseRunOptions({"--clock", "REAL", "true"}, &real, &error));
  EXPECT_TRUE(manual.manual_clock);
  EXPECT_FALSE(real.manual_clock);
}

TEST(RunReport, StatusSummaryAndJunitSayHowTheRunEnded) {
  struct Case {
    const char* name;
    ptz_sim::RunOutcome outcome;
    int status;
    const char* summary;
    const char* junit_has;
  };
  ptz_sim::RunOutcome passed;
  passed.command = {"bash", "tour.sh"};
  passed.calls = 28;
  passed.verified = true;
  passed.verify_passed = true;
  passed.simulated_ms = 300000;
  ptz_sim::RunOutcome mismatch = passed;
  mismatch.verify_passed = false;
  mismatch.mismatch = "argument \"posi\" <&> expected \"nega\"";
  ptz_sim::RunOutcome failed = mismatch;
  failed.exit_code = 3;
  ptz_sim::RunOutcome killed = passed;
  killed.signal = 9;
  ptz_sim::RunOutcome stopped = mismatch;
  stopped.stopped_by = 15;
  stopped.signal = 9;  // the command, ended by the stop
  stopped.mismatch = "not verified: the run was stopped first";
  ptz_sim::RunOutcome named = mismatch;
  named.name = "tour: lamp <fails>";
  ptz_sim::RunOutcome said = failed;
  said.stderr_tail = "tour.sh: line 9: ptzctl: not found\n";
  ptz_sim::RunOutcome none = passed;
  none.calls = 0;
  ptz_sim::RunOutcome all_failed = passed;
  all_failed.failed = 28;
  ptz_sim::RunOutcome one_failed = passed;
  one_failed.calls = 1;
  one_failed.failed = 1;
  ptz_sim::RunOutcome some_failed = passed;
  some_failed.failed = 27;
  ptz_sim::RunOutcome profiled = passed;
  profiled.unit_name = "dome <30x>";
  profiled.unit_file = "units/dome.json";
  ptz_sim::RunOutcome not_made;
  not_made.command = {"bash", "tour.sh"};
  not_made.error = "--expect: bad.json is not a JSON object";
  const Case cases[] = {
      {"passed", passed, 0,
       "ptz-sim run: bash tour.sh: exit 0; 28 calls; verify passed; "
       "300.000 s simulated in 0.000 s",
       "tests=\"2\" failures=\"0\""},
      {"the verify failed", mismatch, 1, "verify failed",
       "<failure message=\"argument &quot;posi&quot; &lt;&amp;&gt; expected "
       "&quot;nega&quot;\">"},
      {"both failed: the command's status", failed, 3, "exit 3;",
       "failures=\"2\""},
      {"a signal", killed, 137, "killed by SIGKILL (exit 137)",
       "<failure message=\"killed by SIGKILL (exit 137)\">"},
      {"stopped by a CI job's timeout: the stop, not the command's end",
       stopped, 143,
       "bash tour.sh: stopped by SIGTERM (exit 143); 28 calls; not verified",
       "<failure message=\"stopped by SIGTERM (exit 143)\">"},
      {"named: the suite, the cases' class, the summary", named, 1,
       "ptz-sim run: tour: lamp <fails>: exit 0; 28 calls; verify failed",
       "<testsuite name=\"tour: lamp &lt;fails&gt;\" tests=\"2\" "
       "failures=\"1\" "
       "errors=\"0\" time=\"0.000\" skipped=\"0\">\n    <properties>\n"
       "      <property name=\"unit\" value=\"default\"/>\n    </properties>\n"
       "    <testcase "
       "classname=\"tour: lamp &lt;fails&gt;\" name=\"tour: lamp "
       "&lt;fails&gt;\" "
       "time=\"0.000\"/>\n    <testcase classname=\"tour: lamp &lt;fails&gt;\" "
       "name=\"verify\""},
      {"a failed case's text ends with the command's stderr", said, 3,
       "exit 3;",
       "<failure message=\"exit 3\">exit 3&#10;&#10;The last lines of its "
       "stderr:&#10;tour.sh: line 9: ptzctl: not found&#10;</failure>"},
      {"and the verify's too", said, 3, "verify failed",
       "expected &quot;nega&quot;&#10;&#10;The last lines of its stderr:"
       "&#10;tour.sh: line 9: ptzctl: not found&#10;</failure>"},
      {"no call came", none, 0, "exit 0; 0 calls (none reached the simulator);",
       "failures=\"0\""},
      {"every call failed", all_failed, 0,
       "exit 0; 28 calls, every one failed; verify passed", "failures=\"0\""},
      {"the one call failed", one_failed, 0, "exit 0; 1 call, which failed;",
       "failures=\"0\""},
      {"some failed: nothing said", some_failed, 0, "exit 0; 28 calls; verify",
       "failures=\"0\""},
      {"the unit's profile among the suite's properties", profiled, 0,
       "exit 0; 28 calls; verify passed",
       "<properties>\n      <property name=\"unit\" value=\"dome "
       "&lt;30x&gt;\"/>\n"
       "      <property name=\"unit_file\" value=\"units/dome.json\"/>\n"
       "    </properties>\n    <testcase "},
      {"not made: one case in error, saying why", not_made, 125,
       "bash tour.sh: exit 0",
       "errors=\"1\" time=\"0.000\" skipped=\"0\">\n    <testcase "
       "classname=\"ptz-sim run\" name=\"bash tour.sh\" time=\"0.000\">\n"
       "      <error message=\"--expect: bad.json is not a JSON object\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ptz_sim::RunExitStatus(c.outcome), c.status);
    EXPECT_NE(ptz_sim::SummaryLine(c.outcome).find(c.summary),
              std::string::npos)
        << ptz_sim::SummaryLine(c.outcome);
    EXPECT_NE(ptz_sim::JunitXml(c.outcome).find(c.junit_has), std::string::npos)
        << ptz_sim::JunitXml(c.outcome);
  }
}

// The end of what a command wrote: its last lines, whether or not the
// last one ended.
TEST(RunReport, LastLinesAreTheEndOfWhatWasWritten) {
  struct Case {
    const char* text;
    std::size_t count;
    const char* last;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\n", 5, "a\nb\n"},
      {"a\n\n\n", 2, "\n\n"},
      {"one line", 1, "one line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ptz_sim::LastLines(c.text, c.count), c.last);
  }
}

// JUnit stays well-formed XML whatever bytes the command holds: what is
// no character of XML 1.0 becomes U+FFFD, and the rest is kept.
TEST(RunReport, JunitHoldsOnlyCharactersXmlCan) {
  const struct {
    const char* name;
    std::string word;
    std::string shown;
  } cases[] = {
      {"UTF-8 kept", "ok\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xb7",
       "ok\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xb7"},
      {"a byte that is not UTF-8", "a\xff", "a\xef\xbf\xbd"},
      {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf",
       "\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd"},
      {"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut short", "b\xe2\x82", "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"a control", "c\x01", "c?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptz_sim::RunOutcome outcome;
    outcome.command = {c.word};
    const std::string xml = ptz_sim::JunitXml(outcome);
    EXPECT_NE(xml.find("name=\"" + c.shown + "\""), std::string::npos) << xml;
  }
}

TEST(RunReport, TheCommandIsShownAsAShellWouldTakeIt) {
  EXPECT_EQ(ptz_sim::CommandText({"sh", "-c", "it's $HOME", ""}),
            "sh -c 'it'\\''s $HOME' ''");
}

// A folder of the test's own, removed with what is in it.
class ClockFolder {
 public:
  ClockFolder() {
    char path[] = "/tmp/ptz-clock-test.XXXXXX";
    folder_ = mkdtemp(path) != nullptr ? path : "";
  }
  ~ClockFolder() {
    for (const char* name : {"/clock", "/taken", "/link"}) {
      unlink((folder_ + name).c_str());
    }
    rmdir(folder_.c_str());
  }
  std::string Path(const char* name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
};

TEST(PublishedClock, AManualClockCountsWhereOthersReadIt) {
  ClockFolder folder;
  const std::string path = folder.Path("clock");
  std::string error;
  EXPECT_EQ(ptz_sim::OpenPublishedClock(path.c_str(), &error), nullptr)
      << "no file is no clock";

  ptz_sim::SimClock clock(ptz_sim::ClockMode::kManual);
  ASSERT_TRUE(clock.Advance(250));
  ptz_sim::PublishedClock* published =
      ptz_sim::CreatePublishedClock(path, &error);
  ASSERT_NE(published, nullptr) << error;
  ASSERT_TRUE(clock.Publish(published));
  const ptz_sim::PublishedClock* reader =
      ptz_sim::OpenPublishedClock(path.c_str(), &error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->now_ns.load(), 250000000) << "what it had moved before";
  ASSERT_TRUE(clock.Advance(1000));
  EXPECT_EQ(reader->now_ns.load(), 1250000000);
  EXPECT_EQ(clock.Millis(), 1250);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "for its user alone";

  ptz_sim::SimClock real;
  EXPECT_FALSE(real.Publish(published)) << "a real clock is not published";
}

// What another process writes in the file moves nothing in the simulator,
// and the next step puts the right time back for the file's readers.
TEST(PublishedClock, WhatOthersWriteThereIsNeverRead) {
  ClockFolder folder;
  const std::string path = folder.Path("clock");
  std::string error;
  ptz_sim::SimClock clock(ptz_sim::ClockMode::kManual);
  ptz_sim::PublishedClock* published =
      ptz_sim::CreatePublishedClock(path, &error);
  ASSERT_NE(published, nullptr) << error;
  ASSERT_TRUE(clock.Publish(published));
  ASSERT_TRUE(clock.Advance(1000));

  // Another mapping of the same file, as another process has it.
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, sizeof(ptz_sim::PublishedClock),
                   PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  static_cast<ptz_sim::PublishedClock*>(map)->now_ns.store(-5000000);
  EXPECT_EQ(clock.Millis(), 1000);
  std::int64_t t = 0;
  ASSERT_TRUE(clock.Advance(500, &t));
  EXPECT_EQ(t, 1500);
  EXPECT_EQ(published->now_ns.load(), 1500000000);
  munmap(map, sizeof(ptz_sim::PublishedClock));
}

// A path that is already there, whoever put it there, is never taken over.
TEST(PublishedClock, APathAlreadyThereIsRefused) {
  ClockFolder folder;
  const std::string taken = folder.Path("taken");
  const std::string link = folder.Path("link");
  const int fd = open(taken.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(symlink(folder.Path("clock").c_str(), link.c_str()), 0);
  for (const std::string& path : {taken, link}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_EQ(ptz_sim::CreatePublishedClock(path, &error), nullptr);
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
  }
  struct stat st {};
  EXPECT_NE(lstat(folder.Path("clock").c_str(), &st), 0)
      << "nothing made where the link points";
}

// A run's clock in memory, handed out on an abstract socket: whoever
// connects gets the same clock; nobody can shrink it under the simulator;
// a name nobody serves is no clock.
TEST(SharedClock, ConnectingGetsTheRunsClockAndNothingShrinksIt) {
  int fd = -1;
  std::string error;
  ptz_sim::PublishedClock* published = ptz_sim::CreateSharedClock(&fd, &error);
  ASSERT_NE(published, nullptr) << error;
  const std::string name = "ptz-sim-clock-test-" + std::to_string(getpid());
  ptz_sim::ClockShare share;
  ASSERT_TRUE(share.Start(name, fd, &error)) << error;
  ptz_sim::ClockShare again;
  EXPECT_FALSE(again.Start(name, fd, &error)) << "a name already served";

  ptz_sim::PublishedClock* reader =
      ptz_sim::ReceiveSharedClock(name.c_str(), &error);
  ASSERT_NE(reader, nullptr) << error;
  published->now_ns.store(1500000000);
  EXPECT_EQ(reader->now_ns.load(), 1500000000) << "the same memory";
  EXPECT_NE(ftruncate(fd, 0), 0) << "sealed at its size";
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "for its user alone";

  EXPECT_EQ(ptz_sim::ReceiveSharedClock((name + "-none").c_str(), &error),
            nullptr);
  EXPECT_NE(error.find("the simulator has gone"), std::string::npos) << error;
  share.Stop();
  close(fd);
}

// Whether a plain client of abstract socket `name` (one that checks
// nothing, as a hostile one would not) is sent a descriptor.
bool SentADescriptor(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = ptz_sim::AbstractAddress(name, &address);
  const int sock = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(sock);
    return false;
  }
  ptz_sim::DescriptorMessage message;
  const bool got = recvmsg(sock, message.get(), 0) == 1;
  const int fd = got ? message.Received() : -1;
  close(sock);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// On a shared machine, another user neither gets a run's clock nor passes
// a name of theirs off as one.
TEST(SharedClock, AnotherUserGetsNoClockAndGivesNone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks, which ThreadSanitizer's runtime cannot follow";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  int fd = -1;
  std::string error;
  ASSERT_NE(ptz_sim::CreateSharedClock(&fd, &error), nullptr) << error;
  const std::string ours = "ptz-sim-clock-ours-" + std::to_string(getpid());
  ptz_sim::ClockShare share;
  ASSERT_TRUE(share.Start(ours, fd, &error)) << error;
  const std::string theirs = "ptz-sim-clock-theirs-" + std::to_string(getpid());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    // As nobody: asks for ours, then serves a clock of its own.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string why;
    if (SentADescriptor(ours)) _exit(3);
    int own = -1;
    ptz_sim::ClockShare squatter;
    if (ptz_sim::CreateSharedClock(&own, &why) == nullptr ||
        !squatter.Start(theirs, own, &why)) {
      _exit(4);
    }
    const ssize_t n = write(ready[1], "r", 1);
    pause();
    _exit(n == 1 ? 0 : 5);
  }
  close(ready[1]);
  char byte = 0;
  const bool squatting = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (squatting) {
    EXPECT_EQ(ptz_sim::ReceiveSharedClock(theirs.c_str(), &error), nullptr);
    EXPECT_NE(error.find("another user's"), std::string::npos) << error;
  }
  kill(other, SIGKILL);
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_TRUE(squatting) << "the other user's side ended with "
                         << WEXITSTATUS(status);
  share.Stop();
  close(fd);
}

}  // namespace
