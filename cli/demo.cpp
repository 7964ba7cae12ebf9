// ptzctl: each option becomes one call to the PTZ driver service on this
// device, carried out in command-line order.
#include <unistd.h>

#include <cstdio>

#include "option_values.h"
#include "protocol/driver_service.h"
#include "ptz_client/client.h"
#include "standard_streams.h"

namespace {

// What `strings ptzctl | grep '@(#)'` (or what(1)) finds, so that a file
// copied to a device can be identified; ptzctl has no option to say it.
[[gnu::used, gnu::retain]] constexpr char kIdentification[] =
    "@(#)" PTZCTL_IDENT;

// The stream guard runs before every initialiser of the libraries, since
// gRPC's open descriptors of their own before main(); glibc runs the
// executable's .preinit_array first, in static and dynamic builds alike.
void GuardStandardStreamsFirst(int, char**, char**) {
  KESTRAVON::PTZ::GuardStandardStreams();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kGuardFirst)(int, char**,
                                        char**) = GuardStandardStreamsFirst;

}  // namespace

int main(int argc, char* argv[]) {
  using KESTRAVON::PTZ::DirectionFromText;
  using KESTRAVON::PTZ::OnFromText;

  KESTRAVON::PTZ::PtzControlClient ptz;
  // The driver service is local to the device and its address is fixed.
  ptz.init(ptz_protocol::kServiceHost, ptz_protocol::kServicePort);

  // Each option is carried out as soon as getopt returns it, so the options
  // before a bad one have run when the usage line appears.
  int option;
  while ((option = getopt(argc, argv, "p:t:z:l:r")) != -1) {
    switch (option) {
      case 'p':
        ptz.control_pan(DirectionFromText(optarg));
        break;
      case 't':
        ptz.control_tilt(DirectionFromText(optarg));
        break;
      case 'z':
        ptz.control_zoom(DirectionFromText(optarg));
        break;
      case 'l':
        ptz.control_light(OnFromText(optarg));
        break;
      case 'r':
        ptz.reset();
        break;
      default:
        std::fprintf(stderr,
                     "Usage: %s -p <pan> -t <tilt> -z <zoom> -l <light>\n",
                     argv[0]);
        return 1;
    }
  }
  return 0;
}
