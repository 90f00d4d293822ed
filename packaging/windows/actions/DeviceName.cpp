// CheckDeviceName, the package's check of DEVICE's length, which its
// condition language cannot make (KeylockSO.wxs runs it in both sequences
// once DEVICE is settled, before the launch conditions). No exception leaves
// it.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cstddef>
#include <string>

#include "InstallerText.h"

namespace {

// A registry key name has at most this many characters (UTF-16 code units,
// as the registry counts them); a device entry is a key of that name.
constexpr std::size_t kMaxKeyName = 255;

}  // namespace

// Refuses a DEVICE longer than a registry key name may be, with the message
// of the package's other launch conditions: the installer shows it (or logs
// it, with no user interface) and ends before anything is installed. Sets
// DEVICE_LENGTH, the count it measured, for the log.
extern "C" __declspec(dllexport) UINT __stdcall CheckDeviceName(MSIHANDLE install) {
  try {
    std::wstring device;
    if (!Property(install, L"DEVICE", &device)) return ERROR_INSTALL_FAILURE;
    const std::wstring length = std::to_wstring(device.size());
    if (MsiSetPropertyW(install, L"DEVICE_LENGTH", length.c_str()) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    if (device.size() <= kMaxKeyName) return ERROR_SUCCESS;
    // The installer formats the text (fields included): the name's brackets
    // and braces are escaped as [\x], so that they stay characters instead
    // of references to properties.
    std::wstring text = L"DEVICE=\"";
    for (const wchar_t c : device) {
      if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
        text += L"[\\";
        text += c;
        text += L']';
      } else {
        text += c;
      }
    }
    text += L"\" is no OPOS device name: a name has at most " + std::to_wstring(kMaxKeyName) +
            L" characters (this one has " + length + L").";
    MsiHandle message(MsiCreateRecord(0));
    if (message.h == 0) return ERROR_INSTALL_FAILURE;
    MsiRecordSetStringW(message.h, 0, text.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_ERROR, message.h);
    return ERROR_INSTALL_FAILURE;
  } catch (...) {
    // Out of memory: nothing measured, so nothing may be installed.
    return ERROR_INSTALL_FAILURE;
  }
}
