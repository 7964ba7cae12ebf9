// Where the PTZ driver service listens, the names and paths of its methods,
// and how long ptzctl waits for one: fixed facts that ptzctl, ptz-sim and
// the tests share, written here once.
#ifndef PROTOCOL_DRIVER_SERVICE_H_
#define PROTOCOL_DRIVER_SERVICE_H_

#include <cstdint>

namespace ptz_protocol {

// The service is local to the device; ptzctl always calls this port.
inline constexpr char kServiceHost[] = "localhost";
inline constexpr std::uint16_t kServicePort = 48057;
// ptz-sim's control plane, by default the port after the service's: where
// its own tools (the sleep shim, the time library) find it.
inline constexpr std::uint16_t kSimControlPort = kServicePort + 1;

// How long ptzctl waits for a call's answer before it gives up on it.
inline constexpr std::int64_t kPtzctlDeadlineMs = 30 * 1000;

// The methods of kpdentry.KesPtzDriverEntry, as the journal names them.
inline constexpr char kPanMethod[] = "kpdPan";
inline constexpr char kTiltMethod[] = "kpdTilt";
inline constexpr char kZoomMethod[] = "kpdZoom";
inline constexpr char kFocusMethod[] = "kpdFocus";
inline constexpr char kLightMethod[] = "kpdLight";
inline constexpr char kResetMethod[] = "kpdReset";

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
    {kPanMethod, kPanPath},     {kTiltMethod, kTiltPath},
    {kZoomMethod, kZoomPath},   {kFocusMethod, kFocusPath},
    {kLightMethod, kLightPath}, {kResetMethod, kResetPath},
};

}  // namespace ptz_protocol

#endif  // PROTOCOL_DRIVER_SERVICE_H_
