// Another program run to its end in a child process, as the tests start one
// (the keylock tool, a second copy of a test program): its exit status, its
// standard output and error in files, a bound on how long it may take.
//
// A start that fails before any of the program ran is made again, a few
// times, each failure said on standard error: under Wine, now and then (more
// often on a loaded machine) the new process cannot lay out its address
// space and CreateProcess fails with ERROR_INTERNAL_ERROR, where Windows
// starts it. A start that cannot succeed (no such program) is not repeated,
// and whatever status the program itself ends with counts as it is.
//
// The program is started directly, without a shell in between: a shell's
// own failure to start the program would come back as a status of the shell
// (cmd.exe's 9009 is also its "no such command"), indistinguishable from
// the program's.
#pragma once

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace childprocess {

using Environment = std::vector<std::pair<std::string, std::string>>;

#ifdef _WIN32
using InputEnd = HANDLE;  // an inheritable handle; NULL: none
constexpr InputEnd kNoInput = NULL;
#else
using InputEnd = int;  // a descriptor; -1: none
constexpr InputEnd kNoInput = -1;
#endif

struct Request {
  std::string program;      // the program's path on this machine
  std::string arguments;    // the rest of the command line, split as the C runtime does
  Environment env;          // variables set for the child, over this process's own
  std::string outPath;      // file for its standard output; "" discards it
  std::string errPath;      // file for its standard error; "" discards it
  InputEnd input = kNoInput;  // its standard input (an InputPipe's); none: the null device
  unsigned timeoutMs = 120000;
};

// A pipe for a child's standard input that ends when End() is called (or the
// pipe goes): the child reads nothing before, end of input after. Only the
// read end is inherited, so no child holds the write end open. Owned by one
// thread; children only read their copy of the read end.
class InputPipe {
 public:
  InputPipe() {
#ifdef _WIN32
    HANDLE r = NULL, w = NULL;
    if (CreatePipe(&r, &w, NULL, 0) && SetHandleInformation(r, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      read_ = r;
      write_ = w;
    } else {
      if (r != NULL) CloseHandle(r);
      if (w != NULL) CloseHandle(w);
    }
#else
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
#endif
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  ~InputPipe() {
    End();
    Close(read_);
  }
  bool Ok() const { return read_ != kNoInput; }
  InputEnd ReadEnd() const { return read_; }
  // End of input for the child.
  void End() { Close(write_); }

 private:
  static void Close(InputEnd& end) {
    if (end == kNoInput) return;
#ifdef _WIN32
    CloseHandle(end);
#else
    close(end);
#endif
    end = kNoInput;
  }
  InputEnd read_ = kNoInput;
  InputEnd write_ = kNoInput;
};

struct Result {
  int status = -1;      // the program's exit status; -1 when it has none
  std::string failure;  // why there is no status: the start that failed, or the bound
  int starts = 0;       // the starts made
};

// What one start gave: a child to wait for, or why there is none and
// whether another start may succeed.
struct Started {
  bool ok = false;
  bool again = false;
  std::string why;
#ifdef _WIN32
  HANDLE process = NULL;
#else
  pid_t pid = -1;
#endif
};

// The words of a command line, split as the Microsoft C runtime splits its
// argv: blanks separate, double quotes group, \" is a quote, and backslashes
// before a quote pair up. Natively the arguments are handed over already
// split, so that both targets see the same argv.
inline std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i + n < line.size() && line[i + n] == '\\') ++n;
      if (i + n < line.size() && line[i + n] == '"') {
        word.append(n / 2, '\\');
        if (n % 2 == 1) {
          word += '"';
          i += n;
        } else {
          i += n - 1;
        }
      } else {
        word.append(n, '\\');
        i += n - 1;
      }
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

#ifdef _WIN32
// A handle closed when it goes out of scope.
struct OwnedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != INVALID_HANDLE_VALUE && h != NULL) CloseHandle(h);
  }
};

