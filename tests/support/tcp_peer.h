// A TCP server on the service port that is not a gRPC service at all: what a
// client meets when some other program holds the port.
#ifndef TESTS_SUPPORT_TCP_PEER_H_
#define TESTS_SUPPORT_TCP_PEER_H_

#include <atomic>
#include <string>
#include <thread>

namespace ptz_test {

enum class TcpBehaviour {
  kCloseAtOnce,  // accept, then close
  kGarbage,      // send bytes that are no HTTP/2
  kHttp11,       // answer as an HTTP/1.1 server would
};

class TcpPeer {
 public:
  explicit TcpPeer(TcpBehaviour behaviour) : behaviour_(behaviour) {}
  ~TcpPeer();

  // Listens on 127.0.0.1:port (0 picks a free one); false with the reason in
  // error() if it cannot.
  bool Start(int port);
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  const std::string& error() const { return error_; }

 private:
  void Serve();
  void Handle(int fd);

  TcpBehaviour behaviour_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::string error_;
};

}  // namespace ptz_test

#endif  // TESTS_SUPPORT_TCP_PEER_H_
