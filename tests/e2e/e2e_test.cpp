// The built ptzctl, end to end, against a recording gRPC service on the fixed
// port 48057: the calls it makes, in order and byte for byte, and what it
// prints and returns. These tests hold the port; CTest runs them one at a time.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "support/subprocess.h"

namespace {

using ptz_protocol::kLightPath;
using ptz_protocol::kPanPath;
using ptz_protocol::kResetPath;
using ptz_protocol::kTiltPath;
using ptz_protocol::kZoomPath;
using ptz_test::Bytes;
using ptz_test::RawPeer;
using ptz_test::RecordedCall;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;

// Command lines run through the real program while a service records its calls, and calls, output
// and exit status are compared with values written out here. An expected call pairs a method path
// with the exact request bytes, and these constants name the common ones. The service must hold
// the port before ptzctl starts, except in the service-down test, which takes the port and gives
// it up first. The last test repeats a short run inside a chroot, once it knows that the program
// is static and the user is root.
const RecordedCall kPanPositive{kPanPath, Bytes({8, 2})};
const RecordedCall kPanStop{kPanPath, Bytes({8, 1})};
// Negative is zero in the request, and protobuf leaves a zero field out, so nothing is sent in the
// body.
const RecordedCall kPanNegative{kPanPath, ""};
const RecordedCall kTiltPositive{kTiltPath, Bytes({8, 2})};
const RecordedCall kTiltStop{kTiltPath, Bytes({8, 1})};
const RecordedCall kTiltNegative{kTiltPath, ""};
const RecordedCall kZoomPositive{kZoomPath, Bytes({8, 2})};
const RecordedCall kZoomNegative{kZoomPath, ""};
const RecordedCall kLightOn{kLightPath, Bytes({8, 1})};
const RecordedCall kLightOff{kLightPath, ""};
const RecordedCall kReset{kResetPath, Bytes({8, 1})};

constexpr char kUsage[] =
    "Usage: ptzctl -p <pan> -t <tilt> -z <zoom> -l <light>\n";

std::string InvalidOption(char letter) {
  return std::string("ptzctl: invalid option -- '") + letter + "'\n" + kUsage;
}

std::string MissingValue(char letter) {
  return std::string("ptzctl: option requires an argument -- '") + letter +
         "'\n" + kUsage;
}

// Each test gets its own fixture object, and with it a service whose call list starts empty.
class PtzctlEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.StartOnServicePort()) << peer_.error();
  }

  RawPeer peer_;
};

