// Where the key switch and the registry the keylock command uses live on
// this system, for the lines that name them (turn, watch, doctor): two
// shells with different environments use different files, and the only way
// to see it is to have each command say which it uses.
#pragma once

#include <cstdio>
#include <string>

// The file behind the port driver's key switch, or "" where it is no file of
// its own (a driver on real hardware).
std::string KeySwitchFile();

// The file that holds the registry, or "" where the system keeps it.
std::string RegistryFile();

// The file a Windows path names on this machine: on Linux a drive-letter
// path ("c:\\zoropos.log") is the file of the stand-in's drive folder
// ($XDG_STATE_HOME/winstandin/drive_c/zoropos.log); any other path, and every
// path on Windows, is itself.
std::string HostPathOf(const std::string& path);

// Where a value came from, for a line that names a file: the variable that
// names it, or "the default".
std::string KeySwitchFileSource();
std::string RegistryFileSource();

// "key switch file: PATH (SOURCE)" and "registry file: PATH (SOURCE)" on
// out, each after prefix, for those this system has.
inline void PrintHostFiles(FILE* out, const char* prefix) {
  const std::string key = KeySwitchFile(), registry = RegistryFile();
  if (!key.empty()) std::fprintf(out, "%skey switch file: %s (%s)\n", prefix, key.c_str(), KeySwitchFileSource().c_str());
  if (!registry.empty())
    std::fprintf(out, "%sregistry file: %s (%s)\n", prefix, registry.c_str(), RegistryFileSource().c_str());
}
