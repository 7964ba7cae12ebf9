// Processes and threads that wait side by side in programs run by `ptz-sim
// run`: the run's clock moves as the device's would, once every one of them
// waits, and gives the same journal every run; a run that stands still says
// why and goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/run_support.h"
#include "support/subprocess.h"

namespace {

using namespace ptz_run_test;

// The ordinary ways scripts wait, side by side: each run's journal is the
// device's, where every call happens when the script's own time says. A
// call is "METHOD ARGUMENT T", with " CODE" when it failed. A row's
// `slack_ms` is what a parent's first poll for a child can add (Python's
// wait for a subprocess polls, and its first poll may come before or after
// the child's end).
TEST(PtzSimConcurrency, TheDevicesJournalEveryRun) {
  // Each row is one run of `ptz-sim run` and the journal it must leave. No expected time includes
  // the real time that ptzctl or the interpreter takes to start and finish: only waits add up, so
  // a row's times can be worked out from its script alone.
  struct Case {
    const char* name;
    // What follows `--journal PATH` on the command line: options of the run itself first, such as
    // `--delay light=60000`, then `--` and the program with its arguments.
    std::vector<std::string> args;
    // The whole journal in order, not a selection: a call too many or too few fails the row.
    std::vector<std::string> calls;
    // Widens the check upwards only; 0 demands the exact millisecond.
    std::int64_t slack_ms;
  };
  const std::string python = "/usr/bin/python3";
  // How the times come about: two sleeps of 1 s and 2 s in one pipeline end at 2000, not 3000,
  // since they overlap. The lamp thread sleeps 0.7 s before each call, hence 700, 1400 and 2100,
  // whatever the other thread does. Waits in one thread add up: 2 s, then a 1.5 s timeout, give
  // 3500, and the join returns then, well before its own 10 s. A held call that fails stands at
  // the time it ended, not when it was made: cancelled by its caller at 10000 with code 1, or past
  // its deadline at 30000 with code 4 (gRPC's CANCELLED and DEADLINE_EXCEEDED).
  const Case cases[] = {
      {"a shell background job and wait",
       {"--", "sh", "-c",
        "(sleep 2; ptzctl -p 0) & ptzctl -p 1 -t 1; sleep 1.5; ptzctl -t 0; "
        "wait"},
       {"kpdPan posi 0", "kpdTilt posi 0", "kpdTilt stop 1500",
        "kpdPan stop 2000"},
       0},
      {"a pipeline's sleeps side by side",
       {"--", "sh", "-c", "ptzctl -p 1; sleep 1 | sleep 2; ptzctl -p 0"},
       {"kpdPan posi 0", "kpdPan stop 2000"},
       0},
      {"Python threads",
       {"--", python, "-c",
        "import subprocess, threading, time\n"
        "def lamp():\n"
        "    for a in (1, 0, 1):\n"
        "        time.sleep(0.7); subprocess.run(['ptzctl', '-l', str(a)])\n"
        "t = threading.Thread(target=lamp); t.start()\n"
        "for d in (1, 0):\n"
        "    subprocess.run(['ptzctl', '-p', str(d)]); time.sleep(1)\n"
        "t.join()\n"},
       {"kpdPan posi 0", "kpdLight on 700", "kpdPan stop 1000",
        "kpdLight off 1400", "kpdLight on 2100"},
       0},
      {"Python's Event.wait, queue.get and threading.Timer with timeouts",
       {"--", python, "-c",
        "import queue, subprocess, threading\n"
        "def lamp():\n"
        "    subprocess.run(['ptzctl', '-l', '1'])\n"
        "    threading.Event().wait(2)\n"
        "    subprocess.run(['ptzctl', '-l', '0'])\n"
        "    try:\n"
        "        queue.Queue().get(timeout=1.5)\n"
        "    except queue.Empty:\n"
        "        subprocess.run(['ptzctl', '-l', '1'])\n"
        "t = threading.Thread(target=lamp); t.start()\n"
        "threading.Timer(1.0, lambda: subprocess.run(['ptzctl', '-p', '1']))"
        ".start()\n"
        "t.join(10)\n"
        "subprocess.run(['ptzctl', '-p', '0'])\n"},
       {"kpdLight on 0", "kpdPan posi 1000", "kpdLight off 2000",
        "kpdLight on 3500", "kpdPan stop 3500"},
       0},
      {"subprocess.run with a timeout",
       {"--", python, "-c",
        "import subprocess, time\n"
        "subprocess.run(['ptzctl', '-p', '1'], timeout=10)\n"
        "time.sleep(1)\n"
        "subprocess.run(['ptzctl', '-p', '0'], timeout=10)\n"},
       {"kpdPan posi 0", "kpdPan stop 1000"},
       1},
      {"asyncio: gather and wait_for",
       {"--", python, "-c",
        "import asyncio\n"
        "async def call(*a):\n"
        "    p = await asyncio.create_subprocess_exec('ptzctl', *a)\n"
        "    await p.wait()\n"
        "async def pan():\n"
        "    await call('-p', '1'); await asyncio.sleep(1.5)\n"
        "    await call('-p', '0')\n"
        "async def lamp():\n"
        "    await asyncio.sleep(0.5); await call('-l', '1')\n"
        "    try:\n"
        "        await asyncio.wait_for(asyncio.sleep(10), timeout=2)\n"
        "    except asyncio.TimeoutError:\n"
        "        await call('-l', '0')\n"
        "async def main():\n"
        "    await asyncio.gather(pan(), lamp())\n"
        "asyncio.run(main())\n"},
       {"kpdPan posi 0", "kpdLight on 500", "kpdPan stop 1500",
        "kpdLight off 2500"},
       0},
      {"waits on a pipe with a timeout: the data first, then the timeout",
       {"--", python, "-c",
        "import os, select, subprocess, time\n"
        "r, w = os.pipe()\n"
        "if os.fork() == 0:\n"
        "    time.sleep(0.5); os.write(w, b'x'); os._exit(0)\n"
        "select.select([r], [], [], 2); os.read(r, 1)\n"
        "subprocess.run(['ptzctl', '-p', '1'])\n"
        "select.poll().poll(1500)\n"
        "subprocess.run(['ptzctl', '-p', '0'])\n"},
       {"kpdPan posi 500", "kpdPan stop 2000"},
       0},
      {"a caller's timeout before a held call's end: cancelled then",
       {"--delay", "light=60000", "--", python, "-c",
        "import subprocess\n"
        "try:\n"
        "    subprocess.run(['ptzctl', '-l', '1'], timeout=10)\n"
        "except subprocess.TimeoutExpired:\n"
        "    pass\n"},
       {"kpdLight on 10000 1"},
       0},
      {"ptzctl's own deadline against a held call, side by side with a sleep",
       {"--delay", "light=60000", "--", "sh", "-c",
        "ptzctl -l 1 & sleep 40; ptzctl -p 1; wait"},
       {"kpdLight on 30000 4", "kpdPan posi 40000"},
       0},
      {"coreutils timeout ends its command at its time",
       {"--", "sh", "-c",
        "ptzctl -p 1; timeout 2 sleep 10; [ $? = 124 ] && ptzctl -p 0"},
       {"kpdPan posi 0", "kpdPan stop 2000"},
       0},
      {"Python's alarm and interval timer",
       {"--", python, "-c",
        "import signal, subprocess\n"
        "calls = iter([['-p', '1'], ['-t', '1'], ['-t', '0']])\n"
        "signal.signal(signal.SIGALRM,\n"
        "              lambda *_: subprocess.run(['ptzctl', *next(calls)]))\n"
        "signal.alarm(3); signal.pause()\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.5, 0.25)\n"
        "signal.pause(); signal.pause()\n"
        "signal.setitimer(signal.ITIMER_REAL, 0)\n"},
       {"kpdPan posi 3000", "kpdTilt posi 3500", "kpdTilt stop 3750"},
       0},
      {"a C program's condition variable, POSIX timer and timer descriptor",
       {"--", "sh", "-c",
        "\"$0\" timers | while read -r event; do case $event in\n"
        "  cond) ptzctl -l 1;; timer) ptzctl -t 1;; timerfd) ptzctl -p 1;;\n"
        "esac; done",
        ptz_test::EnvOr("PTZ_TIME_PROBE", "")},
       {"kpdLight on 700", "kpdPan posi 1000", "kpdTilt posi 1200",
        "kpdPan posi 1500", "kpdPan posi 2000"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that a row's journal holds no calls of the row before.
    RunFolder folder;
    const std::string journal = folder.Path("journal.jsonl");
    // The journal option has to come before the row's arguments: these contain `--`, and what
    // stands after that belongs to the program.
    std::vector<std::string> args = {"--journal", journal};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ptz_test::RunResult run = SimRun(args);
    // A failed ASSERT leaves the whole test, so the rows after this one are not run; the EXPECTs
    // below let them go on.
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json> kept = JsonLines(journal);
    // Must hold before the loop, which uses the journal's index on the expected calls and would
    // read past their end if the journal were longer.
    ASSERT_EQ(kept.size(), c.calls.size()) << Read(journal);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(c.calls[i]);
      std::istringstream expected(c.calls[i]);
      std::string method, argument;
      std::int64_t t = 0;
      // Stays 0 for a call written without a code: the stream is at its end after the time, so the
      // last extraction fails. "kpdPan posi 0" gives code 0, "kpdLight on 30000 4" gives 4.
      int code = 0;
      expected >> method >> argument >> t >> code;
      EXPECT_EQ(kept[i]["method"], method) << kept[i];
      EXPECT_EQ(kept[i]["argument"], argument) << kept[i];
      // Together with the next check this is the range from T to T + slack_ms: with a slack of 1,
      // "kpdPan stop 1000" may stand at 1000 or 1001. Never earlier, as no wait may end before its
      // time.
      EXPECT_GE(kept[i]["t"].get<std::int64_t>(), t) << kept[i];
      EXPECT_LE(kept[i]["t"].get<std::int64_t>(), t + c.slack_ms) << kept[i];
      // An entry without a "code" counts as 0, so a call that failed unexpectedly shows up here as
      // well.
      EXPECT_EQ(kept[i].value("code", 0), code) << kept[i];
    }
  }
}

// A run that stands still for seconds of real time says why in one line,
// and goes on: a process working while a sleep is due (named), or every
// process waiting with nothing due (a read of a FIFO nobody writes, until
// this test writes it).
TEST(PtzSimConcurrency, AStandstillIsSaidInOneLineAndTheRunGoesOn) {
  RunFolder folder;
  const std::string fifo = folder.Path("fifo");
  // The shell's redirection from a FIFO blocks until someone opens it for writing, which makes a
  // wait that no clock can end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    // In the first script the loop uses up 4 s of processor time without ever waiting, longer than
    // the 3 s the expected line speaks of, so it is still at work when the line is due. The sleep
    // beside it is the time due at 1.000 s.
    std::string script;
    bool write_fifo;  // once the line has come
    // The part of the line that must appear exactly once.
    const char* says;
    // The part waited for while the run goes on; " for 3" leaves the rest of the figure open.
    const char* names;
  } cases[] = {
      {"a process works while a sleep is due",
       "sleep 1 & python3 -c 'import time\n"
       "while time.process_time() < 4: pass'; wait",
       false,
       "s of real time without waiting on the clock, which waits for it "
       "before it moves on to 1.000 s\n",
       " (python3) has gone on for 3"},
      {"every process waits and nothing is due",
       "read -r line < " + fifo + "; ptzctl -p 1", true,
       "every process of the run waits and no time is due: ",
       " (sh); the run waits on, as the device would\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started in the background, since the test has to act while the run stands still.
    Subprocess run;
    ASSERT_TRUE(
        run.Start(ptz_test::SimPath(),
                  {ptz_test::SimPath(), "run", "--", "sh", "-c", c.script},
                  PtzctlOnPath()));
    // Has to come before the FIFO is written: data there would end the standstill before it was
    // reported.
    ASSERT_TRUE(run.WaitForOutput(c.names, 20s)) << run.err();
    if (c.write_fifo) {
      // The temporary stream is flushed and closed at the end of the statement, so the shell gets
      // its line and goes on to its ptzctl call.
      std::ofstream(fifo) << "go\n";
    }
    // No signal is sent: the run has to finish by itself, which shows that the report did not end
    // it.
    ASSERT_TRUE(run.Wait(30s)) << run.err();
    EXPECT_EQ(run.exit_code(), 0) << run.err();
    const std::string err = run.err();
    // Looked for only after the exit, when the line and any repetition of it have been written.
    const std::size_t at = err.find(c.says);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(c.says, at + 1), std::string::npos) << "said twice";
    // Finds where the line holding the message starts: just after the newline before it, or at 0
    // if it is the first line of stderr. The 9 characters there must be the "ptz-sim: " prefix, so
    // a message broken over two lines would fail.
    const std::size_t line = err.rfind('\n', at);
    EXPECT_EQ(
        err.compare(line == std::string::npos ? 0 : line + 1, 9, "ptz-sim: "),
        0)
        << err;
  }
}

}  // namespace
