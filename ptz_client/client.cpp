#include "ptz_client/client.h"

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "ptz_client/grpc_client.h"

namespace KESTRAVON {
namespace PTZ {
namespace {

using kpdentry::KesPtzDriverEntry;

// The process's one connection; empty until init().
std::unique_ptr<PtzControlGrpcClient> client;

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

template <typename Request, typename Method>
bool CallUnary(KesPtzDriverEntry::Stub& stub, Method method,
               const Request& request, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  // Wait-for-ready stays off: a service that is not there fails at once.
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  kpdentry::KpdCommonReply reply;
  const grpc::Status status = (stub.*method)(&context, request, &reply);
  if (!status.ok()) {
    ReportFailure(status);
    // A failed call is not a success, whatever the caller does with it.
    return false;
  }
  return reply.state();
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

PtzControlGrpcClient::PtzControlGrpcClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel,
    std::chrono::milliseconds deadline)
    : stub_(KesPtzDriverEntry::NewStub(channel)), deadline_(deadline) {}

bool PtzControlGrpcClient::kpdPan(kpdentry::Direction direction) {
  return CallUnary(*stub_, &KesPtzDriverEntry::Stub::kpdPan, Move(direction),
                   deadline_);
}

bool PtzControlGrpcClient::kpdTilt(kpdentry::Direction direction) {
  return CallUnary(*stub_, &KesPtzDriverEntry::Stub::kpdTilt, Move(direction),
                   deadline_);
}

bool PtzControlGrpcClient::kpdZoom(kpdentry::Direction direction) {
  return CallUnary(*stub_, &KesPtzDriverEntry::Stub::kpdZoom, Move(direction),
                   deadline_);
}

bool PtzControlGrpcClient::kpdLight(bool on) {
  kpdentry::BoolRequest request;
  request.set_state(on);
  return CallUnary(*stub_, &KesPtzDriverEntry::Stub::kpdLight, request,
                   deadline_);
}

bool PtzControlGrpcClient::kpdReset(bool dummy) {
  kpdentry::KpdNullRequest request;
  request.set_dummy(dummy);
  return CallUnary(*stub_, &KesPtzDriverEntry::Stub::kpdReset, request,
                   deadline_);
}

bool PtzControlClient::init(std::string host, std::uint16_t port) {
  const std::string target = std::move(host) + ":" + std::to_string(port);
  auto next = std::make_unique<PtzControlGrpcClient>(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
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
