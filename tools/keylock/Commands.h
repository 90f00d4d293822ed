// The keylock command's subcommands. Each lives in a file of its own and
// registers itself with a static CommandRegistration, so main() needs no
// list of them. main() answers `keylock help NAME` and `NAME --help` from
// these fields before the command runs; the man page and the bash completion
// (`keylock help --man`, `keylock help --bash-completion`) are made from the
// same fields.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct Command {
  const char* name;
  const char* usage;    // arguments, for the usage line
  const char* summary;  // one line, for the command list
  const char* help;     // what it does, its output and its exit status
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
  // The options it takes, blank-separated: "--json --seconds=" (a trailing
  // '=' marks one that takes a value). Other words are the fixed words it
  // takes, offered by the completion only ("lock normal").
  const char* options;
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

// A command's arguments, split by the options its Command lists: options as
// `--name value` or `--name=value`, each at most once, in any order among
// the words; `--` ends the options, so every argument after it is a word.
class Arguments {
 public:
  // False (after a usage error on stderr) for an option the command does not
  // take, one given twice, a value missing or given to an option that takes
  // none. The wording is the same for every command.
  bool Parse(const Command& command, int argc, char** argv);

  bool Has(const char* option) const;
  // The option's value; nullptr when it was not given.
  const char* Value(const char* option) const;
  const std::vector<const char*>& Words() const { return m_Words; }

 private:
  std::vector<std::pair<std::string, const char*>> m_Options;
  std::vector<const char*> m_Words;
};
