#include "ptz_client/client.h"

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "grpc_client.h"

namespace KESTRAVON {
namespace PTZ {
namespace {

using kpdentry::KesPtzDriverEntry;

// The process's one connection; empty until init().
std::unique_ptr<PtzControlGrpcClient> client;

// A status message travels percent-encoded in the reply's headers, up to
// three bytes for each of its own, and gRPC's default 8 KiB limit would turn
// a long one into "8: received ... metadata size exceeds limit". This leaves
// room for any 64 KiB message and the headers around it.
constexpr int kMaxReplyMetadataBytes = 3 * 64 * 1024 + 16 * 1024;

// What gRPC's rounding of a deadline to milliseconds can add to it.
constexpr std::chrono::milliseconds kDeadlineRounding{2};

// A channel to the driver service with a connection of its own.
//
// The service is on this device, so a proxy named in the environment
// (http_proxy, https_proxy, grpc_proxy) is never the way to it: a proxy would
// carry the commands to whatever its own "localhost" is.
//
// Its own subchannel pool means that dropping the channel drops its
// connection, which Call() relies on to start afresh.
std::shared_ptr<grpc::Channel> ServiceChannel(const std::string& target) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  arguments.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxReplyMetadataBytes);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   arguments);
}

// One line per failed call. The message goes out byte for byte, embedded NULs
// included, and the line is flushed so reports stay in command order even
// when stdout is a pipe.
void ReportFailure(const grpc::Status& status) {
  const std::string& message = status.error_message();
  std::fprintf(stdout, "%d: ", static_cast<int>(status.error_code()));
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

kpdentry::MoveRequest Move(kpdentry::Direction direction) {
  kpdentry::MoveRequest request;
  request.set_direction(direction);
  return request;
}

// The protocol's enumeration carries the same numbers; any number passes.
kpdentry::Direction ToProtocol(Direction direction) {
  return static_cast<kpdentry::Direction>(static_cast<int>(direction));
}

}  // namespace

PtzControlGrpcClient::PtzControlGrpcClient(std::string target,
                                           std::chrono::milliseconds deadline)
    : target_(std::move(target)),
      deadline_(deadline),
      stub_(KesPtzDriverEntry::NewStub(ServiceChannel(target_))) {}

template <typename Request, typename Method>
bool PtzControlGrpcClient::Call(Method method, const Request& request) {
  grpc::ClientContext context;
  // Wait-for-ready stays off: a service that is not there fails at once.
  // gRPC reckons what is left of a deadline in whole milliseconds (the
  // deadline rounded up, the time now rounded down) and sends it rounded up
  // to three digits, so an exact 30 s would go out as 30.1 s one call in
  // six. Set that much short, it goes out as asked. On gRPC's own
  // monotonic clock: a wall-clock deadline is moved onto it by two clock
  // reads, and a thread preempted between them (a busy device) moves it
  // later by as long.
  context.set_deadline(
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                   gpr_time_from_millis((deadline_ - kDeadlineRounding).count(),
                                        GPR_TIMESPAN)));
  kpdentry::KpdCommonReply reply;
  const grpc::Status status = ((*stub_).*method)(&context, request, &reply);
  if (status.ok()) return reply.state();
  ReportFailure(status);
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    // gRPC gives up on a reply too large for its limits before the reply has
    // fully arrived, and the rest of it can then fail later calls on the same
    // connection. The next call goes over a fresh one.
    stub_ = KesPtzDriverEntry::NewStub(ServiceChannel(target_));
  }
  // A failed call is not a success, whatever the caller does with it.
  return false;
}

bool PtzControlGrpcClient::kpdPan(kpdentry::Direction direction) {
  return Call(&KesPtzDriverEntry::Stub::kpdPan, Move(direction));
}

bool PtzControlGrpcClient::kpdTilt(kpdentry::Direction direction) {
  return Call(&KesPtzDriverEntry::Stub::kpdTilt, Move(direction));
}

bool PtzControlGrpcClient::kpdZoom(kpdentry::Direction direction) {
  return Call(&KesPtzDriverEntry::Stub::kpdZoom, Move(direction));
}

bool PtzControlGrpcClient::kpdLight(bool on) {
  kpdentry::BoolRequest request;
  request.set_state(on);
  return Call(&KesPtzDriverEntry::Stub::kpdLight, request);
}

bool PtzControlGrpcClient::kpdReset(bool dummy) {
  kpdentry::KpdNullRequest request;
  request.set_dummy(dummy);
  return Call(&KesPtzDriverEntry::Stub::kpdReset, request);
}

bool PtzControlClient::init(std::string host, std::uint16_t port) {
  auto next = std::make_unique<PtzControlGrpcClient>(std::move(host) + ":" +
                                                     std::to_string(port));
  // The old connection goes only once the new one is in place.
  client.swap(next);
  return client != nullptr;
}

bool PtzControlClient::control_pan(Direction direction) {
  return client && client->kpdPan(ToProtocol(direction));
}

bool PtzControlClient::control_tilt(Direction direction) {
  return client && client->kpdTilt(ToProtocol(direction));
}

bool PtzControlClient::control_zoom(Direction direction) {
  return client && client->kpdZoom(ToProtocol(direction));
}

bool PtzControlClient::control_light(bool on) {
  return client && client->kpdLight(on);
}

bool PtzControlClient::reset() { return client && client->kpdReset(true); }

}  // namespace PTZ
}  // namespace KESTRAVON
