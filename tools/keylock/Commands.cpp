// The list of the keylock command's subcommands, which each file adds its
// own to before main() runs, the usage error every command reports, and the
// one way every command reads its options.
#include "Commands.h"

#include <cstdarg>
#include <cstring>
#include <sstream>

namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

// Whether the command takes option (its name with the dashes); *takesValue
// says whether it takes a value.
bool Takes(const Command& command, const std::string& option, bool* takesValue) {
  std::istringstream words(command.options != nullptr ? command.options : "");
  for (std::string w; words >> w;) {
    const bool value = !w.empty() && w.back() == '=';
    if (value) w.pop_back();
    if (w == option) {
      *takesValue = value;
      return true;
    }
  }
  return false;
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

bool Arguments::Parse(const Command& command, int argc, char** argv) {
  m_Options.clear();
  m_Words.clear();
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Options are long ones only: "-1" is a word (a byte that turn refuses).
    if (!options || std::strncmp(arg, "--", 2) != 0) {
      m_Words.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options = false;
      continue;
    }
    const char* equals = std::strchr(arg, '=');
    const std::string name = equals != nullptr ? std::string(arg, equals) : std::string(arg);
    bool takesValue = false;
    if (!Takes(command, name, &takesValue)) {
      UsageError(command.name, "unknown option '%s'", name.c_str());
      return false;
    }
    if (Has(name.c_str())) {
      UsageError(command.name, "option '%s' given twice", name.c_str());
      return false;
    }
    const char* value = nullptr;
    if (!takesValue) {
      if (equals != nullptr) {
        UsageError(command.name, "option '%s' takes no value", name.c_str());
        return false;
      }
    } else if (equals != nullptr) {
      value = equals + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      UsageError(command.name, "option '%s' needs a value", name.c_str());
      return false;
    }
    m_Options.emplace_back(name, value);
  }
  return true;
}

bool Arguments::Has(const char* option) const {
  for (const auto& o : m_Options)
    if (o.first == option) return true;
  return false;
}

const char* Arguments::Value(const char* option) const {
  for (const auto& o : m_Options)
    if (o.first == option) return o.second;
  return nullptr;
}
