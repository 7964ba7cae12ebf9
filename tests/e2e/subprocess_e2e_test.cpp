// The tests' own child processes: a wait for one is bounded even when it
// leaves a process behind that holds its output open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/subprocess.h"

namespace {

using ptz_test::Subprocess;

TEST(TestSubprocess, AWaitEndsThoughALeftProcessHoldsTheOutput) {
  Subprocess shell;
  // The background sleep keeps stdout and stderr open after the shell ends.
  ASSERT_TRUE(shell.Start("/bin/sh", {"sh", "-c", "sleep 60 & echo said"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shell.Wait(std::chrono::seconds(10)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, Subprocess::kDrain + std::chrono::seconds(5));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(shell.out(), "said\n");
  EXPECT_NE(shell.err().find("a process it left holds it open"),
            std::string::npos)
      << shell.err();
}

// What a child writes just before it ends is all read, at once.
TEST(TestSubprocess, AnEndedChildsOutputIsReadWhole) {
  Subprocess shell;
  ASSERT_TRUE(shell.Start(
      "/bin/sh", {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shell.Wait(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Subprocess::kDrain);
  EXPECT_EQ(shell.out(), std::string(300000, 'x'));
  EXPECT_EQ(shell.err(), "");
}

}  // namespace
