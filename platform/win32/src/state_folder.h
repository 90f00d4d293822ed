// The per-user folder where the stand-in keeps what outlives a process (the
// registry file, the folders behind drive letters), shared by the parts that
// keep such state so that all of them find it by one rule.
#pragma once

#include <string>

namespace winstandin {

// $XDG_STATE_HOME/winstandin, else ~/.local/state/winstandin (/tmp in place
// of a missing or empty HOME). Not made by this call.
std::string StateFolder();

// Makes `folder` and every missing folder above it, mode 0700; stops at the
// first one that cannot be made (whatever opens below it then reports why).
void MakeFolders(const std::string& folder);

}  // namespace winstandin
