// The core the library's callbacks reach: it takes requests in and answers
// them (http_server.cpp), and hands the waits and streams it sets aside
// between events to its SetAside (set_aside.h). Private to sim/http:
// nothing outside it sees the library.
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
#include "sim/http/set_aside.h"

namespace ptz_sim {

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
  struct Outgoing : SetAsideStream {
    Core* core = nullptr;  // for the library's read callback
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
  void Wake() { set_aside_.Wake(); }
  void Stop();

 private:
  // A connection's start or close notice.
  void Track(Listener* listener, MHD_Connection* connection,
             void** socket_context, bool started);

  // Marks `connection` as sending a request (from now), or as having sent
  // it whole.
  void Receiving(MHD_Connection* connection, bool receiving);

  // A request's headers, each piece of its body, and its end.
  // `token`: what the listener's requests must carry ("" for nothing).
  MHD_Result Access(MHD_Connection* connection, const std::string& token,
                    const char* url, const char* method, const char* upload,
                    size_t* upload_size, void** state);

  // Sends `res`, whole or as its stream gives it.
  MHD_Result Queue(MHD_Connection* connection, HttpResponse res);
  // A stream's next bytes; none yet sets it aside until the next tick.
  ssize_t Read(Outgoing* out, char* buffer, size_t max);

  const Handler handler_;
  const HttpLimits limits_;
  std::vector<MHD_Daemon*> daemons_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // set before serving
  ConnectionTable connections_;
  SetAside set_aside_;
};

}  // namespace ptz_sim

#endif  // SIM_HTTP_HTTP_CORE_H_
