/*
 * Reads the keylock's device entries from the registry and follows a ProgID to the module file
 * that serves it. RegistryViews finds out whether the system has one view or two, and the flag of
 * the chosen view is then passed along to the reads that differ between views. ResolveProgId
 * chains the string reads with a look at the file's header, so that a module of the wrong bitness
 * shows up without being loaded.
 */
#include "RegistryViews.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "opos/Opos.h"

namespace {

int ProcessBits() { return sizeof(void*) == 8 ? 64 : 32; }

// Reads the REG_DWORD value name of hKey into *value: State::Number when it
// is one, State::Absent when there is no such value, else State::Unusable.
template <class State>
State ReadNumber(HKEY hKey, const char* name, DWORD* value) {
  DWORD type = REG_NONE;
  DWORD size = sizeof *value;
  const LSTATUS rc = RegQueryValueExA(hKey, name, NULL, &type, reinterpret_cast<BYTE*>(value), &size);
  // A value of another type that fits in four bytes has still been copied into *value, so the
  // number counts only together with State::Number.
  if (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *value) return State::Number;
  return rc == ERROR_FILE_NOT_FOUND ? State::Absent : State::Unusable;
}

}  // namespace

// *text is written on success only, so a caller's earlier content survives a failure. error may be
// null.
bool ReadRegistryString(HKEY root, const std::string& path, REGSAM view, const char* value, std::string* text,
                        LSTATUS* error) {
  HKEY hKey = NULL;
  LSTATUS rc = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &hKey);
  if (rc == ERROR_SUCCESS) {
    // Room for 1023 bytes: a longer value fails with ERROR_MORE_DATA and is not cut short.
    char data[1024] = {};
    DWORD type = 0, cb = sizeof data - 1;
    rc = RegQueryValueExA(hKey, value, NULL, &type, reinterpret_cast<BYTE*>(data), &cb);
    RegCloseKey(hKey);
    if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_INVALID_DATA;
    // The data may or may not count a terminating NUL: stop at the first.
    if (rc == ERROR_SUCCESS) *text = std::string(data, strnlen(data, cb));
  }
  if (error != nullptr) *error = rc;
  return rc == ERROR_SUCCESS;
}

std::vector<RegistryView> RegistryViews() {
  HKEY hKey = NULL;
  // 64-bit Windows keeps the 32-bit view of HKLM\SOFTWARE there.
  const bool two = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node", 0, KEY_READ | KEY_WOW64_64KEY,
                                 &hKey) == ERROR_SUCCESS;
  if (two) RegCloseKey(hKey);
  // A system with one view gets flag 0, so later opens carry no WOW64 flag at all.
  if (!two) return {RegistryView{ProcessBits(), 0, true}};
  return {RegistryView{64, KEY_WOW64_64KEY, ProcessBits() == 64}, RegistryView{32, KEY_WOW64_32KEY, ProcessBits() == 32}};
}

RegistryView OwnView() {
  for (const RegistryView& v : RegistryViews())
    if (v.own) return v;
  return RegistryView{ProcessBits(), 0, true};
}

std::string DeviceKeyPath(const std::string& device) {
  return std::string(OPOS_KEYLOCK_REGISTRY_ROOT) + "\\" + device;
}

// A missing root key means no devices and is a success with an empty list. When the enumeration
// breaks off, the entries read so far stay in the list and the error is returned.
LSTATUS ReadDeviceEntries(const RegistryView& view, std::vector<DeviceEntry>* entries) {
  entries->clear();
  HKEY hRoot = NULL;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, OPOS_KEYLOCK_REGISTRY_ROOT, 0, KEY_READ | view.flag, &hRoot);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The call replaces cch with the length of the name, so it is set again for each key. 256
    // holds the longest key name, 255 characters, and its NUL.
    DWORD cch = sizeof name;
    rc = RegEnumKeyExA(hRoot, i, name, &cch, NULL, NULL, NULL, NULL);
    if (rc == ERROR_NO_MORE_ITEMS) {
      rc = ERROR_SUCCESS;
      break;
    }
    if (rc != ERROR_SUCCESS) break;
    DeviceEntry entry;
    entry.name.assign(name, cch);
    // The result is ignored on purpose of the listing: an entry without a default value is kept,
    // and ResolveProgId reports an empty ProgID.
    ReadRegistryString(hRoot, entry.name, view.flag, NULL, &entry.progId);
    HKEY hDevice = NULL;
    if (RegOpenKeyExA(hRoot, entry.name.c_str(), 0, KEY_READ | view.flag, &hDevice) == ERROR_SUCCESS) {
      entry.poll = ReadNumber<DeviceEntry::Poll>(hDevice, "PollInterval", &entry.pollInterval);
      entry.power = ReadNumber<DeviceEntry::Power>(hDevice, "PowerReporting", &entry.powerReporting);
      char level[32] = {};
      DWORD type = REG_NONE;
      // Text of more than 31 bytes fails with ERROR_MORE_DATA and ends as Unusable, as does a
      // value of another type. A missing value leaves level untouched.
      DWORD size = sizeof level - 1;
      const LSTATUS version =
          RegQueryValueExA(hDevice, "UposVersion", NULL, &type, reinterpret_cast<BYTE*>(level), &size);
      if (version == ERROR_SUCCESS && type == REG_SZ) {
        entry.level = DeviceEntry::Level::Text;
        entry.uposVersion = level;  // the buffer keeps its last NUL
      } else if (version != ERROR_FILE_NOT_FOUND) {
        entry.level = DeviceEntry::Level::Unusable;
      }
      RegCloseKey(hDevice);
    }
    entries->push_back(entry);
  }
  RegCloseKey(hRoot);
  // Byte order, so "Z" sorts before "a".
  std::sort(entries->begin(), entries->end(),
            [](const DeviceEntry& a, const DeviceEntry& b) { return a.name < b.name; });
  return rc;
}

