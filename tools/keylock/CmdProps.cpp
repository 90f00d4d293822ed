// keylock props: constructs a service object in this process and prints
// every property of the number and string tables.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <new>
#include <string>

#include "Commands.h"
#include "service/Keylock.h"

namespace {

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
  // The service object's own table: the numbers, then the strings, of every
  // row it serves.
  for (bool strings : {false, true}) {
    for (const CKeylockProperty& p : CKeylock::Properties()) {
      if ((p.Text != NULL) != strings || keylock->ServedProperty(p.Index) == NULL) continue;
      if (p.Number != NULL) {
        std::printf("%-8d %-26s %d\n", static_cast<int>(p.Index), p.Name,
                    static_cast<int>(keylock->GetPropertyNumber(p.Index)));
      } else {
        BSTR text = keylock->GetPropertyString(p.Index);
        std::printf("%-8d %-26s \"%s\"\n", static_cast<int>(p.Index), p.Name, Narrow(text).c_str());
        SysFreeString(text);
      }
    }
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