// This process's environment block with the variables of env set (names
// compare without case, as Windows compares them).
inline std::string EnvironmentBlock(const Environment& env) {
  std::vector<std::string> entries;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsA(block);
  }
  for (const auto& v : env) {
    const std::string prefix = v.first + "=";
    bool replaced = false;
    for (std::string& e : entries) {
      if (_strnicmp(e.c_str(), prefix.c_str(), prefix.size()) == 0) {
        e = prefix + v.second;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back(prefix + v.second);
  }
  std::string out;
  for (const std::string& e : entries) out.append(e).push_back('\0');
  out.push_back('\0');
  return out;
}

inline HANDLE InheritableFile(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  return CreateFileA(path.empty() ? "NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

// One start of the request's program.
inline Started StartChild(const Request& r) {
  Started s;
  OwnedHandle in(InheritableFile("", false)), out(InheritableFile(r.outPath, true)),
      err(InheritableFile(r.errPath, true));
  if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE || err.h == INVALID_HANDLE_VALUE) {
    s.why = "cannot open the files for its output (error " + std::to_string(GetLastError()) + ")";
    return s;
  }
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = r.input != kNoInput ? r.input : in.h;
  startup.hStdOutput = out.h;
  startup.hStdError = err.h;
  std::string command = "\"" + r.program + "\"" + (r.arguments.empty() ? "" : " " + r.arguments);
  std::string block = r.env.empty() ? std::string() : EnvironmentBlock(r.env);
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, 0, r.env.empty() ? NULL : &block[0], NULL, &startup,
                      &process)) {
    const DWORD code = GetLastError();
    s.why = "CreateProcess failed with error " + std::to_string(code);
    // No such program, or not one: the same every time.
    s.again = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_BAD_EXE_FORMAT &&
              code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_PARAMETER;
    return s;
  }
  CloseHandle(process.hThread);
  s.ok = true;
  s.process = process.hProcess;
  return s;
}

// The child's exit status, or -1 with failure said when it did not end
// within the bound (it is ended then).
inline int WaitChild(Started& child, unsigned timeoutMs, std::string& failure) {
  OwnedHandle process(child.process);
  child.process = NULL;
  if (WaitForSingleObject(process.h, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, 5000);
    failure = "did not end within " + std::to_string(timeoutMs) + " ms";
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  return static_cast<int>(code);
}
#else
// One start of the request's program.
inline Started StartChild(const Request& r) {
  Started s;
  std::vector<std::string> words = SplitCommandLine(r.arguments);
  words.insert(words.begin(), r.program);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& v : r.env) replaced = replaced || std::strncmp(*e, (v.first + "=").c_str(), v.first.size() + 1) == 0;
    if (!replaced) vars.emplace_back(*e);
  }
  for (const auto& v : r.env) vars.push_back(v.first + "=" + v.second);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (r.input != kNoInput)
    posix_spawn_file_actions_adddup2(&files, r.input, 0);
  else
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, r.outPath.empty() ? "/dev/null" : r.outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, r.errPath.empty() ? "/dev/null" : r.errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, r.program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (e != 0) {
    s.why = std::string("posix_spawn failed: ") + std::strerror(e);
    s.again = e == EAGAIN || e == ENOMEM;
    return s;
  }
  s.ok = true;
  s.pid = pid;
  return s;
}

inline int WaitChild(Started& child, unsigned timeoutMs, std::string& failure) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) {
      failure = std::string("waitpid failed: ") + std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      failure = "did not end within " + std::to_string(timeoutMs) + " ms";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  failure = "ended by signal " + std::to_string(WTERMSIG(status));
  return -1;
}
#endif

// Runs the request with start as the way to start it (StartChild, or a
// test's own): a start that failed and may succeed another time is made
// again, up to `tries` starts in all.
template <class Start>
Result RunWith(const Request& r, Start start, int tries = 4) {
  Result run;
  for (;;) {
    Started child = start(r);
    ++run.starts;
    if (child.ok) {
      run.status = WaitChild(child, r.timeoutMs, run.failure);
      return run;
    }
    if (!child.again || run.starts >= tries) {
      run.failure = r.program + " did not start" + (child.again ? " in " + std::to_string(run.starts) + " tries" : "") +
                    ": " + child.why;
      return run;
    }
    std::fprintf(stderr, "child_process: %s did not start (try %d of %d): %s; starting it again\n", r.program.c_str(),
                 run.starts, tries, child.why.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

inline Result RunProgram(const Request& r) { return RunWith(r, StartChild); }

}  // namespace childprocess
