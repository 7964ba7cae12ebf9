// ptz-sim's front door: its own listening sockets on the loopback addresses,
// its own accept loop, and a relay for each connection that holds the
// client to a bounded number of calls at once.
//
// Why not gRPC's own listener and limits: gRPC 1.51's listener gives up on a
// port for good after an accept error such as EMFILE, and its limit on
// concurrent streams applies only once a client has acknowledged the
// server's settings, so a client that never does can open any number of
// calls. Each relayed connection reaches the gRPC server over a socket pair
// (AddInsecureChannelFromFd); the relay reads HTTP/2 frame headers only.
#ifndef SIM_FRONTEND_H_
#define SIM_FRONTEND_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace grpc {
class Server;
}  // namespace grpc

namespace ptz_sim {

struct FrontendLimits {
  // Connections held at once; more wait in the listen backlog.
  int max_connections = 64;
  // Calls a connection may have open at once; its further calls are held
  // back until one ends, while the frames of those open go on.
  std::size_t max_calls_per_connection = 16;
  // A connection that sends nothing for this long is closed unserved.
  std::chrono::milliseconds first_bytes_timeout{10000};
  // After an accept error such as EMFILE, or no descriptors for a relay,
  // the wait before trying again.
  std::chrono::milliseconds retry_after{250};
};

class Frontend {
 public:
  explicit Frontend(FrontendLimits limits = {});
  ~Frontend();  // Stop()s and closes the listening sockets.

  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // Binds 127.0.0.1:port and, where the host has IPv6, [::1]:port; port 0
  // picks one that is free on both. False, with the reason in *error, when
  // the port is taken or cannot be bound.
  bool Bind(int port, std::string* error);
  int port() const { return port_; }

  // Serves on a thread of its own, relaying connections to `server`, which
  // must have been started and must outlive Stop().
  void Start(grpc::Server* server);
  // Stops accepting and closes every connection it holds.
  void Stop();

 private:
  struct HeldFrame {
    std::string bytes;  // header and payload, as far as it has arrived
    std::size_t size;   // when whole
    std::uint32_t stream;
    unsigned char type;
    bool opens_call;  // a new call's first header block
  };

  struct Relay {
    int client = -1;               // the accepted connection
    int server = -1;               // our end of the socket pair that gRPC holds
    std::size_t preface_left = 0;  // of the client's connection preface
    std::string from_client;       // read, not yet routed
    std::size_t payload_left = 0;  // of the frame being routed
    bool payload_held = false;     // ... which is held back
    // Frames held back, in the order they came: header blocks from the first
    // call over the limit on, and every frame of a call that is held.
    std::deque<HeldFrame> held;
    std::size_t held_bytes = 0;
    std::map<std::uint32_t, int> held_frames;  // per stream
    std::string to_server;                     // admitted, not yet written
    std::string from_server;  // a partial frame header from the server
    std::size_t server_payload_left = 0;
    std::string to_client;               // not yet written
    std::set<std::uint32_t> open_calls;  // admitted, not yet ended
    std::uint32_t last_call = 0;
    bool client_done = false;  // the client sent EOF
    bool closed = false;
  };

  struct Pending {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  void Run();
  void Accept(int listen_fd);
  // Waits retry_after before the next accept or relay; the first failure
  // of a spell says what could not be done and why.
  void BackOff(bool* failing, const char* what, int error);
  // False, and a back-off begun, when it is out of descriptors.
  bool StartRelay(int fd);
  // Routes what the client sent, frame by frame: to the server, or held
  // back while the connection has as many calls open as it may.
  void Admit(Relay& relay);
  // Counts `stream` among the relay's open calls, if it has room for one
  // more; false when it has not.
  bool OpenCall(Relay& relay, std::uint32_t stream) const;
  // Sends on the held frames whose turn has come: a call's frames in their
  // order, header blocks in theirs (the server decodes them in sequence).
  void Release(Relay& relay);
  // Notes the calls the server's frames end, and forwards the bytes.
  void Forward(Relay& relay, const char* data, std::size_t size);
  void Pump(Relay& relay, short client_events, short server_events);
  void Close(Relay& relay);

  const FrontendLimits limits_;
  std::vector<int> listen_fds_;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: a byte on it stops Run()
  grpc::Server* server_ = nullptr;
  std::thread thread_;

  // Owned by the serving thread alone.
  std::vector<Pending> pending_;
  std::list<Relay> relays_;
  std::chrono::steady_clock::time_point retry_at_{};
  bool accept_failing_ = false;  // said so, not yet recovered
  bool relay_failing_ = false;   // likewise
};

}  // namespace ptz_sim

#endif  // SIM_FRONTEND_H_
