// The stand-in's per-user state folder and the making of folders below it.
#include "state_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>

namespace winstandin {

std::string StateFolder() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x) return std::string(x) + "/winstandin";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home ? home : "/tmp") + "/.local/state/winstandin";
}

void MakeFolders(const std::string& folder) {
  for (size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
    const std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (pos == std::string::npos) return;
  }
}

}  // namespace winstandin
