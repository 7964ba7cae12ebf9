// What the end-to-end cases of `ptz-sim run` share: a folder of their own,
// the tours and their expected calls, a run and what it wrote, the
// processes a run leaves.
#ifndef TESTS_E2E_RUN_SUPPORT_H_
#define TESTS_E2E_RUN_SUPPORT_H_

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

#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace ptz_run_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ptz_test::Subprocess;

inline std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The calls both tours make, and the pose they end at: pan at 60°/s for
// 1.5 s, tilt at 30°/s for 1 s.
inline constexpr char kShellTour[] = R"(#!/bin/sh
set -eu
ptzctl -p 1
sleep 1.5
ptzctl -p 0 -l 1
sleep 2
ptzctl -t 1
sleep 1
ptzctl -t 0
)";

inline constexpr char kPythonTour[] = R"(import subprocess, time

def ptz(*args):
    subprocess.run(["ptzctl", *args], check=True)

ptz("-p", "1"); time.sleep(1.5); ptz("-p", "0", "-l", "1")
time.sleep(2); ptz("-t", "1"); time.sleep(1); ptz("-t", "0")
# A loop on the clock ends: its reads include the time slept.
end = time.monotonic() + 5
while time.monotonic() < end:
    time.sleep(1)
)";

inline constexpr char kExpect[] = R"({"calls":[
  {"method":"pan","argument":"posi"},
  {"method":"pan","argument":"stop","after_ms":1500},
  {"method":"light","argument":"on"},
  {"method":"tilt","argument":"posi","after_ms":2000},
  {"method":"tilt","argument":"stop","after_ms":1000}],"exact":true})";

// A folder of its own per test, readable by anyone (a test runs a tour as
// another user), removed at the end.
class RunFolder {
 public:
  RunFolder() {
    char path[] = "/tmp/ptz-run-test.XXXXXX";
    path_ = mkdtemp(path) != nullptr ? path : "/tmp";
    chmod(path_.c_str(), 0777);
  }
  ~RunFolder() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (path_ != "/tmp" && std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
  }
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file's text; what was read when it fails midway, as a /proc file of a
// process that ends as it is read does (the stream would throw).
inline std::string Read(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

inline std::vector<Json> JsonLines(const std::string& path) {
  std::vector<Json> lines;
  std::istringstream text(Read(path));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(Json::parse(line, nullptr, false));
  }
  return lines;
}

// ptzctl on PATH, as a user's script finds it.
inline std::vector<std::string> PtzctlOnPath() {
  return {"PATH=" + Folder(ptz_test::EnvOr("PTZCTL", "")) + ":" +
          ptz_test::EnvOr("PATH", "/usr/bin:/bin")};
}

// `ptz-sim run ARGS...` (through `launcher` where given), to its end.
inline ptz_test::RunResult SimRun(
    const std::vector<std::string>& args,
    const std::vector<std::string>& launcher = {},
    const std::string& sim = ptz_test::SimPath()) {
  std::vector<std::string> argv = launcher;
  argv.push_back(sim);
  argv.push_back("run");
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess run;
  ptz_test::RunResult result;
  if (!run.Start(argv[0], argv, PtzctlOnPath())) return result;
  result.timed_out = !run.Wait(60s);
  result.exit_code = run.exit_code();
  result.term_signal = run.term_signal();
  result.out = run.out();
  result.err = run.err();
  return result;
}

// Where the tour left the unit, from the last call's object in a journal.
inline void ExpectTourPose(const std::string& journal) {
  const std::vector<Json> calls = JsonLines(journal);
  ASSERT_EQ(calls.size(), 5u) << Read(journal);
  const Json& unit = calls.back()["unit"];
  EXPECT_EQ(unit["pan"], 90.0);
  EXPECT_EQ(unit["tilt"], 30.0);
  EXPECT_EQ(unit["light"], true);
  EXPECT_EQ(calls.back()["t"], 4500);
}

// A JUnit file as an XML parser reads it: "TESTS FAILURES|failure texts".
inline std::string JunitAsParsed(const std::string& path) {
  Subprocess python;
  if (!python.Start("/usr/bin/python3",
                    {"python3", "-c",
                     "import sys, xml.etree.ElementTree as E\n"
                     "root = E.parse(sys.argv[1]).getroot()\n"
                     "texts = [f.text for f in root.iter()\n"
                     "         if f.tag in ('failure', 'error')]\n"
                     "print(root.get('tests'), root.get('failures'), end='|')\n"
                     "print('|'.join(texts), end='')\n",
                     path})) {
    return "python3 did not start";
  }
  python.Wait(30s);
  return python.exit_code() == 0 ? python.out() : python.err();
}

// A program printing the descriptors it holds past 0, 1 and 2.
inline constexpr char kOpenDescriptors[] =
    "import os\n"
    "def held(fd):\n"
    "    try:\n"
    "        os.fstat(fd)\n"
    "        return True\n"
    "    except OSError:\n"
    "        return False\n"
    "print([fd for fd in range(3, 4096) if held(fd)])\n";

// What a program started as the run is holds of what this test inherited:
// the run's command is to hold the same.
inline std::string DescriptorsGiven() {
  Subprocess plain;
  if (!plain.Start("/usr/bin/python3", {"python3", "-c", kOpenDescriptors}) ||
      !plain.Wait(30s)) {
    return "python3 did not run";
  }
  return plain.out();
}

// Each process whose command line holds `marker`, and each child of `pid`.
inline std::vector<pid_t> ProcessesOf(pid_t pid, const std::string& marker) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* entry = readdir(proc.get())) {
    const pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0) continue;
    const std::string text =
        Read("/proc/" + std::to_string(candidate) + "/stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.size() < close + 2) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::string cmdline =
        Read("/proc/" + std::to_string(candidate) + "/cmdline");
    if (state != 'Z' &&
        (parent == pid || cmdline.find(marker) != std::string::npos)) {
      found.push_back(candidate);
    }
  }
  return found;
}

inline bool Alive(pid_t pid) {
  const std::string text = Read("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 &&
         text[close + 2] != 'Z';
}

inline bool CanRunAs(uid_t uid, const std::string& path) {
  const std::string command = "setpriv --reuid " + std::to_string(uid) +
                              " --regid " + std::to_string(uid) +
                              " --clear-groups test -x '" + path + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace ptz_run_test

#endif  // TESTS_E2E_RUN_SUPPORT_H_
