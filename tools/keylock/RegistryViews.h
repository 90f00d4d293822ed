// What the keylock command reads of the registry: the views of 64-bit
// Windows, the OPOS Keylock device entries of a view, and where a ProgID
// leads in a view (class, module file, the file's width).
//
// On 64-bit Windows HKLM\SOFTWARE and HKCR\CLSID have a view per width
// (KEY_WOW64_64KEY, KEY_WOW64_32KEY) and the ProgID keys are shared; a
// system with one view for all (32-bit Windows, the Linux stand-in) has one
// view here, that of this program's width.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct RegistryView {
  int bits;      // 64 or 32
  REGSAM flag;   // KEY_WOW64_64KEY / KEY_WOW64_32KEY, or 0 where there is one view
  bool own;      // the view this program reads and writes without a flag
  std::string Name() const { return std::to_string(bits) + "-bit view"; }
};

// The views of this system: the 64-bit view and the 32-bit view where
// HKLM\SOFTWARE\WOW6432Node exists, else the one view.
std::vector<RegistryView> RegistryViews();

// The view this program writes (the first of RegistryViews with own set).
RegistryView OwnView();

struct DeviceEntry {
  std::string name;
  std::string progId;  // the key's default value; empty when there is none
  // The entry's PollInterval value: absent, a REG_DWORD (pollInterval), or
  // present but of another type.
  enum class Poll { Absent, Number, Unusable } poll = Poll::Absent;
  DWORD pollInterval = 0;
  // Its PowerReporting value, the same way (powerReporting when a number).
  enum class Power { Absent, Number, Unusable } power = Power::Absent;
  DWORD powerReporting = 0;
  // Its UposVersion value: absent, a string (uposVersion), or another type.
  enum class Level { Absent, Text, Unusable } level = Level::Absent;
  std::string uposVersion;
};

// The device entries under HKLM\<OPOS_KEYLOCK_REGISTRY_ROOT> in view, by
// name. ERROR_SUCCESS also when the root key is missing (no entries).
LSTATUS ReadDeviceEntries(const RegistryView& view, std::vector<DeviceEntry>* entries);

// HKLM path of one device entry, for messages.
std::string DeviceKeyPath(const std::string& device);

// Where a ProgID leads in one view: ok when ProgID -> CLSID -> in-process
// server -> an existing module file of the view's width. detail is the
// module's path when ok, else what is missing, in words.
struct Resolution {
  bool ok = false;
  std::string clsid;   // "{...}", empty when the ProgID names none
  std::string module;  // the registered file, empty when none
  std::string detail;
};
Resolution ResolveProgId(const std::string& progId, const RegistryView& view);

// The width of a module file from its header (PE or ELF): 64 or 32; 0 when it
// is no module this command knows; -1 when it cannot be opened.
int ModuleFileBits(const std::string& path);

// The default value (or the named value) of root\path in view as a string;
// false when the key or value is missing (*error gets the registry's code).
bool ReadRegistryString(HKEY root, const std::string& path, REGSAM view, const char* value, std::string* text,
                        LSTATUS* error = nullptr);
