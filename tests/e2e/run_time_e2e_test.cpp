// The time library in programs run by `ptz-sim run`: their sleeps and clock
// reads on the run's clock, and processes and threads that wait side by side
// moving it as the device's would, the same journal every run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_support.h"
#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace {

using namespace ptz_run_test;

// The time library in a program of its own: each way to sleep moves the
// clock on exactly, each way to read the time reads it, in no real time.
TEST(PtzSimTime, EachSleepMovesTheClockAndEachReadSeesIt) {
  const char* sleeps[] = {"nanosleep",
                          "clock_nanosleep",
                          "clock_nanosleep_abs",
                          "clock_nanosleep_abs_late",
                          "usleep",
                          "sleep",
                          "select",
                          "poll",
                          "ppoll"};
  const std::string probe = ptz_test::EnvOr("PTZ_TIME_PROBE", "");
  for (const char* how : sleeps) {
    SCOPED_TRACE(how);
    const auto started = std::chrono::steady_clock::now();
    const ptz_test::RunResult run = SimRun({"--", probe, how, "60000"});
    // A minute slept for real would show here; the bound is loose.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A sleep to a deadline moves the clock by the minute less the real
    // time the program took to ask, which load stretches: never more than
    // the minute, and enough for the deadline to come (the probe checks
    // that it did). Any other sleep moves it exactly its minute.
    if (run.out.find("late_ns=") != std::string::npos) {
      std::smatch simulated;
      ASSERT_TRUE(std::regex_search(
          run.err, simulated, std::regex("([0-9]+)\\.([0-9]{3}) s simulated")))
          << run.err;
      const long long moved_ms =
          std::stoll(simulated[1]) * 1000 + std::stoll(simulated[2]);
      EXPECT_LE(moved_ms, 60000) << run.out << run.err;
    } else {
      EXPECT_NE(run.err.find("60.000 s simulated"), std::string::npos)
          << run.err;
    }
    std::smatch moved;
    for (const char* clock :
         {"monotonic", "realtime", "boottime", "gettimeofday", "time"}) {
      ASSERT_TRUE(std::regex_search(
          run.out, moved, std::regex(std::string(clock) + "=([0-9]+)")))
          << run.out;
      EXPECT_GE(std::stol(moved[1]), 60000) << clock;
      EXPECT_LT(std::stol(moved[1]), 62000) << clock;
    }
  }
}

