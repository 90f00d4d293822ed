// What keylock doctor reads of a kernel driver's image to tell whether that
// driver serves a device: the file its service's image path names, and
// whether the image holds the device's link name as a driver passes it to
// IoCreateSymbolicLink (a UTF-16LE string ending in a NUL). Plain functions
// of their arguments, so they build and are tested on both targets; the
// service manager and the file reads are the Windows check's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The file a driver service's image path names, on a system whose Windows
// folder is systemRoot (no trailing backslash), as the loader of kernel
// drivers reads the path: "\SystemRoot\..." and a relative path
// ("System32\drivers\...") lie in the Windows folder, "\??\C:\..." is
// C:\..., a drive or UNC path is itself, and an empty one is the default
// System32\drivers\<service>.sys. Quotes around the path are dropped.
std::string DriverImageFile(const std::string& imagePath, const std::string& service, const std::string& systemRoot);

// Looks through an image, fed in chunks of any size, for the link name of
// the device (its name as in "\\.\<device>") in the forms a driver creates
// it with: "\??\<device>", "\DosDevices\<device>",
// "\DosDevices\Global\<device>" and "\GLOBAL??\<device>", in any case, as
// UTF-16LE followed by a NUL, so a longer name that only starts with the
// device's (GpdDev2 for GpdDev) is no match. A name split between two chunks
// is found.
class DeviceLinkScan {
 public:
  explicit DeviceLinkScan(const std::string& device);
  // Looks through size more bytes of the image; nothing once found.
  void Feed(const unsigned char* data, size_t size);
  bool Found() const { return m_Found; }

 private:
  bool MatchesAt(size_t offset, const std::string& name) const;

  std::vector<std::string> m_Names;  // the link names, in lower case
  size_t m_Longest = 0;              // bytes of the longest name with its NUL
  // The last bytes fed (fewer than m_Longest once looked through) and the
  // chunk being looked through.
  std::vector<unsigned char> m_Window;
  bool m_Found = false;
};
