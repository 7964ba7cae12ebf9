#include "sim/frontend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/log_writer.h"

namespace ptz_sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPrefaceBytes = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::size_t kFrameHeaderBytes = 9;
constexpr unsigned char kData = 0x0;
constexpr unsigned char kHeaders = 0x1;
constexpr unsigned char kRstStream = 0x3;
constexpr unsigned char kContinuation = 0x9;
constexpr unsigned char kEndStream = 0x1;
// What a relay holds unwritten (or held back) in either direction before it
// stops reading that side. A held call whose one frame is larger waits for
// good: ptz-sim's requests are a few bytes, so only a client that floods
// with huge frames stalls, and only its own connection.
constexpr std::size_t kMaxBuffered = 64 * 1024;

struct FrameHeader {
  std::size_t length;
  unsigned char type;
  unsigned char flags;
  std::uint32_t stream;
};

FrameHeader ParseHeader(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return {static_cast<std::size_t>(b[0] << 16 | b[1] << 8 | b[2]), b[3], b[4],
          static_cast<std::uint32_t>((b[5] & 0x7f) << 24 | b[6] << 16 |
                                     b[7] << 8 | b[8])};
}

// HEADERS and CONTINUATION frames: one header block, which the server must
// decode in the order the blocks were sent.
bool InHeaderBlock(unsigned char type) {
  return type == kHeaders || type == kContinuation;
}

// Whether a connection that polled readable has sent bytes, rather than
// only hung up or failed.
bool HasSpoken(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK) > 0;
}

// Ends a spell of failures that Frontend::BackOff began, saying so.
void Recovered(bool* failing, const char* line) {
  if (*failing) SayOnStderr(std::string("ptz-sim: ") + line);
  *failing = false;
}

// A listening socket on one loopback address; -1 with errno set on failure.
int ListenOn(const sockaddr* address, socklen_t length) {
  const int fd =
      socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // A restart may bind while old connections linger in TIME_WAIT; it never
  // lets two listeners share the port (SO_REUSEPORT would).
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(fd, address, length) != 0 || listen(fd, 128) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Reads what is there into *buffer: false at EOF or on an error.
bool ReadInto(int fd, std::string* buffer) {
  char chunk[16 * 1024];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buffer->append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what it can of *buffer: false on an error.
bool WriteFrom(int fd, std::string* buffer) {
  if (buffer->empty()) return true;
  const ssize_t n = write(fd, buffer->data(), buffer->size());
  if (n >= 0) {
    buffer->erase(0, static_cast<std::size_t>(n));
    return true;
  }
  return errno == EAGAIN || errno == EINTR;
}

}  // namespace

Frontend::Frontend(FrontendLimits limits) : limits_(limits) {}

Frontend::~Frontend() {
  Stop();
  for (int fd : listen_fds_) close(fd);
}

bool Frontend::Bind(int port, std::string* error) {
  // With port 0 the IPv4 listener picks the port; should IPv6 have it taken,
  // pick again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd4 = ListenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (fd4 < 0) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
               std::strerror(errno);
      return false;
    }
    const int chosen = PortOf(fd4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(chosen));
    v6.sin6_addr = in6addr_loopback;
    const int fd6 = ListenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    if (fd6 < 0 && errno == EADDRINUSE) {
      close(fd4);
      if (port == 0) continue;
      *error = "cannot listen on [::1]:" + std::to_string(port) + ": " +
               std::strerror(EADDRINUSE);
      return false;
    }
    // Any other IPv6 failure means the host has no IPv6 loopback.
    listen_fds_ = {fd4};
    if (fd6 >= 0) listen_fds_.push_back(fd6);
    port_ = chosen;
    return true;
  }
  *error = "cannot find a port that is free on both 127.0.0.1 and [::1]";
  return false;
}

void Frontend::Start(grpc::Server* server) {
  server_ = server;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread(&Frontend::Run, this);
}

