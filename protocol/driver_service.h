// Where the PTZ driver service listens and the paths of its methods: fixed
// facts that ptzctl, ptz-sim and the tests share.
#ifndef PROTOCOL_DRIVER_SERVICE_H_
#define PROTOCOL_DRIVER_SERVICE_H_

#include <cstdint>

namespace ptz_protocol {

// The service is local to the device; ptzctl always calls this port.
inline constexpr char kServiceHost[] = "localhost";
inline constexpr std::uint16_t kServicePort = 48057;

// The gRPC method paths of kpdentry.KesPtzDriverEntry, as a call names them.
inline constexpr char kPanPath[] = "/kpdentry.KesPtzDriverEntry/kpdPan";
inline constexpr char kTiltPath[] = "/kpdentry.KesPtzDriverEntry/kpdTilt";
inline constexpr char kZoomPath[] = "/kpdentry.KesPtzDriverEntry/kpdZoom";
inline constexpr char kFocusPath[] = "/kpdentry.KesPtzDriverEntry/kpdFocus";
inline constexpr char kLightPath[] = "/kpdentry.KesPtzDriverEntry/kpdLight";
inline constexpr char kResetPath[] = "/kpdentry.KesPtzDriverEntry/kpdReset";

// The six methods in the schema's order: name and path.
struct Method {
  const char* name;
  const char* path;
};
inline constexpr Method kMethods[] = {
    {"kpdPan", kPanPath},     {"kpdTilt", kTiltPath},
    {"kpdZoom", kZoomPath},   {"kpdFocus", kFocusPath},
    {"kpdLight", kLightPath}, {"kpdReset", kResetPath},
};

}  // namespace ptz_protocol

#endif  // PROTOCOL_DRIVER_SERVICE_H_