// A run's clocks start on a whole second, so that a program working in
// floating seconds (Python's event loop rounds its timeouts up) rounds the
// same on every run: a start's fraction of a second would differ each time.
TEST(PtzSimTime, ARunsClocksStartOnAWholeSecond) {
  const ptz_test::RunResult run =
      SimRun({"--", "python3", "-c",
              "import time\n"
              "clocks = (time.CLOCK_REALTIME, time.CLOCK_MONOTONIC,\n"
              "          time.CLOCK_BOOTTIME)\n"
              "def fractions():\n"
              "    return [time.clock_gettime_ns(c) % 10**9 for c in clocks]\n"
              "print(*fractions()); time.sleep(0.02); print(*fractions())\n"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "0 0 0\n20000000 20000000 20000000\n");
}

TEST(PtzSimTime, PythonSleepsAndItsChildReadsTheSameTime) {
  // The parent sleeps an hour; a child started after reads its own clocks:
  // they are an hour on, as the parent's are.
  const ptz_test::RunResult run =
      SimRun({"--", "python3", "-c",
              "import subprocess, time\n"
              "real = time.time(); time.sleep(3600)\n"
              "child = float(subprocess.check_output(['python3', '-c',\n"
              "    'import time; print(time.time())']))\n"
              "print(round(time.time() - real), round(child - real))\n"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "3600 3600\n");
  EXPECT_NE(run.err.find("3600.000 s simulated"), std::string::npos) << run.err;
}

TEST(PtzSimTime, ASleepItCannotCarryOutEndsTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  };
  const std::string library = ptz_test::EnvOr("PTZ_SIM_TIME_LIB", "");
  const std::string sleeper = "import time; time.sleep(5); print('slept')";
  const Case cases[] = {
      {"the clock is real",
       {"--clock", "real", "--", "env", "LD_PRELOAD=" + library, "python3",
        "-c", sleeper},
       "no run's clock: run the program with ptz-sim run"},
      {"the simulator goes before the sleep",
       {"--", "python3", "-c",
        "import subprocess, time\n"
        "subprocess.run(['sh', '-c', 'kill -9 $(curl -s \"$PTZ_SIM_HTTP/"
        "api/health\" | jq .pid)'])\n"
        "time.sleep(5); print('slept')\n"},
       "the simulator has gone: its clock will not move again"},
      {"the simulator has gone before the program starts",
       {"--", "sh", "-c",
        "kill -9 $(curl -s \"$PTZ_SIM_HTTP/api/health\" | jq .pid); "
        "exec python3 -c \"$0\"",
        sleeper},
       "the simulator has gone: nobody hands out the run's clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const ptz_test::RunResult run = SimRun(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(run.exit_code, 125) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(std::string("ptz-sim time: ") + c.said),
              std::string::npos)
        << run.err;
  }
}

// What programs do that the time library must survive, each in a run of
// its own: the sleep is simulated still, or said, never real and never a
// crash or a hang.
TEST(PtzSimTime, WhatProgramsDoIsSurvived) {
  RunFolder folder;
  // ptz-sim and its tools installed where LD_PRELOAD and PATH would split.
  namespace fs = std::filesystem;
  const fs::path built = Folder(ptz_test::SimPath());
  const fs::path odd = folder.Path("tools with a space:and a colon");
  fs::create_directories(odd);
  for (const char* part : {"ptz-sim", "libptz-sim-time.so", "virtual-time"}) {
    fs::copy(built / part, odd / part, fs::copy_options::recursive);
  }
  const std::string probe = ptz_test::EnvOr("PTZ_TIME_PROBE", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string sim;
    const char* out;
    const char* said;  // on stderr
  };
  const Case cases[] = {
      {"gettimeofday(NULL, &tz) asks for the zone alone",
       {"--", probe, "gettimeofday_null"},
       ptz_test::SimPath(),
       "gettimeofday(NULL)=0\n",
       "0.000 s simulated"},
      {"a sleep of 2^62 s waits, past the clock's range",
       {"--", probe, "sleep_past_the_clock"},
       ptz_test::SimPath(),
       "still sleeping\n",
       "ptz-sim time: a sleep past the clock's hundred years waits until the "
       "run ends"},
      {"fork() while another thread makes its first sleep, 100 times",
       {"--", "sh", "-c",
        "for i in $(seq 100); do \"$0\" fork_during_first_sleep || exit 1; "
        "done",
        probe},
       ptz_test::SimPath(),
       "",
       "exit 0; 0 calls (none reached the simulator); 0.100 s simulated"},
      {"a sleep whose nanoseconds carry into the next second",
       {"--", "python3", "-c",
        "import time\n"
        "for _ in range(4):\n"
        "    t = time.monotonic(); time.sleep(1.5)\n"
        "    print(round(time.monotonic() - t, 6))\n"},
       ptz_test::SimPath(),
       "1.5\n1.5\n1.5\n1.5\n",
       "exit 0; 0 calls (none reached the simulator); 6.000 s simulated"},
      {"sub-millisecond sleeps add up: 1,000 usleep(900)",
       {"--", "python3", "-c",
        "import ctypes\n"
        "libc = ctypes.CDLL(None)\n"
        "for _ in range(1000): libc.usleep(900)\n"},
       ptz_test::SimPath(),
       "",
       "exit 0; 0 calls (none reached the simulator); 0.900 s simulated"},
      {"installed in a folder with a space and a colon",
       {"--", "python3", "-c", "import time; time.sleep(60)"},
       (odd / "ptz-sim").string(),
       "",
       "exit 0; 0 calls (none reached the simulator); 60.000 s simulated"},
      {"a ptz-sim started inside the run keeps its own clock",
       {"--", "bash", "-c",
        "exec 3< <(\"$PTZ_SIM\" --port 0 --http-port 0 --quiet --ready-fd 4 "
        "4>&1 >/dev/null 2>&1)\n"
        "read -r ready <&3 && port=$(echo \"$ready\" | jq .http_port)\n"
        "sleep 100\n"
        "t=$(curl -s \"localhost:$port/api/state\" | jq .t)\n"
        "[ \"$t\" -lt 50000 ] && echo its own clock || echo moved to $t\n"},
       ptz_test::SimPath(),
       "its own clock\n",
       "100.000 s simulated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ptz_test::RunResult run = SimRun(c.args, {}, c.sim);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

// The ordinary ways scripts wait, side by side: each run's journal is the
// device's, where every call happens when the script's own time says. A
// call is "METHOD ARGUMENT T", with " CODE" when it failed. A row's
// `slack_ms` is what a parent's first poll for a child can add (Python's
// wait for a subprocess polls, and its first poll may come before or after
// the child's end).
TEST(PtzSimConcurrency, TheDevicesJournalEveryRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> calls;
    std::int64_t slack_ms;
  };
  const std::string python = "/usr/bin/python3";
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
    RunFolder folder;
    const std::string journal = folder.Path("journal.jsonl");
    std::vector<std::string> args = {"--journal", journal};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ptz_test::RunResult run = SimRun(args);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json> kept = JsonLines(journal);
    ASSERT_EQ(kept.size(), c.calls.size()) << Read(journal);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(c.calls[i]);
      std::istringstream expected(c.calls[i]);
      std::string method, argument;
      std::int64_t t = 0;
      int code = 0;
      expected >> method >> argument >> t >> code;
      EXPECT_EQ(kept[i]["method"], method) << kept[i];
      EXPECT_EQ(kept[i]["argument"], argument) << kept[i];
      EXPECT_GE(kept[i]["t"].get<std::int64_t>(), t) << kept[i];
      EXPECT_LE(kept[i]["t"].get<std::int64_t>(), t + c.slack_ms) << kept[i];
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
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string script;
    bool write_fifo;  // once the line has come
    const char* says;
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
    Subprocess run;
    ASSERT_TRUE(
        run.Start(ptz_test::SimPath(),
                  {ptz_test::SimPath(), "run", "--", "sh", "-c", c.script},
                  PtzctlOnPath()));
    ASSERT_TRUE(run.WaitForOutput(c.names, 20s)) << run.err();
    if (c.write_fifo) {
      std::ofstream(fifo) << "go\n";
    }
    ASSERT_TRUE(run.Wait(30s)) << run.err();
    EXPECT_EQ(run.exit_code(), 0) << run.err();
    const std::string err = run.err();
    const std::size_t at = err.find(c.says);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(c.says, at + 1), std::string::npos) << "said twice";
    const std::size_t line = err.rfind('\n', at);
    EXPECT_EQ(
        err.compare(line == std::string::npos ? 0 : line + 1, 9, "ptz-sim: "),
        0)
        << err;
  }
}

}  // namespace
