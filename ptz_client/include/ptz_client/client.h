// The PTZ control client: one connection to the PTZ driver service and one
// blocking call per command. Nothing of gRPC shows through this header, so
// programs that drive the unit need not compile against it.
#ifndef PTZ_CLIENT_INCLUDE_PTZ_CLIENT_CLIENT_H_
#define PTZ_CLIENT_INCLUDE_PTZ_CLIENT_CLIENT_H_

#include <cstdint>
#include <string>

namespace KESTRAVON {
namespace PTZ {

// The motion command. The numbers are the driver protocol's own and pass to
// it unchanged; the fixed underlying type makes any int castable to it, and a
// number outside 0..2 is sent as it is.
enum class Direction : std::int32_t {
  kNegative = 0,
  kStop = 1,
  kPositive = 2,
};

// The facade. It holds no data: every instance works on the one
// process-wide connection that init() installs.
//
// Each command makes exactly one blocking call, bounded by a 30 s deadline.
// A failed call prints one line "CODE: message" on stdout, flushed at once,
// and the command returns false; otherwise it returns the service's answer.
// Before the first init() every command returns false and sends nothing.
//
// The service is local, so proxy settings in the environment are ignored.
// Status messages up to 64 KiB are printed intact; after a reply too large
// for the runtime's limits the next command uses a fresh connection.
class PtzControlClient {
 public:
  // Connects to host:port. Contacts nothing: the connection is made by the
  // first command. A later init() replaces the connection for later commands.
  bool init(std::string host, std::uint16_t port);

  bool control_pan(Direction direction);
  bool control_tilt(Direction direction);
  bool control_zoom(Direction direction);
  bool control_light(bool on);
  bool reset();
};

}  // namespace PTZ
}  // namespace KESTRAVON

#endif  // PTZ_CLIENT_INCLUDE_PTZ_CLIENT_CLIENT_H_
