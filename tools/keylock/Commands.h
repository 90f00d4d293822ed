// The keylock command's subcommands. Each lives in a file of its own and
// registers itself with a static CommandRegistration, so main() needs no
// list of them. main() answers `keylock help NAME` and `NAME --help` from
// these fields before the command runs.
#pragma once

#include <cstdio>
#include <vector>

struct Command {
  const char* name;
  const char* usage;    // arguments, for the usage line
  const char* summary;  // one line, for the command list
  const char* help;     // what it does, its output and its exit status
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

struct CommandRegistration {
  explicit CommandRegistration(const Command& command);
};

// Every registered command, in name order.
const std::vector<Command>& CommandList();
// The command of that name, or nullptr.
const Command* FindCommand(const char* name);
// "usage: keylock NAME USAGE" and a newline.
void PrintUsageLine(FILE* out, const Command& command);

// Exit status shared by every command: 0 done, 1 the command ran and found a
// fault (a missing device, a failed check), 2 a usage error. Higher values
// are each command's own failures.
constexpr int kExitOk = 0;
constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

// Prints "keylock NAME: MESSAGE" and the command's usage line to stderr, with
// a pointer to `keylock help NAME`; returns kExitUsage.
int UsageError(const char* name, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
