#include "ErrorText.h"

#include <objbase.h>
#include <olectl.h>

#include <cstdio>

namespace {

// The system's text for code without its line break and trailing blanks;
// empty when the system has none.
std::string SystemText(DWORD code) {
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                                 sizeof text, NULL);
  std::string out(text, n < sizeof text ? n : 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

struct KnownResult {
  HRESULT hr;
  const char* text;
};

// The COM results the command can meet (creating the object, calling the
// module's entry points), for a system without text for them.
constexpr KnownResult kKnownResults[] = {
    {CO_E_CLASSSTRING, "Invalid class string: the ProgID is not registered"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CLASS_E_CLASSNOTAVAILABLE, "The module does not offer the class"},
    {CO_E_NOTINITIALIZED, "COM is not initialised on this thread"},
    {CO_E_DLLNOTFOUND, "The class's module was not found"},
    {CO_E_ERRORINDLL, "The class's module could not be loaded"},
    {SELFREG_E_CLASS, "The module could not write or remove its class's registry entries"},
    {SELFREG_E_TYPELIB, "The module could not register its type library"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_POINTER, "Invalid pointer"},
    {E_FAIL, "Unspecified error"},
};

}  // namespace

std::string ErrorText(DWORD code) {
  std::string text = SystemText(code);
  if (text.empty()) text = "no text for this error";
  return text + " (error " + std::to_string(static_cast<unsigned long>(code)) + ")";
}

std::string HResultText(HRESULT hr) {
  const DWORD code = static_cast<DWORD>(hr);
  std::string text = SystemText(code);
  if (text.empty() && (code & 0xFFFF0000u) == 0x80070000u) text = SystemText(code & 0xFFFFu);
  for (const KnownResult& k : kKnownResults)
    if (text.empty() && k.hr == hr) text = k.text;
  if (text.empty()) text = "no text for this result";
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
  return text + " (" + number + ")";
}
