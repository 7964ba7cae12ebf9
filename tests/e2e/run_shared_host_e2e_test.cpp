// `ptz-sim run --shared-host`: on the machine's own network and process
// tree, one run of the user's at a time.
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

// On the machine's own ports: these take the fixed-port lock.
TEST(PtzSimRunSharedHost, RunsWhereNamespacesAreRefused) {
  RunFolder folder;
  const std::string tour = folder.Write("tour.sh", kShellTour, 0755);
  const std::string expect = folder.Write("expect.json", kExpect);
  const std::string journal = folder.Path("journal.jsonl");
  const ptz_test::RunResult run = SimRun(
      {"--shared-host", "--expect", expect, "--journal", journal, "--", tour},
      {ptz_test::EnvOr("PTZ_DENY_NAMESPACES", "")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectTourPose(journal);
}

// On the machine's own loopback too, the command holds none of the run's
// descriptors, and a kill -9 of the run ends the command with it (the
// kernel's parent-death signal) and the simulator (its own).
TEST(PtzSimRunSharedHost, TheCommandEndsWithTheRunAndHoldsNothingOfIt) {
  RunFolder folder;
  const ptz_test::RunResult run =
      SimRun({"--shared-host", "--junit", folder.Path("junit.xml"), "--journal",
              folder.Path("journal.jsonl"), "--log", folder.Path("sim.log"),
              "--watch", "0", "--", "python3", "-c", kOpenDescriptors});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, DescriptorsGiven()) << run.err;

  // Killed with the command under way, and then as soon as the simulator
  // is forked, before either could say it ends with the run.
  const std::string marker = "ptz-run-marker-" + std::to_string(getpid());
  for (const bool at_once : {false, true, true, true}) {
    SCOPED_TRACE(at_once ? "killed at once"
                         : "killed with the command under way");
    Subprocess killed;
    // Its output elsewhere, so that one left running holds none of ours.
    ASSERT_TRUE(killed.Start(
        ptz_test::SimPath(),
        {"ptz-sim", "run", "--shared-host", "--", "sh", "-c",
         "exec python3 -c 'import os; r, w = os.pipe(); os.read(r, 1)' " +
             marker + " >/dev/null 2>&1"}));
    auto under_way = [&](const std::vector<pid_t>& found) {
      int children = 0;
      bool python = false;
      for (pid_t pid : found) {
        if (pid == killed.pid()) continue;
        ++children;
        // Its program's name, wherever PATH found it.
        std::string program =
            Read("/proc/" + std::to_string(pid) + "/cmdline").c_str();
        program = program.substr(program.rfind('/') + 1);
        python = python || program.rfind("python", 0) == 0;
      }
      return at_once ? children > 0 : children >= 2 && python;
    };
    std::vector<pid_t> started;
    for (int i = 0; i < 2000 && !under_way(started); ++i) {
      std::this_thread::sleep_for(at_once ? 1ms : 20ms);
      started = ProcessesOf(killed.pid(), marker);
    }
    ASSERT_TRUE(under_way(started)) << killed.err();
    killed.Signal(SIGKILL);
    ASSERT_TRUE(killed.Wait(10s));
    // What it had started, and what they started meanwhile.
    std::vector<pid_t> alive;
    for (int i = 0; i < 100; ++i) {
      alive.clear();
      for (pid_t pid : ProcessesOf(killed.pid(), marker)) {
        if (pid != killed.pid() && Alive(pid)) alive.push_back(pid);
      }
      for (pid_t pid : started) {
        if (pid != killed.pid() && Alive(pid) &&
            std::find(alive.begin(), alive.end(), pid) == alive.end()) {
          alive.push_back(pid);
        }
      }
      if (alive.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    std::string outlived;
    for (pid_t pid : alive) {
      outlived += " " + Read("/proc/" + std::to_string(pid) + "/cmdline");
      kill(pid, SIGKILL);
    }
    EXPECT_TRUE(alive.empty())
        << alive.size() << " processes outlived the runner:" << outlived;
  }
}

// The lock is the user's own: what another user (or anyone) put at its
// path is refused in one line, at once, never waited on.
TEST(PtzSimRunSharedHost, ALockNotOfItsOwnIsRefusedInOneLine) {
  const struct {
    const char* name;
    const char* plant;  // a shell command, in the lock's folder
    const char* says;
  } cases[] = {
      {"a FIFO", "mkfifo ptz-sim-run.lock", "is not a lock of yours"},
      {"a link", "ln -s /etc/passwd ptz-sim-run.lock", "cannot open the lock"},
      {"another user's file",
       "touch ptz-sim-run.lock && chown 65534 ptz-sim-run.lock",
       "is not a lock of yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::strstr(c.plant, "chown") != nullptr && geteuid() != 0) continue;
    RunFolder folder;
    const std::string plant = "cd '" + folder.Path("") + "' && " + c.plant;
    ASSERT_EQ(std::system(plant.c_str()), 0);
    std::vector<std::string> env = PtzctlOnPath();
    env.push_back("XDG_RUNTIME_DIR=" + folder.Path(""));
    Subprocess run;
    ASSERT_TRUE(run.Start(
        ptz_test::SimPath(),
        {ptz_test::SimPath(), "run", "--shared-host", "--", "true"}, env));
    ASSERT_TRUE(run.Wait(10s)) << "it waited on the lock: " << run.err();
    const std::string err = run.err();
    EXPECT_EQ(run.exit_code(), 125) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// A stop while the run is still being made (here: waiting for the lock
// another run of ours holds) ends it as a stop, 128+N, and says so in its
// JUnit.
TEST(PtzSimRunSharedHost, AStopWhileItWaitsForTheLockIsHeard) {
  RunFolder folder;
  const int held = open(folder.Path("ptz-sim-run.lock").c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> env = PtzctlOnPath();
  env.push_back("XDG_RUNTIME_DIR=" + folder.Path(""));
  const std::string junit = folder.Path("junit.xml");
  Subprocess run;
  ASSERT_TRUE(run.Start(ptz_test::SimPath(),
                        {ptz_test::SimPath(), "run", "--shared-host", "--junit",
                         junit, "--", "true"},
                        env));
  ASSERT_TRUE(run.WaitForOutput("waiting for another --shared-host run", 10s))
      << run.err();
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.Wait(10s)) << run.err();
  close(held);
  EXPECT_EQ(run.exit_code(), 143) << run.err();
  EXPECT_EQ(JunitAsParsed(junit), "1 1|stopped by SIGTERM (exit 143)");
}

TEST(PtzSimRunSharedHost, APortHeldByAnotherIsRefusedInOneLine) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(48057);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection of an earlier test may still linger on the port; held
  // while listening, it is ours alone all the same.
  const int on = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0)
      << "port 48057 is taken by another process: stop it and run again";
  ASSERT_EQ(listen(holder, 1), 0);
  const ptz_test::RunResult run = SimRun({"--shared-host", "--", "true"});
  close(holder);
  EXPECT_EQ(run.exit_code, 125) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("48057"), std::string::npos) << run.err;
}

}  // namespace
