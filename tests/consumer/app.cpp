// Switches the light on; a failed call prints "CODE: message" on stdout.
#include "ptz_client/client.h"

int main() {
  KESTRAVON::PTZ::PtzControlClient ptz;
  ptz.init("localhost", 48057);
  return ptz.control_light(true) ? 0 : 1;
}
