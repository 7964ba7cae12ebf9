// The clock a run publishes for the time library, in-process: counted
// where others read it, never read back, refused where a path is there
// already; and handed out to the run's own user alone.
#include "sim/clock/published_clock.h"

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
#include "sim/clock/sim_clock.h"

namespace {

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
