// Helpers of the class library tests: wide strings made from narrow text
// with MultiByteToWideChar, as the class library itself makes them, and
// owned BSTRs.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "mfclite/mfclite.h"

namespace mfctest {

using WString = std::basic_string<OLECHAR>;

inline WString Wide(const char* psz) {
  int n = MultiByteToWideChar(CP_ACP, 0, psz, -1, nullptr, 0);
  WString w(static_cast<size_t>(n > 0 ? n : 1), OLECHAR(0));
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, psz, -1, &w[0], n);
  w.resize(w.size() - 1);  // drop the terminator that came along
  return w;
}

inline BSTR NewBstr(const char* psz) {
  WString w = Wide(psz);
  return SysAllocStringLen(w.c_str(), static_cast<UINT>(w.size()));
}

inline std::string Narrow(BSTR b) {
  if (b == nullptr) return std::string();
  int len = static_cast<int>(SysStringLen(b));
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, b, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, b, len, &s[0], n, nullptr, nullptr);
  return s;
}

// Pumps the calling thread's messages until pred() holds or the bound runs
// out; true when pred() held.
template <class Pred>
bool PumpUntil(Pred pred, DWORD timeoutMs = 5000) {
  ULONGLONG end = GetTickCount64() + timeoutMs;
  while (!pred()) {
    if (GetTickCount64() > end) return false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (pred()) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

}  // namespace mfctest
