// On Windows the port driver reaches the keylock's ports itself and the
// registry is the system's: neither is a file a user chooses.
#include "../HostFiles.h"

std::string KeySwitchFile() { return std::string(); }
std::string RegistryFile() { return std::string(); }
std::string KeySwitchFileSource() { return std::string(); }
std::string RegistryFileSource() { return std::string(); }
std::string HostPathOf(const std::string& path) { return path; }
