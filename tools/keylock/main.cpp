// keylock: the command-line face of the service object (demo, watch, turn,
// position, register, unregister, devices, doctor, ...).
//
//   keylock --version            the version, from the build
//   keylock help [COMMAND]       the command list, or one command's help
//   keylock COMMAND --help       the same as keylock help COMMAND
//
// Help and the version go to stdout with exit status 0; a usage error goes to
// stderr with exit status 2.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Commands.h"

// KEYLOCK_VERSION, the project's version, comes from the build.

namespace {

int List(FILE* out) {
  std::fprintf(out,
               "usage: keylock COMMAND [arguments]\n"
               "       keylock help COMMAND | keylock COMMAND --help | keylock --version\n\n"
               "commands:\n");
  for (const Command& c : CommandList()) std::fprintf(out, "  %-11s %s\n", c.name, c.summary);
  return out == stdout ? kExitOk : kExitUsage;
}

int Help(const Command& c) {
  PrintUsageLine(stdout, c);
  // The summary, as a sentence.
  std::printf("\n%c%s.\n\n%s", std::toupper(static_cast<unsigned char>(c.summary[0])), c.summary + 1, c.help);
  return kExitOk;
}

bool IsHelpFlag(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return List(stderr);
  const char* first = argv[1];
  if (std::strcmp(first, "--version") == 0) {
    if (argc != 2) {
      std::fprintf(stderr, "keylock: --version takes no arguments\n");
      return kExitUsage;
    }
    std::printf("keylock %s\n", KEYLOCK_VERSION);
    return kExitOk;
  }
  if (std::strcmp(first, "help") == 0 || IsHelpFlag(first)) {
    if (argc == 2) return List(stdout);
    const Command* c = argc == 3 ? FindCommand(argv[2]) : nullptr;
    if (c == nullptr) {
      if (argc == 3)
        std::fprintf(stderr, "keylock help: no command '%s'\n\n", argv[2]);
      else
        std::fprintf(stderr, "keylock help: give one command\n\n");
      return List(stderr);
    }
    return Help(*c);
  }
  const Command* c = FindCommand(first);
  if (c == nullptr) {
    std::fprintf(stderr, "keylock: unknown command '%s'\n\n", first);
    return List(stderr);
  }
  for (int i = 2; i < argc; ++i)
    if (IsHelpFlag(argv[i])) return Help(*c);
  return c->run(argc - 1, argv + 1);
}
