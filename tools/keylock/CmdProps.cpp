// keylock props: constructs a service object in this process and prints
// every property of the number and string tables.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <new>
#include <string>

#include "Commands.h"
#include "opos/Opos.h"
#include "service/Keylock.h"

namespace {

// Builds a service object directly with new and reads its properties through the two getters, so
// the values shown are those of an object that was never opened. The two tables pair each index
// with a printable name and fix the order of the output. They are separate because numbers and
// strings come from different getters, and strings also need converting and freeing.
struct PropertyName {
  LONG index;
  const char* name;
};

constexpr PropertyName kNumbers[] = {
    {PIDX_Claimed, "Claimed"},
    {PIDX_DeviceEnabled, "DeviceEnabled"},
    {PIDX_FreezeEvents, "FreezeEvents"},
    {PIDX_ResultCode, "ResultCode"},
    {PIDX_ResultCodeExtended, "ResultCodeExtended"},
    {PIDX_ServiceObjectVersion, "ServiceObjectVersion"},
    {PIDX_State, "State"},
    {PIDX_BinaryConversion, "BinaryConversion"},
    {PIDX_PowerNotify, "PowerNotify"},
    {PIDX_PowerState, "PowerState"},
    {PIDX_CapPowerReporting, "CapPowerReporting"},
    {PIDXLock_KeyPosition, "KeyPosition"},
    {PIDXLock_PositionCount, "PositionCount"},
};

constexpr PropertyName kStrings[] = {
    {PIDX_CheckHealthText, "CheckHealthText"},
    {PIDX_DeviceDescription, "DeviceDescription"},
    {PIDX_DeviceName, "DeviceName"},
    {PIDX_ServiceObjectDescription, "ServiceObjectDescription"},
};

// Converts by the stored BSTR length instead of looking for a terminator. The first call only
// measures and the second fills the buffer. With an explicit length no NUL is added, so bytes is
// exactly the size of the result. NULL, empty or unconvertible text gives an empty string.
std::string Narrow(BSTR text) {
  std::string out;
  if (text == NULL) return out;
  const int length = static_cast<int>(SysStringLen(text));
  if (length > 0) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, NULL, 0, NULL, NULL);
    if (bytes > 0) {
      out.resize(static_cast<size_t>(bytes));
      WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], bytes, NULL, NULL);
    }
  }
  return out;
}

int Props(int argc, char** argv) {
  if (argc != 1) return UsageError("props", "unexpected argument '%s'", argv[1]);
  CKeylock* keylock = new (std::nothrow) CKeylock;
  if (keylock == nullptr) {
    std::fprintf(stderr, "keylock props: out of memory\n");
    return kExitFault;
  }
  std::printf("%-8s %-26s %s\n", "index", "property", "value");
  for (const PropertyName& p : kNumbers)
    std::printf("%-8d %-26s %d\n", static_cast<int>(p.index), p.name,
                static_cast<int>(keylock->GetPropertyNumber(p.index)));
  for (const PropertyName& p : kStrings) {
    // The caller owns the returned BSTR; it must stay allocated until Narrow has copied it and is
    // freed once per pass.
    BSTR text = keylock->GetPropertyString(p.index);
    std::printf("%-8d %-26s \"%s\"\n", static_cast<int>(p.index), p.name, Narrow(text).c_str());
    SysFreeString(text);
  }
  // The object's own reference: its last release deletes it.
  keylock->InternalRelease();
  return 0;
}

const CommandRegistration kProps({"props", "", "print every property of a new service object",
                                  "Constructs a service object in this process, without COM and without\n"
                                  "opening it, and prints the index, name and value of every number and\n"
                                  "string property.\n\n"
                                  "Exit status: 0 printed; 2 usage error.\n",
                                  Props});

}  // namespace
