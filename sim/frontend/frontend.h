// ptz-sim's front door: its own listening sockets on the loopback addresses
// and its own accept loop, which hands each connection to the gRPC server.
//
// Why not gRPC's own listener: gRPC 1.51's listener gives up on a port for
// good after an accept error such as EMFILE; this loop backs off and tries
// again. Everything said on a connection, HTTP/2 and its limits included, is
// gRPC's: each accepted socket goes to the server as it is
// (AddInsecureChannelFromFd).
#ifndef SIM_FRONTEND_FRONTEND_H_
#define SIM_FRONTEND_FRONTEND_H_

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace grpc {
class Server;
}  // namespace grpc

namespace ptz_sim {

class Frontend {
 public:
  // After an accept error such as EMFILE, the wait before trying again.
  explicit Frontend(
      std::chrono::milliseconds retry_after = std::chrono::milliseconds(250));
  ~Frontend();  // Stop()s and closes the listening sockets.

  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // Binds 127.0.0.1:port and, where the host has IPv6, [::1]:port; port 0
  // picks one that is free on both. False, with the reason in *error, when
  // the port is taken or cannot be bound.
  bool Bind(int port, std::string* error);
  int port() const { return port_; }

  // Accepts on a thread of its own and hands every connection to `server`,
  // which must have been started and must outlive Stop(). False, with the
  // reason in *error, when it cannot.
  bool Start(grpc::Server* server, std::string* error);
  // Stops accepting. Connections already handed over are the server's.
  void Stop();
  // Stops accepting and closes the listening sockets: connections are
  // refused until Bind() binds them again (port() stays).
  void Close();

 private:
  void Run();
  void Accept(int listen_fd);

  const std::chrono::milliseconds retry_after_;
  std::vector<int> listen_fds_;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: a byte on it stops Run()
  grpc::Server* server_ = nullptr;
  std::thread thread_;

  // Owned by the accepting thread alone.
  std::chrono::steady_clock::time_point retry_at_{};
  bool failing_ = false;  // said so, not yet recovered
};

}  // namespace ptz_sim

#endif  // SIM_FRONTEND_FRONTEND_H_
