// What HttpServer's two halves share: a request on its way in, and the
// core the library's callbacks reach. http_server.cpp takes requests in
// and answers them; set_aside.cpp keeps the waits and streams set aside
// between events, and the ticker that asks them again. Private to
// sim/http: nothing outside it sees the library.
#ifndef SIM_HTTP_HTTP_CORE_H_
#define SIM_HTTP_HTTP_CORE_H_

#include <microhttpd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/base/mutex.h"
#include "sim/http/connection_table.h"
#include "sim/http/http_server.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// A request on its way in, between the library's calls.
struct Incoming {
  HttpRequest request;
  bool answered = false;   // refused early: the rest of it is not read
  bool too_large = false;  // its body passed the bound as it arrived
  // Set aside until its answer is known (HttpResponse::wait).
  HttpWait wait;
  bool parked = false;
  bool gone = false;         // its client hung up meanwhile
  std::string set_cookie;    // a guarded listener's token, kept from now on
  bool stop_answer = false;  // answered 503 by the stop, which waits for it
  HttpResponse ready;
};

// The connection's socket, or -1.
int ConnectionFd(MHD_Connection* connection);
// Serving HTTP yields the processors to the gRPC calls: clients that ask
// for the whole history as fast as they can must not slow the calls down.
// On Linux, nice applies to the calling thread alone.
void YieldToCalls();

class HttpServer::Core {
 public:
  // One address's daemon, for the library's connection callbacks. A
  // connection's place in the table is the library's socket context, from
  // its start notice to its close notice.
  struct Listener {
    Core* core = nullptr;
    std::size_t index = 0;  // the table's number for it
    std::string token;      // what its requests must carry; "" for none
  };

  // A streamed answer on its way out.
  struct Outgoing {
    Core* core = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    // The client hung up while the stream was set aside, which the library
    // does not watch for: the next read ends it.
    std::atomic<bool> gone{false};
    HttpStream stream;
    std::string pending;
    std::size_t sent = 0;
    bool ended = false;
  };

  Core(Handler handler, HttpLimits limits);

  // The library's callbacks.
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* /*version*/, const char* upload,
                              size_t* upload_size, void** state);

  static void OnCompleted(void* cls, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode);
  // Past the cap, a new connection makes room or is closed as it comes:
  // the library itself would stop accepting, and leave the newcomer (and
  // everyone after it) waiting unanswered.
  static MHD_Result OnAccept(void* cls, const sockaddr*, socklen_t);
  static void OnConnection(void* cls, MHD_Connection* connection,
                           void** socket_context,
                           MHD_ConnectionNotificationCode code);
  static ssize_t OnRead(void* cls, uint64_t, char* buffer, size_t max);
  static void OnFree(void* cls);

  // A daemon serving `listen_fd`, the library's threads.
  bool StartDaemon(int listen_fd, const std::string& token, std::string* error);
  void StartTicker();
  // HttpServer's Wake() and Stop().
  void Wake();
  void Stop();

 private:
  // A 503 of the stop has gone out.
  void StopAnswerSent();
  // A connection's start or close notice.
  void Track(Listener* listener, MHD_Connection* connection,
             void** socket_context, bool started);

  // Marks `connection` as sending a request (from now), or as having sent
  // it whole.
  void Receiving(MHD_Connection* connection, bool receiving);

  struct Parked {
    MHD_Connection* connection;
    Incoming* incoming;
    int fd;
  };

  // A request's headers, each piece of its body, and its end.
  // `token`: what the listener's requests must carry ("" for nothing).
  MHD_Result Access(MHD_Connection* connection, const std::string& token,
                    const char* url, const char* method, const char* upload,
                    size_t* upload_size, void** state);

  // Sets the request aside, unanswered, until its wait gives the answer.
  MHD_Result Park(MHD_Connection* connection, Incoming* incoming,
                  HttpWait wait);

  static HttpResponse Stopping();  // what a wait gets as ptz-sim stops

  // Asks each request set aside for its answer, and resumes those that have
  // one (or, where `look_for_hang_ups`, whose client has gone: a system
  // call each, so on the ticks, not on every call's wake); when stopping,
  // every one of them. The waits are asked outside the lock, so that
  // Wake() never waits for them.
  void AskParked(bool look_for_hang_ups = true);

  // Sends `res`, whole or as its stream gives it.
  MHD_Result Queue(MHD_Connection* connection, HttpResponse res);
  // A stream's next bytes; none yet sets it aside until the next tick.
  ssize_t Read(Outgoing* out, char* buffer, size_t max);
  bool stopping();
  void Suspend(Outgoing* out);

  // Connections stay suspended until resumed here: the library frees none
  // (nor their streams) meanwhile. One whose client has hung up is marked,
  // so that its place (a viewer's, say) is given up now, not at the next
  // write that fails.
  void ResumeAll();

  // Every tick, streams are resumed and waits asked; when woken between
  // ticks, only the waits.
  void Tick();

  const Handler handler_;
  const HttpLimits limits_;
  std::vector<MHD_Daemon*> daemons_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // set before serving
  std::thread ticker_;
  ConnectionTable connections_;
  // The library's calls and the ticker take it briefly, never while
  // asking a wait or a stream. It also hands a parked request's answer
  // (Incoming's wait, ready, gone) from the ticker to the library.
  Mutex mutex_;
  CondVar ticked_;
  CondVar stop_answered_;
  std::vector<Outgoing*> suspended_ ABSL_GUARDED_BY(mutex_);
  std::vector<Parked> parked_ ABSL_GUARDED_BY(mutex_);
  // How many are parked, read without the lock by Wake().
  std::atomic<std::size_t> parked_count_{0};
  // 503s of the stop not sent yet.
  std::size_t stop_answers_ ABSL_GUARDED_BY(mutex_) = 0;
  bool woken_ ABSL_GUARDED_BY(mutex_) = false;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace ptz_sim

#endif  // SIM_HTTP_HTTP_CORE_H_
