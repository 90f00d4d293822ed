// keylock props: constructs a service object in this process and prints
// every property of the number and string tables.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <new>
#include <string>

#include "Commands.h"
#include "Json.h"
#include "service/Keylock.h"

namespace {

// Builds a service object directly, walks its property table twice, and prints each served row
// through the object's own getters. Number rows come out in the first pass and string rows in the
// second; string values pass through Narrow, which converts a BSTR to the ANSI code page and turns
// a null one into an empty string. Table lines are printed as the walk goes, while the JSON form
// is collected and printed once at the end.
std::string Narrow(BSTR text) {
  std::string out;
  if (text == NULL) return out;
  const int length = static_cast<int>(SysStringLen(text));
  if (length > 0) {
    // The first call only measures. Because the length is passed explicitly, no terminator is
    // counted: "TEXT" gives 4 bytes on a single-byte code page, and embedded nulls are kept.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, NULL, 0, NULL, NULL);
    if (bytes > 0) {
      out.resize(static_cast<size_t>(bytes));
      WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], bytes, NULL, NULL);
    }
  }
  return out;
}

int Props(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("props"), argc, argv)) return kExitUsage;
  if (!args.Words().empty()) return UsageError("props", "unexpected argument '%s'", args.Words()[0]);
  const bool json = args.Has("--json");
  CKeylock* keylock = new (std::nothrow) CKeylock;
  if (keylock == nullptr) {
    std::fprintf(stderr, "keylock props: out of memory\n");
    return kExitFault;
  }
  JsonArray list;
  if (!json) std::printf("%-8s %-26s %s\n", "index", "property", "value");
  // The service object's own table: the numbers, then the strings, of every
  // row it serves.
  for (bool strings : {false, true}) {
    for (const CKeylockProperty& p : CKeylock::Properties()) {
      // A row belongs to the string pass exactly when its Text is set, so no row is printed twice.
      // Rows the object does not serve are skipped before a getter is called.
      if ((p.Text != NULL) != strings || keylock->ServedProperty(p.Index) == NULL) continue;
      JsonObject item;
      item.Add("index", static_cast<int>(p.Index)).Add("name", p.Name);
      if (p.Number != NULL) {
        const LONG value = keylock->GetPropertyNumber(p.Index);
        item.Add("type", "number").Add("value", static_cast<int>(value));
        if (!json) std::printf("%-8d %-26s %d\n", static_cast<int>(p.Index), p.Name, static_cast<int>(value));
      } else {
        BSTR text = keylock->GetPropertyString(p.Index);
        const std::string value = Narrow(text);
        // The BSTR is freed here, once Narrow has copied its text; SysFreeString accepts null.
        SysFreeString(text);
        item.Add("type", "string").Add("value", value);
        if (!json) std::printf("%-8d %-26s \"%s\"\n", static_cast<int>(p.Index), p.Name, value.c_str());
      }
      list.AddRaw(item.Text());
    }
  }
  // With --json nothing has reached stdout before this, neither header nor rows, so the output is
  // one object.
  if (json) std::printf("%s\n", JsonObject().AddRaw("properties", list.Text()).Text().c_str());
  // The object's own reference: its last release deletes it.
  keylock->InternalRelease();
  return 0;
}

const CommandRegistration kProps({"props", "[--json]", "print every property of a new service object",
                                  "Constructs a service object in this process, without COM and without\n"
                                  "opening it, and prints the index, name and value of every number and\n"
                                  "string property. --json prints one object instead: {\"properties\":\n"
                                  "[{\"index\": 1, \"name\": \"Claimed\", \"type\": \"number\", \"value\": 0},\n"
                                  "..., {..., \"type\": \"string\", \"value\": \"TEXT\"}]}.\n\n"
                                  "Exit status: 0 printed; 2 usage error.\n",
                                  Props, "--json"});

}  // namespace
