/*
 * Makes one blocking HTTP exchange on a client that lasts only for the call, gathering the body
 * piece by piece so that its size can be bounded on the way.
 */
#include "sim/base/control_client.h"

#include <httplib.h>

namespace ptz_sim {

bool AskControlPlane(const ControlAddress& address,
                     const ControlRequest& request, ControlAnswer* answer,
                     std::string* why) {
  httplib::Client client(address.host, address.port);
  client.set_connection_timeout(request.connect_seconds);
  client.set_read_timeout(request.read_seconds);
  client.set_write_timeout(request.read_seconds);
  httplib::Request req;
  req.method = request.method;
  req.path = request.path;
  req.set_header("Host", address.HostHeader());
  if (!request.body.empty()) {
    req.body = request.body;
    req.set_header("Content-Type", "application/json");
  }
  bool too_long = false;
  answer->body.clear();
  // Returning false makes send() fail, and too_long then tells that failure from the library's
  // own. The check comes before the append, so the body never passes max_answer: 65000 bytes held
  // and 600 more would make 65600, over 65536. After a failure the body may hold a part, and
  // status is untouched.
  req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t,
                             std::uint64_t) {
    too_long = answer->body.size() + n > request.max_answer;
    if (too_long) return false;
    answer->body.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(req, res, error)) {
    *why = too_long ? "an answer over " + std::to_string(request.max_answer) +
                          " bytes"
                    : httplib::to_string(error);
    return false;
  }
  answer->status = res.status;
  return true;
}

}  // namespace ptz_sim
