// The waits and streams HttpServer sets aside: a wait's request until its
// answer is known, a stream until it has more to send. The library does not
// watch them meanwhile, so a ticker asks them again (and looks for clients
// that hung up), and Wake() asks the waits at once. Private to sim/http.
#ifndef SIM_HTTP_SET_ASIDE_H_
#define SIM_HTTP_SET_ASIDE_H_

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/base/mutex.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// A request on its way in, between the library's calls.
struct Incoming {
  HttpRequest request;
  bool answered = false;   // refused early: the rest of it is not read
  bool too_large = false;  // its body passed the bound as it arrived
  // While it is set aside (parked), these are handed between the ticker
  // and the library under SetAside's lock.
  HttpWait wait;  // asked until it gives the answer
  bool parked = false;
  bool gone = false;  // its client hung up meanwhile
  HttpResponse ready;
  std::string set_cookie;    // a guarded listener's token, kept from now on
  bool stop_answer = false;  // answered 503 by the stop, which waits for it
};

// What a stream set aside is to SetAside: its connection, to resume, and
// its socket, to look for a client that hung up.
struct SetAsideStream {
  MHD_Connection* connection = nullptr;
  int fd = -1;
  // The client hung up while the stream was set aside, which the library
  // does not watch for: the next read ends it.
  std::atomic<bool> gone{false};
};

// Thread-safe: the library's threads set requests and streams aside and
// take answers; the ticker asks and resumes them. Its lock is taken
// briefly and never while a wait or a stream is asked, so Wake() never
// waits for one.
class SetAside {
 public:
  SetAside() = default;
  ~SetAside() { Stop(); }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

  // What a wait gets as ptz-sim stops.
  static HttpResponse Stopping();

  // Starts the ticker; `on_tick` runs on it every tick, outside the lock.
  void Start(std::function<void()> on_tick);
  // Sets `incoming` aside, suspended, until its wait gives the answer.
  // False once stopping: the caller answers Stopping() itself.
  bool Park(MHD_Connection* connection, Incoming* incoming, HttpWait wait);
  // A resumed request's answer, in *ready; false when its client has gone.
  bool TakeAnswer(Incoming* incoming, HttpResponse* ready);
  // Sets a stream with nothing to send aside until the next tick; once
  // stopping it is left as it is (its next read ends it).
  void Suspend(SetAsideStream* out);
  bool stopping();
  // Asks the waits now, not at the next tick.
  void Wake();
  // Stops the ticker, answers every wait Stopping() and resumes every
  // connection, then gives those answers a moment to go out. The library
  // must not stop with connections suspended.
  void Stop();
  // A 503 of the stop has gone out.
  void StopAnswerSent();

 private:
  struct Parked {
    MHD_Connection* connection;
    Incoming* incoming;
    int fd;
  };

  // Asks each request set aside for its answer, and resumes those that have
  // one (or, where `look_for_hang_ups`, whose client has gone: a system
  // call each, so on the ticks, not on every call's wake); when stopping,
  // every one of them. The waits are asked outside the lock.
  void AskParked(bool look_for_hang_ups);
  // Streams stay suspended until resumed here: the library frees none
  // meanwhile. One whose client has hung up is marked, so that its place (a
  // viewer's, say) is given up now, not at the next write that fails.
  void ResumeAll();
  // Every tick, streams are resumed and waits asked; when woken between
  // ticks, only the waits.
  void Tick(std::function<void()> on_tick);

  std::thread ticker_;
  Mutex mutex_;
  CondVar ticked_;
  CondVar stop_answered_;
  std::vector<SetAsideStream*> suspended_ ABSL_GUARDED_BY(mutex_);
  std::vector<Parked> parked_ ABSL_GUARDED_BY(mutex_);
  // How many are parked, read without the lock by Wake().
  std::atomic<std::size_t> parked_count_{0};
  // 503s of the stop not sent yet.
  std::size_t stop_answers_ ABSL_GUARDED_BY(mutex_) = 0;
  bool woken_ ABSL_GUARDED_BY(mutex_) = false;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
};

// The connection's socket, or -1.
int ConnectionFd(MHD_Connection* connection);

// Serving HTTP yields the processors to the gRPC calls: clients that ask
// for the whole history as fast as they can must not slow the calls down.
// On Linux, nice applies to the calling thread alone.
void YieldToCalls();

}  // namespace ptz_sim

#endif  // SIM_HTTP_SET_ASIDE_H_
