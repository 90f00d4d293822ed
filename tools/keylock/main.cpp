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
#include <string>

#include "Commands.h"
#include "HelpFormats.h"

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
  std::printf("\n%s.\n\n%s", SummarySentence(c).c_str(), c.help);
  return kExitOk;
}

bool IsHelpFlag(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// The edit distance of a and b (insertions, deletions, substitutions, and
// swaps of two neighbours: "trun" is one step from "turn").
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t best = std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + change);
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  return d[a.size()][b.size()];
}

// The command a mistyped name was most likely meant as: within two edits
// (one for a name of up to four letters), or the one command it begins.
const Command* NearCommand(const char* typed) {
  const std::string name = typed;
  const Command* best = nullptr;
  size_t bestDistance = name.size() <= 4 ? 2 : 3;
  for (const Command& c : CommandList()) {
    const size_t d = Distance(name, c.name);
    if (d < bestDistance) {
      best = &c;
      bestDistance = d;
    }
  }
  if (best != nullptr) return best;
  const Command* prefixOf = nullptr;
  for (const Command& c : CommandList())
    if (!name.empty() && std::strncmp(c.name, typed, name.size()) == 0) {
      if (prefixOf != nullptr) return nullptr;  // more than one: no guess
      prefixOf = &c;
    }
  return prefixOf;
}

int HelpCommand(int argc, char** argv) {
  if (argc == 1) return List(stdout);
  if (argc == 2 && std::strcmp(argv[1], "--man") == 0) {
    std::fputs(ManPage(KEYLOCK_VERSION).c_str(), stdout);
    return kExitOk;
  }
  if (argc == 2 && std::strcmp(argv[1], "--bash-completion") == 0) {
    std::fputs(BashCompletion().c_str(), stdout);
    return kExitOk;
  }
  const Command* c = argc == 2 ? FindCommand(argv[1]) : nullptr;
  if (c == nullptr) {
    if (argc == 2) {
      std::fprintf(stderr, "keylock help: no command '%s'\n", argv[1]);
      if (const Command* near = NearCommand(argv[1])) std::fprintf(stderr, "did you mean 'keylock help %s'?\n", near->name);
      std::fputc('\n', stderr);
    } else {
      std::fprintf(stderr, "keylock help: give one command\n\n");
    }
    return List(stderr);
  }
  return Help(*c);
}

const CommandRegistration kHelp({"help", "[COMMAND | --man | --bash-completion]",
                                 "print the command list, or one command's help",
                                 "Without COMMAND prints the command list; with it, that command's usage,\n"
                                 "what it does and its exit statuses (as 'keylock COMMAND --help' does).\n"
                                 "--man prints the same text as a manual page (roff), --bash-completion a\n"
                                 "bash completion script for the commands and their options.\n\n"
                                 "Exit status: 0 printed; 2 no such command.\n",
                                 HelpCommand, "--man --bash-completion"});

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
  if (IsHelpFlag(first)) return HelpCommand(argc - 1, argv + 1);
  const Command* c = FindCommand(first);
  if (c == nullptr) {
    std::fprintf(stderr, "keylock: unknown command '%s'\n", first);
    if (const Command* near = NearCommand(first)) std::fprintf(stderr, "did you mean 'keylock %s'?\n", near->name);
    std::fputc('\n', stderr);
    return List(stderr);
  }
  // --help anywhere before the end of the options; after "--" it is a word.
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (IsHelpFlag(argv[i])) return Help(*c);
  return c->run(argc - 1, argv + 1);
}
