// The keylock command's subcommands. Each lives in a file of its own and
// registers itself with a static CommandRegistration, so main() needs no
// list of them.
#pragma once

struct Command {
  const char* name;
  const char* usage;  // arguments, for the help text
  const char* summary;
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

struct CommandRegistration {
  explicit CommandRegistration(const Command& command);
};