void Frontend::Stop() {
  if (!thread_.joinable()) return;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

void Frontend::Run() {
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    const int held = static_cast<int>(pending_.size() + relays_.size());
    const bool backing_off = now < retry_at_;

    // The poll set: the wake pipe, the listeners while there is room, the
    // connections waiting for their first bytes, then two per relay.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
    if (held < limits_.max_connections && !backing_off) {
      for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    }
    const std::size_t first_pending = fds.size();
    // While backing off, a connection waiting for a relay is watched for
    // hang-ups only; its bytes would wake every poll.
    for (const Pending& pending : pending_) {
      fds.push_back(
          {pending.fd, static_cast<short>(backing_off ? 0 : POLLIN), 0});
    }
    const std::size_t first_relay = fds.size();
    for (const Relay& relay : relays_) {
      const short client_events = static_cast<short>(
          (!relay.client_done &&
                   relay.held_bytes + relay.to_server.size() < kMaxBuffered
               ? POLLIN
               : 0) |
          (relay.to_client.empty() ? 0 : POLLOUT));
      // A client that has gone quiet for good is left out, or its hang-up
      // would wake every poll.
      fds.push_back({client_events == 0 ? -1 : relay.client, client_events, 0});
      fds.push_back({relay.server,
                     static_cast<short>(
                         (relay.to_client.size() < kMaxBuffered ? POLLIN : 0) |
                         (relay.to_server.empty() ? 0 : POLLOUT)),
                     0});
    }

    SteadyClock::duration wait = std::chrono::hours(1);
    for (const Pending& pending : pending_) {
      wait = std::min(wait, pending.deadline - now);
    }
    if (backing_off) wait = std::min(wait, retry_at_ - now);
    const int timeout_ms = static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));

    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    std::size_t i = first_relay;
    for (Relay& relay : relays_) {
      Pump(relay, fds[i].revents, fds[i + 1].revents);
      i += 2;
    }
    const bool had_relays = !relays_.empty();
    relays_.remove_if([](const Relay& relay) { return relay.closed; });
    if (had_relays && relays_.empty()) {
      // The last connection has gone: give the memory a load left behind
      // back to the system, instead of holding it until the next one.
      malloc_trim(0);
    }

    // Connections that have spoken are relayed; those that hung up or stayed
    // silent too long are closed. One that cannot have its relay yet, for
    // want of descriptors, waits for the next try: closing it would reset
    // a client whose request is already on its way.
    const SteadyClock::time_point after = SteadyClock::now();
    std::vector<Pending> still;
    for (std::size_t p = 0; p < pending_.size(); ++p) {
      const short events = fds[first_pending + p].revents;
      const int fd = pending_[p].fd;
      const bool spoke = (events & POLLIN) != 0 && HasSpoken(fd);
      if (spoke && after >= retry_at_ && StartRelay(fd)) continue;
      const bool gone = events != 0 && !spoke;
      if (gone || after >= pending_[p].deadline) {
        close(fd);
      } else {
        still.push_back(pending_[p]);
      }
    }
    pending_ = std::move(still);

    for (std::size_t l = 1; l < first_pending; ++l) {
      if (fds[l].revents != 0) Accept(fds[l].fd);
    }
  }
  for (const Pending& pending : pending_) close(pending.fd);
  pending_.clear();
  for (Relay& relay : relays_) Close(relay);
  relays_.clear();
}

void Frontend::Accept(int listen_fd) {
  while (static_cast<int>(pending_.size() + relays_.size()) <
         limits_.max_connections) {
    const int fd =
        accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // EMFILE and its kind, or anything else: back off and try again,
      // never give up on the port.
      BackOff(&accept_failing_, "accept a connection", error);
      return;
    }
    Recovered(&accept_failing_, "accepting connections again");
    // The relay writes what it has as it has it: Nagle's algorithm would
    // hold a reply back until the client's delayed ACK, some 40 ms.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pending_.push_back({fd, SteadyClock::now() + limits_.first_bytes_timeout});
  }
}

void Frontend::BackOff(bool* failing, const char* what, int error) {
  if (!*failing) {
    SayOnStderr(std::string("ptz-sim: cannot ") + what + " (" +
                std::strerror(error) + "); trying again every " +
                std::to_string(limits_.retry_after.count()) + " ms");
    *failing = true;
  }
  retry_at_ = SteadyClock::now() + limits_.retry_after;
}

bool Frontend::StartRelay(int fd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                 pair) != 0) {
    BackOff(&relay_failing_, "relay a connection", errno);
    return false;
  }
  Recovered(&relay_failing_, "relaying connections again");
  Relay relay;
  relay.client = fd;
  relay.server = pair[0];
  relay.preface_left = kPrefaceBytes;
  relays_.push_back(std::move(relay));
  grpc::AddInsecureChannelFromFd(server_, pair[1]);
  return true;
}

