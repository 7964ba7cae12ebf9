// The RPC wrapper behind PtzControlClient. Internal to the client library;
// it is declared here so that tests can give it a short deadline.
#ifndef PTZ_CLIENT_GRPC_CLIENT_H_
#define PTZ_CLIENT_GRPC_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "protocol/driver_service.h"

namespace KESTRAVON {
namespace PTZ {

// How long one call may take before the tool gives up on it. A service that
// accepts a call and never answers must not hang every script that runs us.
// Fixed at 30 s; only the test build of ptzctl compiles in a shorter one.
#ifdef PTZCTL_CALL_DEADLINE_MS
inline constexpr std::chrono::milliseconds kCallDeadline{
    PTZCTL_CALL_DEADLINE_MS};
#else
inline constexpr std::chrono::milliseconds kCallDeadline{
    ptz_protocol::kPtzctlDeadlineMs};
#endif

class PtzControlGrpcClient {
 public:
  // Talks to the driver service at `target` ("host:port") over a plaintext
  // channel of its own. Contacts nothing until the first call.
  explicit PtzControlGrpcClient(
      std::string target, std::chrono::milliseconds deadline = kCallDeadline);

  PtzControlGrpcClient(const PtzControlGrpcClient&) = delete;
  PtzControlGrpcClient& operator=(const PtzControlGrpcClient&) = delete;

  // Each makes one blocking call and returns the reply's state. A failed
  // call prints "CODE: message" on stdout and returns false.
  bool kpdPan(kpdentry::Direction direction);
  bool kpdTilt(kpdentry::Direction direction);
  bool kpdZoom(kpdentry::Direction direction);
  bool kpdLight(bool on);
  bool kpdReset(bool dummy);

 private:
  template <typename Request, typename Method>
  bool Call(Method method, const Request& request);

  const std::string target_;
  const std::chrono::milliseconds deadline_;
  std::unique_ptr<kpdentry::KesPtzDriverEntry::Stub> stub_;
};

}  // namespace PTZ
}  // namespace KESTRAVON

#endif  // PTZ_CLIENT_GRPC_CLIENT_H_
