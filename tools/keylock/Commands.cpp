// The list of the keylock command's subcommands, which each file adds its
// own to before main() runs, and the usage error every command reports.
#include "Commands.h"

#include <cstdarg>
#include <cstring>

namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

}  // namespace

const std::vector<Command>& CommandList() { return Registry(); }

const Command* FindCommand(const char* name) {
  for (const Command& c : Registry())
    if (std::strcmp(name, c.name) == 0) return &c;
  return nullptr;
}

void PrintUsageLine(FILE* out, const Command& c) {
  std::fprintf(out, "usage: keylock %s%s%s\n", c.name, *c.usage ? " " : "", c.usage);
}

// Kept in name order, whatever order the files' registrations run in.
CommandRegistration::CommandRegistration(const Command& command) {
  std::vector<Command>& commands = Registry();
  auto at = commands.begin();
  while (at != commands.end() && std::strcmp(at->name, command.name) < 0) ++at;
  commands.insert(at, command);
}

int UsageError(const char* name, const char* format, ...) {
  std::fprintf(stderr, "keylock %s: ", name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  if (const Command* c = FindCommand(name)) PrintUsageLine(stderr, *c);
  std::fprintf(stderr, "run 'keylock help %s' for more\n", name);
  return kExitUsage;
}
