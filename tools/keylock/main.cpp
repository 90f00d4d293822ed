// keylock: the command-line face of the service object (demo, watch, turn,
// position, register, unregister, ...).
#include <cstdio>
#include <cstring>
#include <vector>

#include "Commands.h"

namespace {
std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

int Usage(FILE* out) {
  std::fprintf(out, "usage: keylock <command> [arguments]\n\ncommands:\n");
  for (const Command& c : Registry())
    std::fprintf(out, "  %-10s %-28s %s\n", c.name, c.usage, c.summary);
  return out == stdout ? 0 : 2;
}
}  // namespace

CommandRegistration::CommandRegistration(const Command& command) { Registry().push_back(command); }

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  if (!std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))
    return Usage(stdout);
  for (const Command& c : Registry())
    if (!std::strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
  std::fprintf(stderr, "keylock: unknown command '%s'\n\n", argv[1]);
  return Usage(stderr);
}
