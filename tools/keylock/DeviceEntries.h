// Adding, changing and removing an OPOS Keylock device entry, with the rules
// and the messages that `keylock register --device` and `keylock unregister
// --device` use, and the setup window too: the texts carry no program name,
// each caller puts its own in front.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "RegistryViews.h"

// A registry key name holds at most 255 characters.
constexpr size_t kMaxDeviceName = 255;

// Empty when name can be a device entry (one key name below the Keylock
// device root: neither empty nor holding a separator), else what is wrong.
std::string DeviceNameProblem(const std::string& name);

// A poll period in milliseconds: decimal digits only, within the range the
// service accepts. False for anything else.
bool ParsePollInterval(const char* text, DWORD* value);
// "milliseconds from 20 to 5000", the range in words.
std::string PollIntervalRange();

// Writes the entry device in view: its default value names the service
// object's ProgID, and PollInterval is set when pollInterval is given (an
// earlier value stays otherwise; an entry made now gets
// KEYLOCK_POLL_NEW_ENTRY_MS). Each line of *said tells what was done,
// or on failure why not.
LSTATUS WriteDeviceEntry(const RegistryView& view, const std::string& device, const DWORD* pollInterval,
                         std::vector<std::string>* said);

// The power reporting a device entry may ask for, by its name on the command
// line ("none", "standard", "advanced": PowerReporting 0, 1, 2), and back.
// False for any other name.
bool ParsePowerReporting(const char* text, DWORD* value);
const char* PowerReportingName(DWORD value);
// The UnifiedPOS levels a device entry may ask for (its UposVersion): "1.4"
// and "1.16". False for any other text.
bool ParseUposVersion(const char* text);

// What the service makes of an entry's PowerReporting and UposVersion, as
// the words the tool shows: "none", "standard" or "advanced", and "1.4" or
// "1.16". A value that is there but unusable counts as absent (none, 1.4);
// *problem then says what is wrong with it, else it is left empty.
std::string PowerReportingShown(const DeviceEntry& entry, std::string* problem = nullptr);
std::string UposVersionShown(const DeviceEntry& entry, std::string* problem = nullptr);
// The poll period the service uses for an entry, in milliseconds: its
// PollInterval when that is a REG_DWORD within range, else
// KEYLOCK_POLL_DEFAULT_MS. A value that is there but unusable counts as
// absent; *problem then says what is wrong with it, else it is left empty.
DWORD PollIntervalUsed(const DeviceEntry& entry, std::string* problem = nullptr);

// Sets, in the entry device of view (which WriteDeviceEntry has made), the
// values given: PowerReporting when powerReporting is given, UposVersion
// when uposVersion is; the others stay as they were. Each line of *said
// tells what was done, or on failure why not.
LSTATUS WriteDeviceLevel(const RegistryView& view, const std::string& device, const DWORD* powerReporting,
                         const char* uposVersion, std::vector<std::string>* said);

// Removes the entry device from view, with everything under it. Missing:
// there is none of that name there (*said tells where there is one, or how to
// list them); Failed: the registry refused (*said says why).
enum class DeviceRemoval { Removed, Missing, Failed };
DeviceRemoval RemoveDeviceEntry(const RegistryView& view, const std::string& device, std::vector<std::string>* said);

// A note for a failed registry change: what the registry itself says when it
// refuses even a read (ERROR_BADDB: it is not a registry database at all).
std::string RegistryNote(LSTATUS rc);
