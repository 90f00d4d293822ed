// keylock devices: lists the OPOS Keylock device entries of every registry
// view, each with the ProgID it names and where that ProgID leads.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "DeviceEntries.h"
#include "ErrorText.h"
#include "Json.h"
#include "RegistryViews.h"
#include "opos/Opos.h"

namespace {

// Gathers the device entries of all registry views into rows first and prints only once every view
// has been read. Each row pairs an entry with the result of resolving its ProgID in the same view,
// so an entry that leads nowhere is still listed, with the reason in the module column. Finding no
// entries counts as success and prints a hint instead of a table.
constexpr int kExitNoRegistry = 3;

struct Row {
  std::string view, device, progId, power, level, module;
};

int Devices(int argc, char** argv) {
  Arguments args;
  if (!args.Parse(*FindCommand("devices"), argc, argv)) return kExitUsage;
  if (!args.Words().empty()) return UsageError("devices", "unexpected argument '%s'", args.Words()[0]);
  const bool json = args.Has("--json");
  std::vector<Row> rows;
  JsonArray list;
  for (const RegistryView& view : RegistryViews()) {
    std::vector<DeviceEntry> entries;
    const LSTATUS rc = ReadDeviceEntries(view, &entries);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "keylock devices: cannot read HKEY_LOCAL_MACHINE\\%s in the %s: %s\n",
                   OPOS_KEYLOCK_REGISTRY_ROOT, view.Name().c_str(), ErrorText(static_cast<DWORD>(rc)).c_str());
      return kExitNoRegistry;
    }
    for (const DeviceEntry& e : entries) {
      const Resolution r = ResolveProgId(e.progId, view);
      // What the service makes of the entry's power reporting and level; a
      // value it cannot use shows what it takes instead, marked.
      std::string powerProblem, levelProblem;
      const std::string power = PowerReportingShown(e, &powerProblem);
      const std::string level = UposVersionShown(e, &levelProblem);
      JsonObject item;
      item.Add("view", view.bits).Add("device", e.name);
      if (e.progId.empty())
        item.AddNull("progId");
      else
        item.Add("progId", e.progId);
      item.Add("powerReporting", power).Add("uposVersion", level);
      item.Add("resolved", r.ok);
      if (r.module.empty())
        item.AddNull("module");
      else
        item.Add("module", r.module);
      if (r.ok)
        item.AddNull("problem");
      else
        item.Add("problem", r.detail);
      list.AddRaw(item.Text());
      rows.push_back({std::to_string(view.bits) + "-bit", e.name, e.progId.empty() ? "(none)" : e.progId,
                      power + (powerProblem.empty() ? "" : " (unusable value)"),
                      level + (levelProblem.empty() ? "" : " (unusable value)"),
                      r.ok ? r.module : "not resolved: " + r.detail});
    }
  }
  if (json) {
    std::printf("%s\n", JsonObject().AddRaw("devices", list.Text()).Text().c_str());
    return kExitOk;
  }
  if (rows.empty()) {
    std::printf("no OPOS Keylock device entries under HKEY_LOCAL_MACHINE\\%s\n"
                "add one with 'keylock register --device NAME'\n",
                OPOS_KEYLOCK_REGISTRY_ROOT);
    return kExitOk;
  }
  Row header{"view", "device", "ProgID", "power", "UPOS", "module"};
  size_t w[5] = {header.view.size(), header.device.size(), header.progId.size(), header.power.size(),
                 header.level.size()};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.view.size());
    w[1] = std::max(w[1], r.device.size());
    w[2] = std::max(w[2], r.progId.size());
    w[3] = std::max(w[3], r.power.size());
    w[4] = std::max(w[4], r.level.size());
  }
  rows.insert(rows.begin(), header);
  for (const Row& r : rows)
    std::printf("%-*s  %-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), r.view.c_str(),
                static_cast<int>(w[1]), r.device.c_str(), static_cast<int>(w[2]), r.progId.c_str(),
                static_cast<int>(w[3]), r.power.c_str(), static_cast<int>(w[4]), r.level.c_str(), r.module.c_str());
  return kExitOk;
}

const CommandRegistration kDevices({"devices", "[--json]", "list the OPOS Keylock device entries of every registry view",
                                    "Lists each entry under\nHKLM\\" OPOS_KEYLOCK_REGISTRY_ROOT
                                    "\nwith its registry view (on 64-bit Windows the 64-bit and the 32-bit\n"
                                    "one), the ProgID it names, its power reporting (PowerReporting: none,\n"
                                    "standard, advanced) and UnifiedPOS level (UposVersion: 1.4, 1.16), and\n"
                                    "the module that ProgID leads to in that view, or why it leads nowhere\n"
                                    "('not resolved: ...'). --json prints one object instead: {\"devices\":\n"
                                    "[{\"view\": 64, \"device\": \"Keylock\", \"progId\": \"...\",\n"
                                    "\"powerReporting\": \"none\", \"uposVersion\": \"1.4\", \"resolved\": true,\n"
                                    "\"module\": \"PATH\", \"problem\": null}, ...]} (progId and module null when\n"
                                    "there is none; problem says why an entry is not resolved).\n\n"
                                    "Exit status: 0 listed (also when there is none); 2 usage error; 3 the\n"
                                    "registry cannot be read.\n",
                                    Devices, "--json"});

}  // namespace