TEST_F(PtzctlEndToEnd, CommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool posixly_correct;
    std::vector<RecordedCall> calls;
    std::string err;
    int exit_code;
  };
  // What follows an option that needs a value is that value, whatever it looks like: "-pr" is p
  // with "r", which is no number and means stop. Directions change at 1 and -1, so 0.9 and -0.5
  // both stop. A light value is read as a decimal integer: "0x10" is 0 and off, while "4294967296"
  // is on although its low 32 bits are all zero.
  const Case cases[] = {
      {"no arguments", {}, false, {}, "", 0},
      {"one of each in order",
       {"-r", "-p", "1", "-t", "-1", "-z", "0.5", "-l", "1"},
       false,
       {kReset,
        kPanPositive,
        kTiltNegative,
        {kZoomPath, Bytes({8, 1})},
        kLightOn},
       "",
       0},
      {"value forms",
       {"-p", "0.9",  "-p", "-0.5", "-p", "1.5",  "-p", "-1",
        "-t", "1e10", "-t", "inf",  "-t", "-inf", "-t", "nan",
        "-t", "5abc", "-t", "0x10", "-t", "",     "-t", "abc"},
       false,
       {kPanStop, kPanStop, kPanPositive, kPanNegative, kTiltPositive,
        kTiltPositive, kTiltNegative, kTiltStop, kTiltPositive, kTiltPositive,
        kTiltStop, kTiltStop},
       "",
       0},
      {"saturating directions",
       {"-z", "2147483648", "-z", "-1e10", "-z", "5e9"},
       false,
       {kZoomPositive, kZoomNegative, kZoomPositive},
       "",
       0},
      {"light values",
       {"-l",  "1",          "-l",  "0",          "-l",  "-3",        "-l",
        "abc", "-l",         "inf", "-l",         "1.9", "-l",        "0x10",
        "-l",  "4294967297", "-l",  "2147483648", "-l",  "4294967296"},
       false,
       {kLightOn, kLightOff, kLightOff, kLightOff, kLightOff, kLightOn,
        kLightOff, kLightOn, kLightOn, kLightOn},
       "",
       0},
      {"clustered reset then pan",
       {"-rp1"},
       false,
       {kReset, kPanPositive},
       "",
       0},
      {"r as the value of -p", {"-pr"}, false, {kPanStop}, "", 0},
      {"value from the next word even with a dash",
       {"-p", "-t"},
       false,
       {kPanStop},
       "",
       0},
      {"repeated option",
       {"-p", "1", "-p", "0"},
       false,
       {kPanPositive, kPanStop},
       "",
       0},
      {"unknown option stops the run",
       {"-p", "1", "-x", "-t", "1"},
       false,
       {kPanPositive},
       InvalidOption('x'),
       1},
      {"missing value",
       {"-p", "1", "-t"},
       false,
       {kPanPositive},
       MissingValue('t'),
       1},
      {"lone unknown option", {"-x"}, false, {}, InvalidOption('x'), 1},
      {"no long options", {"--pan"}, false, {}, InvalidOption('-'), 1},
      {"double dash ends the options", {"--", "-p", "1"}, false, {}, "", 0},
      {"non-option words are skipped",
       {"foo", "-p", "1", "bar"},
       false,
       {kPanPositive},
       "",
       0},
      {"POSIXLY_CORRECT stops at the first word",
       {"foo", "-p", "1", "bar"},
       true,
       {},
       "",
       0},
      {"lone dash is a word", {"-", "-l", "1"}, false, {kLightOn}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service, so only calls added after this count belong to the current
    // case.
    const size_t before = peer_.calls().size();
    std::vector<std::string> env;
    if (c.posixly_correct) env.push_back("POSIXLY_CORRECT=1");
    const RunResult run = RunPtzctl(c.args, env);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    const std::vector<RecordedCall> all = peer_.calls();
    EXPECT_EQ(std::vector<RecordedCall>(all.begin() + before, all.end()),
              c.calls);
  }
}

TEST_F(PtzctlEndToEnd, FailedCallsPrintOneLineEachAndTheRunGoesOn) {
  RawPeer failing([](const std::string& method, const std::string&) {
    if (method == kTiltPath) {
      return ptz_test::RawAnswer{
          grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                       "tilt at its limit"),
          std::nullopt};
    }
    if (method == kZoomPath) {
      // An empty message still gets its line: the code, a colon and a space.
      return ptz_test::RawAnswer{grpc::Status(grpc::StatusCode::INTERNAL, ""),
                                 std::nullopt};
    }
    return ptz_test::AnswerStateTrue(method, "");
  });
  // Both services use the same fixed port, so the fixture's one must let go of it before the
  // failing one starts.
  peer_.Shutdown();
  ASSERT_TRUE(failing.StartOnServicePort()) << failing.error();

  const RunResult run =
      RunPtzctl({"-t", "1", "-p", "1", "-z", "1", "-t", "-1", "-l", "1"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  // Five calls give three lines: tilt (9), zoom (13) and tilt again. The pan and light calls
  // succeed and print nothing.
  EXPECT_EQ(run.out, "9: tilt at its limit\n13: \n9: tilt at its limit\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(failing.calls(), (std::vector<RecordedCall>{
                                 kTiltPositive, kPanPositive, kZoomPositive,
                                 kTiltNegative, kLightOn}));
}

