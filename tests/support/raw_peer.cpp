#include "support/raw_peer.h"

#include <grpcpp/generic/async_generic_service.h>

#include <chrono>
#include <utility>

namespace ptz_test {
namespace {

// One unary call seen as a bidi stream of raw messages: read the request,
// then answer as the peer's responder says.
class RawReactor : public grpc::ServerGenericBidiReactor {
 public:
  RawReactor(RawPeer* peer, std::string method, std::int64_t deadline_left_ms)
      : peer_(peer),
        method_(std::move(method)),
        deadline_left_ms_(deadline_left_ms) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    const std::string request = ToString(request_);
    peer_->Record({method_, request, deadline_left_ms_});
    const RawAnswer answer = peer_->Answer(method_, request);
    if (answer.never_answer) return;  // OnCancel finishes it.
    if (answer.reply.has_value() && answer.status.ok()) {
      grpc::Slice slice(*answer.reply);
      reply_ = grpc::ByteBuffer(&slice, 1);
    }
    FinishOnce(answer.status, answer.reply.has_value());
  }

  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }

  // gRPC calls this last, so the reactor made with new in CreateReactor() can free itself here.
  void OnDone() override { delete this; }

 private:
  // A cancellation may race with the answer; the call ends only once.
  void FinishOnce(const grpc::Status& status, bool with_reply = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    if (with_reply && status.ok()) {
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), status);
    } else {
      Finish(status);
    }
  }

  RawPeer* peer_;
  std::string method_;
  std::int64_t deadline_left_ms_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace

class RawPeer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(RawPeer* peer) : peer_(peer) {}
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    std::int64_t left_ms = -1;
    if (context->deadline() != std::chrono::system_clock::time_point::max()) {
      const auto left = context->deadline() - std::chrono::system_clock::now();
      left_ms =
          (std::chrono::duration_cast<std::chrono::microseconds>(left).count() +
           999) /
          1000;
    }
    return new RawReactor(peer_, context->method(), left_ms);
  }

 private:
  RawPeer* peer_;
};

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

RawAnswer AnswerStateTrue(const std::string&, const std::string&) {
  // 0x08 is field 1 with wire type 0 (1 << 3 | 0), and 0x01 is its varint value, true.
  return {grpc::Status::OK, Bytes({0x08, 0x01})};
}

void PrintTo(const RecordedCall& call, std::ostream* out) {
  static const char kHex[] = "0123456789abcdef";
  *out << call.method << " [";
  for (size_t i = 0; i < call.request.size(); ++i) {
    // Plain char may be signed, and a negative value would index before kHex. Unsigned, 0xa5 gives
    // 10 and 5, printed as "a5".
    const auto byte = static_cast<unsigned char>(call.request[i]);
    *out << (i == 0 ? "" : " ") << kHex[byte >> 4] << kHex[byte & 15];
  }
  *out << "]";
}

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

RawPeer::RawPeer(Responder responder)
    : responder_(std::move(responder)),
      service_(std::make_unique<Service>(this)) {}

// Handlers must end before the members go: calls_ and mutex_ are destroyed before server_, and
// Record() uses both.
RawPeer::~RawPeer() { Shutdown(); }

bool RawPeer::Start(const std::string& address) {
  grpc::ServerBuilder builder;
  // gRPC sets SO_REUSEPORT by default, which would let two servers share a
  // fixed port silently; a test must see that the port is taken instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // port_ is filled in by BuildAndStart(): the port really bound, or 0 when binding failed.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    error_ = "cannot listen on " + address + " (is the port taken?)";
    server_.reset();
    return false;
  }
  return true;
}

bool RawPeer::StartOnServicePort() {
  const std::string port = std::to_string(ptz_protocol::kServicePort);
  if (Start(std::string(ptz_protocol::kServiceHost) + ":" + port)) return true;
  error_ += ": another program holds port " + port + "; stop it and rerun";
  return false;
}

void RawPeer::Shutdown() {
  // Makes a second call harmless, such as the destructor's after an explicit one.
  if (server_ == nullptr) return;
  // Calls held on purpose are cancelled once this short grace period ends.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

void RawPeer::Record(RecordedCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<RecordedCall> RawPeer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace ptz_test