void Frontend::Admit(Relay& relay) {
  std::string& in = relay.from_client;
  std::size_t pos = std::min(relay.preface_left, in.size());
  relay.preface_left -= pos;
  relay.to_server.append(in, 0, pos);
  while (pos < in.size()) {
    if (relay.payload_left > 0) {
      const std::size_t n = std::min(relay.payload_left, in.size() - pos);
      if (relay.payload_held) {
        relay.held.back().bytes.append(in, pos, n);
        relay.held_bytes += n;
      } else {
        relay.to_server.append(in, pos, n);
      }
      relay.payload_left -= n;
      pos += n;
      continue;
    }
    if (in.size() - pos < kFrameHeaderBytes) break;
    const FrameHeader header = ParseHeader(in.data() + pos);
    const bool block = InHeaderBlock(header.type);
    const bool new_call =
        header.type == kHeaders && header.stream > relay.last_call;
    if (new_call) relay.last_call = header.stream;
    // Held: a new call over the limit; and, behind a held frame, every header
    // block (the server must decode them in order) and every frame of a held
    // call. Any other frame goes on: the calls already open must not wait
    // behind one that waits for them to end.
    bool hold = (!relay.held.empty() && block) ||
                relay.held_frames.count(header.stream) > 0;
    if (!hold && new_call) hold = !OpenCall(relay, header.stream);
    if (hold) {
      relay.held.push_back({in.substr(pos, kFrameHeaderBytes),
                            kFrameHeaderBytes + header.length, header.stream,
                            header.type, new_call});
      relay.held_bytes += kFrameHeaderBytes;
      ++relay.held_frames[header.stream];
    } else {
      if (header.type == kRstStream) relay.open_calls.erase(header.stream);
      relay.to_server.append(in, pos, kFrameHeaderBytes);
    }
    relay.payload_left = header.length;
    relay.payload_held = hold;
    pos += kFrameHeaderBytes;
  }
  in.erase(0, pos);
}

bool Frontend::OpenCall(Relay& relay, std::uint32_t stream) const {
  if (relay.open_calls.size() >= limits_.max_calls_per_connection) {
    return false;
  }
  relay.open_calls.insert(stream);
  return true;
}

void Frontend::Release(Relay& relay) {
  std::deque<HeldFrame> still;
  std::set<std::uint32_t> waiting;  // streams with a frame that stays
  bool block_waiting = false;       // a header block stays
  for (HeldFrame& frame : relay.held) {
    const bool block = InHeaderBlock(frame.type);
    bool go = frame.bytes.size() == frame.size &&
              waiting.count(frame.stream) == 0 && !(block && block_waiting);
    if (go && frame.opens_call) go = OpenCall(relay, frame.stream);
    if (!go) {
      waiting.insert(frame.stream);
      block_waiting = block_waiting || block;
      still.push_back(std::move(frame));
      continue;
    }
    if (frame.type == kRstStream) relay.open_calls.erase(frame.stream);
    relay.to_server += frame.bytes;
    relay.held_bytes -= frame.bytes.size();
    if (--relay.held_frames[frame.stream] == 0) {
      relay.held_frames.erase(frame.stream);
    }
  }
  relay.held = std::move(still);
}

void Frontend::Forward(Relay& relay, const char* data, std::size_t size) {
  relay.to_client.append(data, size);
  std::string& header_bytes = relay.from_server;
  std::size_t pos = 0;
  while (pos < size) {
    if (relay.server_payload_left > 0) {
      const std::size_t n = std::min(relay.server_payload_left, size - pos);
      pos += n;
      relay.server_payload_left -= n;
      continue;
    }
    const std::size_t n =
        std::min(kFrameHeaderBytes - header_bytes.size(), size - pos);
    header_bytes.append(data + pos, n);
    pos += n;
    if (header_bytes.size() < kFrameHeaderBytes) break;
    const FrameHeader header = ParseHeader(header_bytes.data());
    header_bytes.clear();
    const bool ends = ((header.type == kData || header.type == kHeaders) &&
                       (header.flags & kEndStream) != 0) ||
                      header.type == kRstStream;
    if (ends) relay.open_calls.erase(header.stream);
    relay.server_payload_left = header.length;
  }
}

void Frontend::Pump(Relay& relay, short client_events, short server_events) {
  bool server_done = false;
  if ((server_events & (POLLIN | POLLHUP | POLLERR)) != 0) {
    std::string chunk;
    server_done = !ReadInto(relay.server, &chunk);
    Forward(relay, chunk.data(), chunk.size());
  }
  if ((client_events & (POLLIN | POLLHUP | POLLERR)) != 0 &&
      !relay.client_done) {
    relay.client_done = !ReadInto(relay.client, &relay.from_client);
  }
  // Held frames first, so that what was just read never overtakes them.
  Release(relay);
  Admit(relay);
  Release(relay);
  if (!WriteFrom(relay.server, &relay.to_server) ||
      !WriteFrom(relay.client, &relay.to_client) || server_done) {
    // The server closed (idle, shut down, or the client's end reached it)
    // or a side failed: what could be written has been.
    Close(relay);
    return;
  }
  if (relay.client_done && relay.to_server.empty()) {
    // Tell the server the client has finished; it closes its end, and the
    // relay with it. Requests held back for the limit are dropped.
    shutdown(relay.server, SHUT_WR);
  }
}

void Frontend::Close(Relay& relay) {
  if (relay.closed) return;
  close(relay.client);
  close(relay.server);
  relay.closed = true;
}

}  // namespace ptz_sim
