/*
 * Renders the registered commands as a roff manual page and as a bash completion script. Both walk
 * CommandList and write into a string stream, so a command added to that list appears in each
 * without a change here. Text taken from a command goes through Roff on its way into the page,
 * while the completion script takes names and option words as they are.
 */
#include "HelpFormats.h"

#include <cctype>
#include <sstream>

namespace {

// Text for roff's no-fill mode: a backslash is \e, and a line that starts
// with a control character ('.' or '\'') is protected by \&.
std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    // Without the guard a help line such as ".log files" would be read as a roff request and drop
    // out of the page. A dot inside a line needs none.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

std::string Usage(const Command& c) { return std::string("keylock ") + c.name + (*c.usage ? " " : "") + c.usage; }

}  // namespace

std::string SummarySentence(const Command& c) {
  std::string s = c.summary;
  // toupper is undefined for a negative char, hence the cast; an empty summary has no first letter
  // to change.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ManPage(const char* version) {
  std::ostringstream page;
  page << ".TH KEYLOCK 1 \"\" \"keylock " << version << "\" \"User Commands\"\n"
       << ".SH NAME\n"
       << "keylock \\- set up, check and drive the Keylock OPOS service object\n"
       << ".SH SYNOPSIS\n"
       << ".B keylock\n.I COMMAND\n[arguments]\n.br\n"
       << ".B keylock help\n[\n.I COMMAND\n]\n.br\n"
       << ".B keylock\n.I COMMAND\n.B \\-\\-help\n.br\n"
       << ".B keylock \\-\\-version\n"
       << ".SH DESCRIPTION\n"
       << "Help and the version go to standard output with exit status 0; a usage\n"
       << "error goes to standard error with exit status 2. Options take their value\n"
       << "as \\fB\\-\\-name value\\fR or \\fB\\-\\-name=value\\fR; \\fB\\-\\-\\fR ends the options.\n"
       << ".SH COMMANDS\n";
  for (const Command& c : CommandList()) {
    // The help text has to end with a newline, since .fi counts as a request only at the start of
    // a line.
    page << ".SS \"" << Roff(Usage(c)) << "\"\n"
         << Roff(SummarySentence(c)) << ".\n"
         << ".PP\n.nf\n"
         << Roff(c.help) << ".fi\n";
  }
  return page.str();
}

std::string BashCompletion() {
  std::ostringstream script;
  script << "# bash completion for keylock, made by 'keylock help --bash-completion'\n"
         << "_keylock() {\n"
         << "  local cur prev words\n"
         << "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         << "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         << "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         << "    COMPREPLY=($(compgen -W \"--help --version";
  // Continues the quoted word list left open above, so each name brings its own leading space.
  for (const Command& c : CommandList()) script << " " << c.name;
  script << "\" -- \"$cur\"))\n"
         << "    return\n"
         << "  fi\n"
         << "  case \"$prev\" in\n"
         << "    --module) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
         << "  esac\n"
         << "  case \"${COMP_WORDS[1]}\" in\n";
  for (const Command& c : CommandList()) {
    std::string words = "--help";
    // Null options count as none. Options of "--module= --json" give the words "--help --module
    // --json": the '=' marks an option with a value and is not completed.
    std::istringstream options(c.options != nullptr ? c.options : "");
    for (std::string w; options >> w;) {
      if (!w.empty() && w.back() == '=') w.pop_back();
      words += " " + w;
    }
    // help completes command names too.
    if (std::string(c.name) == "help")
      for (const Command& other : CommandList()) words += std::string(" ") + other.name;
    script << "    " << c.name << ") words=\"" << words << "\" ;;\n";
  }
  // An unknown command gets an empty list, so nothing is offered after it.
  script << "    *) words=\"\" ;;\n"
         << "  esac\n"
         << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         << "}\n"
         << "complete -F _keylock keylock\n";
  return script.str();
}
