// The time library in programs run by `ptz-sim run`: their sleeps and clock
// reads on the run's clock, and what programs do that it must survive.
// Processes and threads that wait side by side: run_concurrency_e2e_test.cpp.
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

}  // namespace
