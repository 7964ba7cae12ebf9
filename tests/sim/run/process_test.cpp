// The process layer under `ptz-sim run`, in-process: children and their
// statuses, one reaped by its owner, the namespace's first process, and a
// stop signal heard at each wait of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/run/child.h"
#include "sim/run/control_asker.h"
#include "sim/run/first_process.h"
#include "sim/run/shared_host.h"
#include "sim/run/supervisor.h"

namespace {

using ptz_sim::Child;
using ptz_sim::ChildSetup;
using ptz_sim::Supervisor;
using std::chrono::milliseconds;

// Every wait here is bounded: a child that should end has this long.
constexpr milliseconds kBound{10000};

// What a child wrote to its stderr, read once it has ended.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

class ProcessLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(supervisor_.Start(&error)) << error;
  }

  // A stop signal for this thread, `after` from now, as a CI job's
  // timeout would send one.
  void StopAfter(milliseconds after) {
    const pthread_t self = pthread_self();
    stopper_ = std::thread([self, after] {
      std::this_thread::sleep_for(after);
      pthread_kill(self, SIGTERM);
    });
  }
  void TearDown() override {
    if (stopper_.joinable()) stopper_.join();
  }

  // The test's threads (a stopper, gtest's) may take a SIGCHLD: it looks
  // for its children's ends as well.
  Supervisor supervisor_{std::chrono::milliseconds(50)};
  std::thread stopper_;
};