// Returns 64 or 32 from the file's header, 0 for a file that is not recognised as either, and -1
// when it cannot be opened.
int ModuleFileBits(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  unsigned char head[64] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  int bits = 0;
  if (n >= 5 && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
    // The fifth byte of an ELF file is its class: 2 for 64-bit, 1 for 32-bit.
    bits = head[4] == 2 ? 64 : head[4] == 1 ? 32 : 0;
  } else if (n == sizeof head && head[0] == 'M' && head[1] == 'Z') {
    // The PE header's offset at 0x3C; its machine field follows "PE\0\0".
    const long pe = static_cast<long>(head[0x3C] | (head[0x3D] << 8) | (head[0x3E] << 16)) |
                    (static_cast<long>(head[0x3F]) << 24);
    unsigned char sig[6] = {};
    // An offset beyond the end of the file makes the read come up short, which leaves bits at 0.
    if (pe > 0 && std::fseek(f, pe, SEEK_SET) == 0 && std::fread(sig, 1, sizeof sig, f) == sizeof sig &&
        std::memcmp(sig, "PE\0\0", 4) == 0) {
      // Little-endian as well: the bytes 64 86 give 0x8664, which is x64. 0xAA64 is ARM64 and
      // 0x014C is x86.
      const unsigned machine = sig[4] | (sig[5] << 8);
      bits = machine == 0x8664 || machine == 0xAA64 ? 64 : machine == 0x014C ? 32 : 0;
    }
  }
  std::fclose(f);
  return bits;
}

// Goes from ProgID to CLSID to InprocServer32 to the file, and stops at the first broken link with
// the reason in detail. What was found before that stays in r, so a caller can still show the
// class or the module of a failed resolution.
Resolution ResolveProgId(const std::string& progId, const RegistryView& view) {
  Resolution r;
  // The ProgID key is shared by the views: read without a view flag (Wine
  // does not find shared keys through KEY_WOW64_32KEY).
  if (progId.empty()) {
    r.detail = "the entry names no ProgID";
    return r;
  }
  if (!ReadRegistryString(HKEY_CLASSES_ROOT, progId + "\\CLSID", 0, NULL, &r.clsid) || r.clsid.empty()) {
    r.clsid.clear();
    r.detail = "ProgID " + progId + " is not registered";
    return r;
  }
  // Unlike the ProgID, a class's InprocServer32 is kept per view, so a class registered for 32-bit
  // alone is not found in the 64-bit view.
  if (!ReadRegistryString(HKEY_CLASSES_ROOT, "CLSID\\" + r.clsid + "\\InprocServer32", view.flag, NULL, &r.module) ||
      r.module.empty()) {
    r.module.clear();
    r.detail = "class " + r.clsid + " has no module in the " + view.Name();
    return r;
  }
  const int bits = ModuleFileBits(r.module);
  if (bits < 0) {
    r.detail = "the registered module " + r.module + " does not exist";
  } else if (bits == 0) {
    r.detail = "the registered file " + r.module + " is not a module";
  } else if (bits != view.bits) {
    // A 64-bit file registered in the 32-bit view ends here: a process cannot load an in-process
    // module of the other bitness.
    r.detail = "the registered module " + r.module + " is " + std::to_string(bits) + "-bit, in the " + view.Name();
  } else {
    r.ok = true;
    r.detail = r.module;
  }
  return r;
}
