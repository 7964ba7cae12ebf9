// A gRPC peer that serves any method path and sees every request as raw
// bytes: it records what clients send and answers what a test tells it to,
// including replies that no generated service could produce.
#ifndef TESTS_SUPPORT_RAW_PEER_H_
#define TESTS_SUPPORT_RAW_PEER_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/driver_service.h"

namespace ptz_test {

struct RecordedCall {
  std::string method;   // e.g. "/kpdentry.KesPtzDriverEntry/kpdPan"
  std::string request;  // the encoded request message
  // What was left of the caller's deadline as the call arrived, in whole
  // milliseconds rounded up; -1 for none. Not compared.
  std::int64_t deadline_left_ms = -1;
  bool operator==(const RecordedCall& other) const {
    return method == other.method && request == other.request;
  }
};

// For test failures: the method and the request's bytes in hex.
void PrintTo(const RecordedCall& call, std::ostream* out);

struct RawAnswer {
  grpc::Status status;
  // The reply message sent before an OK status; none means the call ends
  // with no message at all.
  std::optional<std::string> reply;
  bool never_answer = false;  // hold the call until the client gives up
};

using Responder = std::function<RawAnswer(const std::string& method,
                                          const std::string& request)>;

// Answers every call OK with KpdCommonReply{state: true}.
RawAnswer AnswerStateTrue(const std::string& method,
                          const std::string& request);

class RawPeer {
 public:
  explicit RawPeer(Responder responder = AnswerStateTrue);
  ~RawPeer();

  // Listens on `address` ("localhost:0" picks a free port). False, with the
  // reason in error(), when the address cannot be bound; never shares a port
  // that another server holds.
  bool Start(const std::string& address);
  // Start() on ptzctl's fixed service address.
  bool StartOnServicePort();
  void Shutdown();

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  std::vector<RecordedCall> calls() const;

  void Record(RecordedCall call);
  RawAnswer Answer(const std::string& method,
                   const std::string& request) const {
    return responder_(method, request);
  }

 private:
  class Service;
  Responder responder_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string error_;
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
};

std::string Bytes(std::initializer_list<unsigned char> bytes);

// The bytes of a gRPC message as they came.
std::string ToString(const grpc::ByteBuffer& buffer);

}  // namespace ptz_test

#endif  // TESTS_SUPPORT_RAW_PEER_H_
