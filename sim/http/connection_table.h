// The connections each listener holds, kept for two bounds the HTTP
// library does not give: a cap that locks nobody out, and a time within
// which a request must arrive whole. It knows sockets, not the library: a
// connection is its descriptor, closed here by shutting it down, so that
// the library sees it end and closes it itself.
#ifndef SIM_HTTP_CONNECTION_TABLE_H_
#define SIM_HTTP_CONNECTION_TABLE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>

#include "sim/base/mutex.h"

namespace ptz_sim {

class ConnectionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Connection {
    int fd = -1;
    // Sending its request since then: no handler has had it yet.
    bool receiving = true;
    std::chrono::steady_clock::time_point since;
    bool closing = false;  // shut down here; its owner closes it next
  };
  // Where a connection is kept, from Started() until Ended().
  using Place = std::list<Connection>::iterator;

  // Each listener holds `max_connections`; a request must arrive whole
  // within `request_timeout` of when it began.
  ConnectionTable(std::size_t max_connections,
                  std::chrono::milliseconds request_timeout,
                  Clock clock = std::chrono::steady_clock::now);

  // A new listener's number, for the calls below.
  std::size_t AddListener();
  // Whether one more connection may come in on `listener`: below the cap,
  // or once the one that has been sending its request longest makes room
  // (shut down now). False when every connection has sent its request.
  bool Admit(std::size_t listener);
  // A connection came in on `listener`, sending its first request.
  Place Started(std::size_t listener, int fd);
  // Its owner is about to close it: forgotten, never shut down again.
  void Ended(std::size_t listener, Place place);
  // Sending a request from now on, or having sent it whole.
  void Receiving(Place place, bool receiving);
  // Shuts down every connection whose request has not come whole in time.
  void CloseLate();

 private:
  // Shuts a connection down. Under mutex_, so that its descriptor is
  // still its own: the owner closes it only after Ended().
  void Close(Connection* c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::size_t max_connections_;
  const std::chrono::milliseconds request_timeout_;
  const Clock clock_;
  Mutex mutex_;
  // A list per listener; a deque, so that adding one moves none.
  std::deque<std::list<Connection>> listeners_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace ptz_sim

#endif  // SIM_HTTP_CONNECTION_TABLE_H_
