/*
 * Locates the virtual-time tools and builds the environment that makes a command use them. Find
 * must succeed before CommandEnvironment is given the tools, because the paths it writes come from
 * the folder found there. A TimeTools that had to make a link owns it, so it must outlive the
 * command that uses the paths. Environments are plain lists of NAME=value strings, edited as
 * copies and never in this process's own.
 */
#include "sim/run/run_environment.h"

#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ptz_sim {
namespace {

// Execute permission on a folder means it may be searched, so a regular file is asked for as well.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

void SetVariable(std::vector<std::string>* env, const std::string& name,
                 const std::string& value) {
  // The "=" is part of the match, so setting PATH does not touch an entry such as PATHEXT=x.
  const std::string prefix = name + "=";
  for (std::string& entry : *env) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env->push_back(prefix + value);
}

namespace {

std::string GetIn(const std::vector<std::string>& env,
                  const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : env) {
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  }
  // A variable that is unset and one that is empty look the same to the caller.
  return "";
}

}  // namespace

TimeTools::~TimeTools() {
  // The link goes first, as rmdir removes only an empty folder. Each name is set only once its
  // object exists, so a Find that failed halfway is cleaned up too.
  if (!link_.empty()) unlink(link_.c_str());
  if (!link_folder_.empty()) rmdir(link_folder_.c_str());
}

bool TimeTools::Find(const std::string& self, std::string* error) {
  // Built beside ptz-sim, or installed beside it under lib/ptz-sim.
  const std::string here = Folder(self);
  for (const std::string& folder : {here, here + "/../lib/ptz-sim"}) {
    if (IsExecutable(folder + "/virtual-time/sleep") &&
        IsFile(folder + "/libptz-sim-time.so")) {
      folder_ = folder;
      break;
    }
  }
  if (folder_.empty()) {
    *error = "virtual time is not beside ptz-sim (no " + here +
             "/virtual-time/sleep and libptz-sim-time.so): "
             "build the target ptz-sim again, or pass --clock real";
    return false;
  }
  // LD_PRELOAD splits at spaces and colons, PATH at colons: tools in a
  // folder whose path holds one are reached through a link in a folder of
  // the run's own (0700), or the run is refused, never run with real
  // sleeps.
  if (folder_.find_first_of(" :") == std::string::npos) return true;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/ptz-sim-run.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    *error = "cannot make a folder for a link to " + folder_ + ": " +
             std::strerror(errno);
    return false;
  }
  // Recorded before the checks that follow, so the destructor removes the folder even when one of
  // them fails.
  link_folder_ = folder;
  // TMPDIR itself may hold a space or a colon, and then the link would be no better than the path
  // it replaces.
  if (folder.find_first_of(" :") != std::string::npos) {
    *error = "cannot preload the time library from " + folder_ + " or " +
             folder +
             ": LD_PRELOAD splits at a space or a colon (set TMPDIR "
             "to a folder without one)";
    return false;
  }
  const std::string link = folder + "/tools";
  if (symlink(folder_.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + link + ": " + std::strerror(errno);
    return false;
  }
  link_ = link;
  folder_ = link;
  return true;
}

std::vector<std::string> CommandEnvironment(
    const std::vector<std::string>& ours, int http_port, const TimeTools* tools,
    const std::string& clock_socket) {
  std::vector<std::string> env = ours;
  SetVariable(&env, "PTZ_SIM_HTTP", "127.0.0.1:" + std::to_string(http_port));
  if (tools == nullptr) return env;
  const std::string path = GetIn(env, "PATH");
  // With tools in /opt/t and a PATH of /bin, this gives "/opt/t/virtual-time:/bin". An empty PATH
  // adds no colon, since an empty entry there means the current folder.
  SetVariable(
      &env, "PATH",
      tools->folder() + "/virtual-time" + (path.empty() ? "" : ":" + path));
  const std::string preload = GetIn(env, "LD_PRELOAD");
  // Libraries the user already preloads are kept, after ours.
  SetVariable(&env, "LD_PRELOAD",
              tools->folder() + "/libptz-sim-time.so" +
                  (preload.empty() ? "" : ":" + preload));
  SetVariable(&env, "PTZ_SIM_CLOCK_SOCKET", clock_socket);
  return env;
}

std::vector<std::string> OurEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

bool RandomHex(std::size_t bytes, std::string* hex) {
  std::vector<unsigned char> random(bytes);
  // Fewer bytes than asked for count as failure, and *hex is then left as it was.
  if (getrandom(random.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  // Two digits a byte, the high half first: 0xa7 becomes "a7", so the text is twice `bytes` long.
  for (unsigned char byte : random) {
    *hex += kHex[byte >> 4];
    *hex += kHex[byte & 15];
  }
  return true;
}

}  // namespace ptz_sim
