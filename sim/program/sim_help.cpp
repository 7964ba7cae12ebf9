/*
 * Builds the text for --help and --version. SimHelp() starts from a template with names in braces
 * and fills them one by one from the code that owns the facts: the flags, the control plane, the
 * default ports, the methods and the status codes. The order of the steps matters, because an
 * inserted text may bring placeholders of its own that a later step fills.
 */
#include "sim/program/sim_help.h"

#include <cstddef>
#include <string>

#include "sim/base/text.h"
#include "sim/control/control_plane.h"
#include "sim/program/sim_options.h"
#include "sim/service/fault_table.h"

namespace ptz_sim {
namespace {

// Replaces the first `placeholder` in *text, where there is one.
void Replace(std::string* text, const std::string& placeholder,
             const std::string& value) {
  // One call fills one occurrence, so a name that appears twice needs two calls. A name that is
  // not found is passed over silently: a misspelt placeholder stays visible in the help.
  const std::size_t at = text->find(placeholder);
  if (at != std::string::npos) text->replace(at, placeholder.size(), value);
}

}  // namespace

// The macro must expand to something a std::string can be made from. The newline is left to the
// caller.
std::string SimVersion() { return PTZ_SIM_VERSION; }

std::string SimHelp() {
  // In this raw string, quotes, backslashes and line breaks stand for themselves, and the text
  // ends at the first closing parenthesis followed by a quote. The JSON examples can keep their
  // braces, since Replace() looks for exact names only.
  std::string text =
      R"(Usage: ptz-sim [--port N] [--http-port N | --no-http] [--quiet]
               [--log-format text|json] [--clock real|manual]
               [--fail METHOD=CODE[:MESSAGE]]... [--refuse METHOD]...
               [--delay METHOD=MS]... [--faults FILE] [--unit FILE]
               [--restart-at T:DOWN_MS[:home]]... [--ready-fd N]
               [--journal-fd N] [--exit-with-parent]
               [--clock-file PATH] [--clock-socket NAME] [--http-fd N]...
       {run}   (see ptz-sim run --help)

A simulated PTZ driver service: kpdentry.KesPtzDriverEntry over plaintext
gRPC on 127.0.0.1 and [::1], for trying ptzctl and scripts without the device.
It answers server reflection, so grpcurl and grpc_cli can list and describe it,
and serves a control plane over HTTP on the same addresses, for scripts that
test against it.

{flags}

METHOD: {methods}, or without "kpd",
any case (pan, LIGHT).
{codes}

Log, text: one line per command, the unit's state after it:
  #2 kpdPan posi → true | pan +0.0° moving +60°/s | tilt +0.0° | zoom 1.0× | focus 500 | light off
  #5 kpdLight on → 14: lamp driver offline | ...
  #7 kpdPan posi … delaying 200 ms        (when a delayed call arrives)
Log, json: one object per command, when it is done:
  {"n":2,"method":"kpdPan","argument":"posi","direction":2,"ok":true,
   "state":true,"unit":{"pan":0.0,"tilt":0.0,"zoom":1.0,"focus":500,
   "light":false,"motion":{"pan":1,"tilt":0,"zoom":0}},"received":1500,
   "t":1530}
  "argument" is the text log's word (posi, on, -5, true) for every method;
  "direction" (pan, tilt, zoom), "on" (light) and "steps" (focus) hold the
  value where they apply. "ok" is false for an injected failure or a
  cancelled call, which then carry "code" and "message". "received" is when
  the call arrived and "t" when it was answered, in ms since ptz-sim
  started, on its clock.

Control plane, http://localhost:{http_port}/ (JSON in and out; changes only as
Content-Type: application/json):
{endpoints}Waits (wait_ms, until=still) last 60 s at most, 16 at once.

SIGINT or SIGTERM stops it: calls in flight get 2 s. Exit status 0, 1 when
it cannot listen, 2 for a bad flag.
)";
  // Each flag's help beside it from column 24 (below it when it is wider).
  Replace(&text, "{flags}\n", SimFlagsHelp(24));
  // "Waits" follows this placeholder directly in the template, so the inserted text has to end
  // with its own newline.
  Replace(&text, "{endpoints}", ControlPlane::Help());
  // The template itself has no {port} and only one {http_port}. This call and the second one for
  // {http_port} therefore act only on placeholders that came in with the inserted texts, which is
  // why the flags and endpoints go in first.
  Replace(&text, "{port}", std::to_string(kDefaultPort));
  Replace(&text, "{http_port}", std::to_string(kDefaultHttpPort));
  Replace(&text, "{http_port}", std::to_string(kDefaultHttpPort));
  // Goes in unwrapped, so a longer list of methods widens that line of the help.
  Replace(&text, "{methods}", MethodNames());
  Replace(&text, "{run}", kRunSynopsis);
  // Wrapped after the names are joined in, so that the breaks fit the real list of codes within 79
  // columns.
  Replace(&text, "{codes}",
          Wrapped("CODE: 1-16, or its name: " + CodeNames() +
                      ". MESSAGE: up to 64 KiB.",
                  79));
  return text;
}

}  // namespace ptz_sim