TEST_F(ProcessLayer, AChildsStatusIsWhatItEndedWith) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool as_command;
    bool signalled;
    int code;  // the exit status, or the signal
    const char* says;
  };
  const Case cases[] = {
      {"an exit status", {"sh", "-c", "exit 3"}, true, false, 3, ""},
      {"a signal", {"sh", "-c", "kill -TERM $$"}, true, true, SIGTERM, ""},
      {"a command not found",
       {"no-such-command-here"},
       true,
       false,
       127,
       "run: no-such-command-here: No such file or directory"},
      {"not executable", {"/"}, true, false, 126, "run: /: Permission denied"},
      {"not found, not a command",
       {"no-such-command-here"},
       false,
       false,
       125,
       "run: no-such-command-here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int says[2];
    ASSERT_EQ(pipe2(says, O_CLOEXEC), 0);
    ChildSetup setup;
    setup.argv = c.argv;
    setup.stdio[2] = says[1];
    setup.runner = getpid();
    setup.exec_says = "run: ";
    setup.exits_as_command = c.as_command;
    Child child(&supervisor_);
    std::string error;
    ASSERT_TRUE(child.Start(setup, &error)) << error;
    close(says[1]);
    ASSERT_EQ(child.WaitFor(kBound), Supervisor::Waited::kEnded);
    int status = 0;
    ASSERT_TRUE(child.Ended(&status));
    EXPECT_FALSE(child.running());
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    const std::string said = ReadAll(says[0]);
    close(says[0]);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

TEST_F(ProcessLayer, AChildStillRunningIsKilledAndReapedByItsOwner) {
  pid_t pid = -1;
  {
    Child child(&supervisor_);
    ChildSetup setup;
    setup.argv = {"sleep", "100"};
    std::string error;
    ASSERT_TRUE(child.Start(setup, &error)) << error;
    pid = child.pid();
    EXPECT_EQ(child.WaitFor(milliseconds(50)), Supervisor::Waited::kTimedOut);
    EXPECT_TRUE(child.running());
  }
  // Gone, not a zombie: no process has the pid, and it is ours no more.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(supervisor_.Tracks(pid));
}

TEST_F(ProcessLayer, AChildGetsTheMaskItsRunnerHadAndTheDescriptorsAsked) {
  // A runner started with nothing blocked (as ptz-sim is; a test before
  // may have left this thread otherwise) blocks the stop signals; a child
  // that kept them blocked would outlive a stop. Read by grep itself: a
  // shell may clear its mask as it starts.
  sigset_t none;
  sigset_t before;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);
  {
    Supervisor runner{std::chrono::milliseconds(50)};
    std::string error;
    ASSERT_TRUE(runner.Start(&error)) << error;
    int kept[2];
    ASSERT_EQ(pipe2(kept, O_CLOEXEC), 0);
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    const std::vector<std::string> checks[] = {
        {"grep", "-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"},
        {"sh", "-c",
         "echo kept > /proc/self/fd/" + std::to_string(kept[1]) +
             " && ! test -e /proc/self/fd/" + std::to_string(other[1])},
    };
    for (const std::vector<std::string>& check : checks) {
      SCOPED_TRACE(check[0]);
      ChildSetup setup;
      setup.argv = check;
      setup.keep = {kept[1]};
      Child child(&runner);
      ASSERT_TRUE(child.Start(setup, &error)) << error;
      ASSERT_EQ(child.WaitFor(kBound), Supervisor::Waited::kEnded);
      int status = 0;
      ASSERT_TRUE(child.Ended(&status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(kept[1]);
    close(other[1]);
    EXPECT_EQ(ReadAll(kept[0]), "kept\n");
    close(kept[0]);
    close(other[0]);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST_F(ProcessLayer, TheFirstProcessKeepsOnlyItsLifelineAndEndsWithIt) {
  // A descriptor of the runner's it inherits (a listener, a report): its
  // other end sees end of file once the first process has closed it.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);
  Child first(&supervisor_);
  int lifeline = -1;
  std::string error;
  ASSERT_TRUE(ptz_sim::StartFirstProcess(getpid(), &first, &lifeline, &error))
      << error;
  close(inherited[1]);
  pollfd closed{inherited[0], POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, static_cast<int>(kBound.count())), 1);
  char byte = 0;
  EXPECT_EQ(read(inherited[0], &byte, 1), 0);
  close(inherited[0]);
  EXPECT_EQ(first.WaitFor(milliseconds(50)), Supervisor::Waited::kTimedOut);

  close(lifeline);
  ASSERT_EQ(first.WaitFor(kBound), Supervisor::Waited::kEnded);
  int status = -1;
  ASSERT_TRUE(first.Ended(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ProcessLayer, InputOnAWatchedDescriptorEndsTheWaitItCameIn) {
  // As the simulator's line saying it is ready does.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  std::string got;
  supervisor_.Watch(ends[0], [&got, &ends] {
    char buffer[16];
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    return n != 0;
  });
  ASSERT_EQ(write(ends[1], "ready\n", 6), 6);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(supervisor_.Wait(kBound), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound / 2);
  EXPECT_EQ(got, "ready\n");
  // At its end it is dropped: the wait that sees it serves it no more.
  close(ends[1]);
  EXPECT_EQ(supervisor_.Wait(kBound), 0);
  EXPECT_EQ(supervisor_.Wait(milliseconds(20)), 0);
  close(ends[0]);
}

TEST_F(ProcessLayer, ADescriptorClosedInItsOwnServingGivesItsNumberOnSafely) {
  // The command's stderr at its end: unwatched and closed as it is served.
  int first[2];
  ASSERT_EQ(pipe2(first, O_CLOEXEC | O_NONBLOCK), 0);
  int fd = first[0];
  supervisor_.Watch(fd, [this, &fd] {
    supervisor_.Unwatch(fd);
    close(fd);
    fd = -1;
    return false;
  });
  close(first[1]);
  EXPECT_EQ(supervisor_.Wait(kBound), 0);
  EXPECT_EQ(fd, -1);
  // The next descriptor takes the number, and is served as its own.
  int next[2];
  ASSERT_EQ(pipe2(next, O_CLOEXEC | O_NONBLOCK), 0);
  bool served = false;
  supervisor_.Watch(next[0], [&served] { return served = true; });
  ASSERT_EQ(write(next[1], "x", 1), 1);
  EXPECT_EQ(supervisor_.Wait(kBound), 0);
  EXPECT_TRUE(served);
  supervisor_.Unwatch(next[0]);
  close(next[0]);
  close(next[1]);
}

TEST_F(ProcessLayer, AStopIsHeardWhileTheCommandRuns) {
  Child command(&supervisor_);
  ChildSetup setup;
  setup.argv = {"sleep", "100"};
  std::string error;
  ASSERT_TRUE(command.Start(setup, &error)) << error;
  StopAfter(milliseconds(100));
  EXPECT_EQ(command.WaitFor(kBound), Supervisor::Waited::kStopped);
  EXPECT_EQ(supervisor_.stop_signal(), SIGTERM);
  EXPECT_TRUE(command.running());
}

TEST_F(ProcessLayer, AStopIsHeardWhileTheSharedHostsLockIsWaitedFor) {
  const std::string folder = ::testing::TempDir() + "/lock-XXXXXX";
  std::string made = folder;
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  setenv("XDG_RUNTIME_DIR", made.c_str(), 1);
  // Another run of ours holds it.
  const int held = open(ptz_sim::SharedHostLock::Path().c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> said;
  StopAfter(milliseconds(200));
  {
    ptz_sim::SharedHostLock lock;
    EXPECT_EQ(lock.Take(&supervisor_,
                        [&said](const std::string& l) { said.push_back(l); }),
              ptz_sim::SharedHostLock::Taken::kStopped);
  }
  EXPECT_EQ(supervisor_.stop_signal(), SIGTERM);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("waiting for another --shared-host run"),
            std::string::npos);
  close(held);
  // Let go, it is taken at once.
  {
    ptz_sim::SharedHostLock lock;
    EXPECT_EQ(lock.Take(&supervisor_, [](const std::string&) {}),
              ptz_sim::SharedHostLock::Taken::kTaken);
  }
  unlink(ptz_sim::SharedHostLock::Path().c_str());
  rmdir(made.c_str());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(ProcessLayer, AStopIsHeardWhileAStalledSimulatorIsAsked) {
  // A listener that takes the connection and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size),
            0);
  ptz_sim::ControlAsker asker(&supervisor_, getpid());
  asker.set_port(ntohs(address.sin_port));
  ptz_sim::ControlAnswer answer;
  std::string why;
  StopAfter(milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(asker.Ask("GET", "/api/state", "", &answer, &why),
            ptz_sim::ControlAsker::Asked::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
  EXPECT_EQ(supervisor_.stop_signal(), SIGTERM);
  // Every later request is stopped as well, without waiting.
  EXPECT_EQ(asker.Ask("GET", "/api/state", "", &answer, &why),
            ptz_sim::ControlAsker::Asked::kStopped);
  close(listener);
}

TEST_F(ProcessLayer, AnAnswerComesWholeThroughTheAskersChild) {
  httplib::Server server;
  const std::string big(300 * 1024, 'x');  // more than a pipe holds
  server.Get("/api/calls", [&big](const httplib::Request& req,
                                  httplib::Response& res) {
    res.set_content(req.get_header_value("Host") + "\n" + big, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Bound already: a request waits in the backlog until it listens.
  std::thread serving([&server] { server.listen_after_bind(); });
  ptz_sim::ControlAsker asker(&supervisor_, getpid());
  asker.set_port(port);
  ptz_sim::ControlAnswer answer;
  std::string why;
  EXPECT_EQ(asker.Ask("GET", "/api/calls", "", &answer, &why),
            ptz_sim::ControlAsker::Asked::kAnswered)
      << why;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "127.0.0.1:" + std::to_string(port) + "\n" + big);
  server.stop();
  serving.join();
  // Nothing listens now: no answer, said so.
  EXPECT_EQ(asker.Ask("GET", "/api/calls", "", &answer, &why),
            ptz_sim::ControlAsker::Asked::kNoAnswer);
  EXPECT_NE(why.find("no answer from the simulator"), std::string::npos) << why;
}

}  // namespace
