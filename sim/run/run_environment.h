// What a run's command finds around it: virtual time's tools (the `sleep`
// shim and the time library, beside ptz-sim or installed under
// lib/ptz-sim), reached through a folder of the run's own where their path
// cannot be preloaded; and the environment that puts them first.
#ifndef SIM_RUN_RUN_ENVIRONMENT_H_
#define SIM_RUN_RUN_ENVIRONMENT_H_

#include <string>
#include <vector>

namespace ptz_sim {

class TimeTools {
 public:
  TimeTools() = default;
  ~TimeTools();  // the link and its folder, where made, removed

  TimeTools(const TimeTools&) = delete;
  TimeTools& operator=(const TimeTools&) = delete;

  // Finds them beside `self` (this program); false, with why.
  bool Find(const std::string& self, std::string* error);

  // The folder the command is given them from.
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string link_;         // folder_ through the run's own folder
  std::string link_folder_;  // that folder (0700)
};

// The environment the command runs in: ours, with the control plane's
// address, and, on a manual clock, virtual time first on PATH and in
// LD_PRELOAD and the socket the clock is handed out on.
std::vector<std::string> CommandEnvironment(
    const std::vector<std::string>& ours, int http_port, const TimeTools* tools,
    const std::string& clock_socket);

// The environment with NAME set to `value`, replacing what it had.
void SetVariable(std::vector<std::string>* env, const std::string& name,
                 const std::string& value);

// This process's environment.
std::vector<std::string> OurEnvironment();

// `bytes` random bytes, in hex: a name nobody can guess, or a secret.
bool RandomHex(std::size_t bytes, std::string* hex);

}  // namespace ptz_sim

#endif  // SIM_RUN_RUN_ENVIRONMENT_H_
