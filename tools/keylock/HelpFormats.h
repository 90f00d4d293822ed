// The command's help in the other forms it is read in: a manual page and a
// bash completion script, both made from the registered commands, so they
// say what `keylock help` says and offer what each command takes.
#pragma once

#include <string>

#include "Commands.h"

// A command's summary as a sentence: capitalised, with a full stop added by
// the caller.
std::string SummarySentence(const Command& command);

// keylock(1) in roff: every command's usage line, summary and help text as
// `keylock help COMMAND` prints them.
std::string ManPage(const char* version);

// A bash completion function for keylock: the command names, each command's
// options and fixed words, file names after --module.
std::string BashCompletion();
