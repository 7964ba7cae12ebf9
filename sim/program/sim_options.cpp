#include "sim_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace ptz_sim {
namespace {

const char* const kCodeNames[] = {"OK",
                                  "CANCELLED",
                                  "UNKNOWN",
                                  "INVALID_ARGUMENT",
                                  "DEADLINE_EXCEEDED",
                                  "NOT_FOUND",
                                  "ALREADY_EXISTS",
                                  "PERMISSION_DENIED",
                                  "RESOURCE_EXHAUSTED",
                                  "FAILED_PRECONDITION",
                                  "ABORTED",
                                  "OUT_OF_RANGE",
                                  "UNIMPLEMENTED",
                                  "INTERNAL",
                                  "UNAVAILABLE",
                                  "DATA_LOSS",
                                  "UNAUTHENTICATED"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "kpdPan", "pan" or "PAN" all name kpdPan.
bool MethodName(const std::string& text, std::string* method) {
  for (const ptz_protocol::Method& known : ptz_protocol::kMethods) {
    const std::string lower = Lower(known.name);
    if (Lower(text) == lower || "kpd" + Lower(text) == lower) {
      *method = known.name;
      return true;
    }
  }
  return false;
}

bool Integer(const std::string& text, long min, long max, long* value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && *value >= min && *value <= max;
}

// A failure status: 1..16, or its name such as UNAVAILABLE.
bool StatusCode(const std::string& text, grpc::StatusCode* code) {
  long number = 0;
  if (Integer(text, 1, 16, &number)) {
    *code = static_cast<grpc::StatusCode>(number);
    return true;
  }
  for (int i = 1; i <= 16; ++i) {
    if (Lower(text) == Lower(kCodeNames[i])) {
      *code = static_cast<grpc::StatusCode>(i);
      return true;
    }
  }
  return false;
}

// Replaces the first `placeholder` in *text.
void Replace(std::string* text, const std::string& placeholder,
             const std::string& value) {
  text->replace(text->find(placeholder), placeholder.size(), value);
}

}  // namespace

std::string SimHelp() {
  std::string text =
      R"(Usage: ptz-sim [--port N] [--quiet] [--log-format text|json]
               [--fail METHOD=CODE[:MESSAGE]]... [--delay METHOD=MS]...

A simulated PTZ driver service: kpdentry.KesPtzDriverEntry over plaintext
gRPC on 127.0.0.1 and [::1], for trying ptzctl and scripts without the device.
It answers server reflection, so grpcurl and grpc_cli can list and describe it.

  --port N              port to listen on (default {port}; 0 picks a free one)
  -q, --quiet           no log on stdout (default: one line per command)
  --log-format FORMAT   text (default) or json: one JSON object per command
  --fail METHOD=CODE[:MESSAGE]
                        answer METHOD with that failure status; repeatable
  --delay METHOD=MS     hold METHOD's answer MS milliseconds; repeatable
  -h, --help            this text

METHOD: {methods}, or without "kpd",
any case (pan, LIGHT).
CODE: 1-16, or its name: CANCELLED UNKNOWN INVALID_ARGUMENT DEADLINE_EXCEEDED
NOT_FOUND ALREADY_EXISTS PERMISSION_DENIED RESOURCE_EXHAUSTED
FAILED_PRECONDITION ABORTED OUT_OF_RANGE UNIMPLEMENTED INTERNAL UNAVAILABLE
DATA_LOSS UNAUTHENTICATED. MESSAGE: up to 64 KiB.

Log, text: one line per command, the unit's state after it:
  #2 kpdPan posi → true | pan +0.0° moving +60°/s | tilt +0.0° | zoom 1.0× | focus 500 | light off
  #5 kpdLight on → 14: lamp driver offline | ...
  #7 kpdPan posi … delaying 200 ms        (when a delayed call arrives)
Log, json: one object per command, when it is done:
  {"n":2,"method":"kpdPan","argument":"posi","ok":true,"state":true,
   "unit":{"pan":0.0,"tilt":0.0,"zoom":1.0,"focus":500,"light":false,
           "motion":{"pan":1,"tilt":0,"zoom":0}}}
  "ok" is false for an injected failure or a cancelled call, which then
  carry "code" and "message"; "argument" is the direction's name, the light's
  or reset's flag, or focus steps.

SIGINT or SIGTERM stops it: calls in flight get 2 s. Exit status 0, 1 when
it cannot listen, 2 for a bad flag.
)";
  std::string methods;
  for (const ptz_protocol::Method& method : ptz_protocol::kMethods) {
    methods += (methods.empty() ? "" : " ") + std::string(method.name);
  }
  Replace(&text, "{port}", std::to_string(kDefaultPort));
  Replace(&text, "{methods}", methods);
  return text;
}

bool ParseSimOptions(const std::vector<std::string>& args, SimOptions* options,
                     std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    const size_t equals = flag.find('=');
    if (flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
      has_value = true;
    }
    auto take_value = [&]() {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        *error = flag + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };

    const bool switch_flag =
        flag == "--help" || flag == "-h" || flag == "--quiet" || flag == "-q";
    if (switch_flag && has_value) {
      *error = flag + " takes no value, got: " + args[i];
      return false;
    }
    if (flag == "--help" || flag == "-h") {
      options->help = true;
    } else if (flag == "--quiet" || flag == "-q") {
      options->quiet = true;
    } else if (flag == "--log-format") {
      if (!take_value()) return false;
      if (Lower(value) == "text") {
        options->log_format = LogFormat::kText;
      } else if (Lower(value) == "json") {
        options->log_format = LogFormat::kJson;
      } else {
        *error = "--log-format: text or json, got: " + value;
        return false;
      }
    } else if (flag == "--port") {
      long port = 0;
      if (!take_value()) return false;
      if (!Integer(value, 0, 65535, &port)) {
        *error = "--port: not a port number: " + value;
        return false;
      }
      options->port = static_cast<int>(port);
    } else if (flag == "--fail" || flag == "--delay") {
      if (!take_value()) return false;
      const size_t at = value.find('=');
      std::string method;
      if (at == std::string::npos ||
          !MethodName(value.substr(0, at), &method)) {
        *error = flag + ": expected METHOD=" +
                 (flag == "--fail" ? "CODE[:MESSAGE]" : "MS") +
                 " with METHOD one of kpdPan kpdTilt kpdZoom kpdFocus kpdLight "
                 "kpdReset, got: " +
                 value;
        return false;
      }
      const std::string rest = value.substr(at + 1);
      Fault& fault = options->faults[method];
      if (flag == "--fail") {
        const size_t colon = rest.find(':');
        if (!StatusCode(rest.substr(0, colon), &fault.code)) {
          *error =
              "--fail: not a failure status code (1-16 or a name such as "
              "UNAVAILABLE): " +
              rest.substr(0, colon);
          return false;
        }
        fault.fail = true;
        fault.message =
            colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (fault.message.size() > kMaxFailMessageBytes) {
          *error = "--fail: the message is " +
                   std::to_string(fault.message.size()) + " bytes; at most " +
                   std::to_string(kMaxFailMessageBytes) +
                   " are allowed, as much as ptzctl prints intact";
          return false;
        }
      } else {
        long ms = 0;
        if (!Integer(rest, 0, 3600 * 1000, &ms)) {
          *error = "--delay: not a delay in milliseconds: " + rest;
          return false;
        }
        fault.delay = std::chrono::milliseconds(ms);
      }
    } else {
      *error = "unknown argument: " + args[i] + " (see ptz-sim --help)";
      return false;
    }
  }
  return true;
}

}  // namespace ptz_sim
