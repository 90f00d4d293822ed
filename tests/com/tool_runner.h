// The keylock tool run as a user runs it: a separate process, with its exit
// status and both output streams kept. Children inherit the test's
// environment (natively: its own registry file and virtual keylock), plus
// the variables a case adds.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace tooltest {

inline std::string BinFolder() {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  std::string folder(self, n);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string(KEYLOCK_BIN_DIR) + "/" : folder.substr(0, slash + 1);
}

inline std::string ToolPath() { return BinFolder() + KEYLOCK_TOOL_FILE; }

struct ToolRun {
  int status = -1;  // the exit status, -1 when the tool could not be run
  std::string out;  // standard output
  std::string err;  // standard error
};

using Environment = childprocess::Environment;

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // The Windows C runtime writes text-mode line ends.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// The file names of one run's output, "<stem>.out" and "<stem>.err": of this
// process and numbered, so that two runs at once keep theirs apart.
inline std::string RunStem() {
  static std::atomic<int> runs{0};
  return BinFolder() + "tool-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++runs);
}

// A start that failed before the tool ran is made again (child_process.h);
// a last one is named in err, with status -1.
inline ToolRun RunToolAt(const std::string& stem, const std::string& arguments, const Environment& env,
                         childprocess::InputEnd input = childprocess::kNoInput) {
  childprocess::Request request;
  request.input = input;
  request.program = ToolPath();
  request.arguments = arguments;
  request.env = env;
  request.outPath = stem + ".out";
  request.errPath = stem + ".err";
  const childprocess::Result child = childprocess::RunProgram(request);
  ToolRun run;
  run.status = child.status;
  run.out = ReadWhole(request.outPath);
  run.err = ReadWhole(request.errPath);
  if (!child.failure.empty()) run.err = "keylock " + arguments + ": " + child.failure + "\n" + run.err;
  std::remove(request.outPath.c_str());
  std::remove(request.errPath.c_str());
  return run;
}

// Runs `keylock ARGUMENTS` with the variables of env added.
inline ToolRun RunTool(const std::string& arguments, const Environment& env = {}) {
  return RunToolAt(RunStem(), arguments, env);
}

// Runs `keylock ARGUMENTS` on a thread of its own while during() runs on the
// caller's thread; during() reads what the tool has written to standard
// error and output so far through the functions it is given, to wait for a
// line. The tool's standard input is a pipe that ends when during() returns
// (a watch with --until-eof stops then).
using SoFar = std::function<std::string()>;
inline ToolRun RunToolDuring(const std::string& arguments,
                             const std::function<void(const SoFar& errSoFar, const SoFar& outSoFar)>& during) {
  const std::string stem = RunStem();
  ToolRun run;
  childprocess::InputPipe input;
  if (!input.Ok()) {
    run.err = "keylock " + arguments + ": no pipe for its standard input\n";
    return run;
  }
  std::thread tool([&] { run = RunToolAt(stem, arguments, {}, input.ReadEnd()); });
  during([&] { return ReadWhole(stem + ".err"); }, [&] { return ReadWhole(stem + ".out"); });
  input.End();
  tool.join();
  return run;
}
// The system's text for a Win32 error code, as FormatMessageA gives it,
// without its line break.
inline std::string SystemText(DWORD code) {
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                                 sizeof text, NULL);
  std::string s(text, n < sizeof text ? n : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lines of text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line that holds every one of parts, or "" when none does.
inline std::string LineWith(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& line : Lines(text)) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return line;
  }
  return std::string();
}

// Whether the port driver's device opens in this process.
inline bool DriverOpens() {
  HANDLE h = CreateFileA("\\\\.\\GpdDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

}  // namespace tooltest

// In a test: runs `keylock ARGUMENTS` and stops the test unless it exits with
// 0, showing what the tool wrote to standard error.
#define ASSERT_TOOL_SUCCEEDS(arguments)                                                       \
  do {                                                                                        \
    const ::tooltest::ToolRun toolRun_ = ::tooltest::RunTool(arguments);                      \
    ASSERT_EQ(toolRun_.status, 0) << "keylock " << (arguments) << "\n" << toolRun_.err; \
  } while (0)