TEST(PtzctlServiceDown, EveryCommandIsTriedAndReported) {
  // Nothing may listen on the port for this one: prove it is free first.
  {
    // The probe's scope ends before ptzctl starts, so the port is free again by then.
    RawPeer probe;
    ASSERT_TRUE(probe.StartOnServicePort()) << probe.error();
  }
  const RunResult run = RunPtzctl({"-p", "1", "-t", "1"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // Only the code is compared, since the text after it comes from the gRPC runtime.
  ASSERT_EQ(run.out.rfind("14: ", 0), 0u) << run.out;
  // With no newline at all, npos + 1 wraps to 0: the next check then reads the first line again
  // and passes, and the last one fails because it compares 0 with the size.
  const size_t second = run.out.find('\n') + 1;
  EXPECT_EQ(run.out.compare(second, 4, "14: "), 0) << run.out;
  EXPECT_EQ(run.out.find('\n', second) + 1, run.out.size()) << run.out;
}

}  // namespace

namespace {

// True when `path` is an ELF program with no interpreter: nothing to load
// beside it.
bool IsStaticProgram(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  // A file that cannot be opened or is shorter than the header counts as not static, which makes
  // the test skip.
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    file.seekg(
        static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&program), sizeof program)) {
      return false;
    }
    // PT_INTERP names the dynamic loader, and a program that asks for one could not start in a
    // root without it.
    if (program.p_type == PT_INTERP) return false;
  }
  return true;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  // A file newly made by ofstream has no execute bit, and the copies have to be run.
  chmod(to.c_str(), 0755);
}

// The static ptzctl needs nothing on the device but itself and /etc/hosts:
// the name of the service resolves through gRPC's own resolver, which reads
// the hosts file, not through the C library's NSS modules.
TEST(PtzctlStatic, RunsInAChrootHoldingOnlyItselfAndTheHostsFile) {
  const std::string program = ptz_test::EnvOr("PTZCTL", "");
  if (program.empty() || !IsStaticProgram(program)) {
    GTEST_SKIP() << "ptzctl is not a static program here";
  }
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  // chroot changes the root of the file system but not the network, so a service outside it is
  // reached over the same loopback.
  RawPeer service;
  ASSERT_TRUE(service.StartOnServicePort()) << service.error();

  // mkdtemp overwrites the X's in place, so the template must be a writable array, not a literal.
  char dir_template[] = "/tmp/ptzctl-chroot-XXXXXX";
  const std::string root = mkdtemp(dir_template);
  mkdir((root + "/etc").c_str(), 0755);
  std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
  CopyFile(program, root + "/ptzctl");
  std::vector<std::string> argv = {"chroot", root};
  // A cross-built ptzctl runs under its (static) emulator, copied in too.
  const ptz_test::Command command = ptz_test::PtzctlCommand({"-r", "-p", "1"});
  if (command.program != program) {
    std::string launcher = command.program;
    // CopyFile opens a path and does not search for a program, so a bare name is taken to be in
    // /usr/bin.
    if (launcher.find('/') == std::string::npos) {
      launcher = "/usr/bin/" + launcher;
    }
    CopyFile(launcher, root + "/launcher");
    // These paths are seen from inside the new root: /launcher is the copy just made under the
    // temporary directory.
    argv.insert(argv.end(), {"/launcher", "-0", "ptzctl", "/ptzctl"});
  } else {
    argv.push_back("/ptzctl");
  }
  argv.insert(argv.end(), {"-r", "-p", "1"});

  ptz_test::Subprocess chrooted;
  ASSERT_TRUE(chrooted.Start("/usr/sbin/chroot", argv));
  ASSERT_TRUE(chrooted.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(chrooted.exit_code(), 0) << chrooted.err();
  EXPECT_EQ(chrooted.out(), "");
  EXPECT_EQ(chrooted.err(), "");
  // The recorded calls show that the name resolved and the service was reached; exit status 0
  // alone would not, since failed calls return it too.
  EXPECT_EQ(service.calls(), (std::vector<RecordedCall>{kReset, kPanPositive}));
  std::filesystem::remove_all(root);
}

}  // namespace
