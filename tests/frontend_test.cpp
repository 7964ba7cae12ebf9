// ptz-sim's front door when the process runs out of descriptors between
// accepting a connection and relaying it. Runs in this process, on a port
// of its own, so that the test controls exactly how many descriptors are
// left.
#include "sim/frontend.h"

#include <arpa/inet.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kes_ptz_driver_entry.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr unsigned char kSettings = 0x4;

// Takes every free descriptor below a lowered soft limit but `spare`, and
// gives them (and the limit) back when destroyed.
class DescriptorHog {
 public:
  explicit DescriptorHog(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  ~DescriptorHog() { Release(); }
  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool holding() const { return !fds_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// What a poll of `fd` for reading says within `timeout`: 0 while quiet.
short Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0 ? p.revents : 0;
}

// A client whose request is on its way when the service has a descriptor to
// accept it but none to relay it used to be reset. It must be held, and
// served once descriptors are free again.
TEST(FrontendDescriptors, AConnectionWithNoRoomForItsRelayWaitsForIt) {
  kpdentry::KesPtzDriverEntry::Service service;  // every method unimplemented
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ptz_sim::FrontendLimits limits;
  limits.retry_after = 50ms;
  ptz_sim::Frontend frontend(limits);
  std::string error;
  ASSERT_TRUE(frontend.Bind(0, &error)) << error;
  frontend.Start(server.get());

  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const timeval bound{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(frontend.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    // One descriptor left: enough to accept the connection, not for the
    // socket pair that relays it.
    DescriptorHog hog(1);
    ASSERT_TRUE(hog.holding());
    ASSERT_EQ(
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address),
        0);
    ASSERT_EQ(send(client, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof kPreface - 1));
    // Several retries go by; the connection is neither closed nor reset.
    EXPECT_EQ(Readable(client, 500ms), 0);
  }

  // Descriptors are free: the relay starts and gRPC's settings arrive.
  ASSERT_NE(Readable(client, 5000ms) & POLLIN, 0);
  unsigned char header[9] = {};
  EXPECT_EQ(recv(client, header, sizeof header, MSG_WAITALL),
            static_cast<ssize_t>(sizeof header));
  EXPECT_EQ(header[3], kSettings);

  close(client);
  frontend.Stop();
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
