/*
 * Each listener has a list of connections, each with the time it began sending its current
 * request, and both bounds are kept by shutting down connections that are still sending. Started()
 * adds an entry and Ended() erases it; in between, a list iterator names it, which stays valid as
 * other entries come and go.
 */
#include "sim/http/connection_table.h"

#include <sys/socket.h>

#include <utility>

namespace ptz_sim {

ConnectionTable::ConnectionTable(std::size_t max_connections,
                                 std::chrono::milliseconds request_timeout,
                                 Clock clock)
    : max_connections_(max_connections),
      request_timeout_(request_timeout),
      clock_(std::move(clock)) {}

std::size_t ConnectionTable::AddListener() {
  MutexLock lock(&mutex_);
  listeners_.emplace_back();
  return listeners_.size() - 1;
}

bool ConnectionTable::Admit(std::size_t listener) {
  MutexLock lock(&mutex_);
  std::size_t held = 0;
  Connection* oldest = nullptr;
  for (Connection& c : listeners_[listener]) {
    // Already shut down, so its place is free for another even before its owner has closed it.
    if (c.closing) continue;
    ++held;
    if (c.receiving && (oldest == nullptr || c.since < oldest->since)) {
      oldest = &c;
    }
  }
  if (held < max_connections_) return true;
  if (oldest == nullptr) return false;
  Close(oldest);
  return true;
}

ConnectionTable::Place ConnectionTable::Started(std::size_t listener, int fd) {
  MutexLock lock(&mutex_);
  Connection c;
  c.fd = fd;
  c.since = clock_();
  std::list<Connection>& connections = listeners_[listener];
  return connections.insert(connections.end(), c);
}

void ConnectionTable::Ended(std::size_t listener, Place place) {
  MutexLock lock(&mutex_);
  listeners_[listener].erase(place);
}

void ConnectionTable::Receiving(Place place, bool receiving) {
  MutexLock lock(&mutex_);
  place->receiving = receiving;
  if (receiving) place->since = clock_();
}

void ConnectionTable::CloseLate() {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  for (std::list<Connection>& connections : listeners_) {
    for (Connection& c : connections) {
      // With a timeout of 10 s, a request begun at 5 s is shut down from 15 s on.
      if (!c.closing && c.receiving && now - c.since >= request_timeout_) {
        Close(&c);
      }
    }
  }
}

void ConnectionTable::Close(Connection* c) {
  // The descriptor's number stays taken after shutdown(); close() here would free it for reuse
  // while the library still held it.
  shutdown(c->fd, SHUT_RDWR);
  c->closing = true;
}

}  // namespace ptz_sim
