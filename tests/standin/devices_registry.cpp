// The stand-in registry's file: where it lives, what it looks like, how it
// holds up against several writing processes and damaged content.
#include <gtest/gtest.h>
#include <windows.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keylock_test.h"

namespace {

using keylock_test::ReadFileText;

// Points WINSTANDIN_REGISTRY at a file of this case's own and restores the
// process's setting afterwards.
class RegistryFile : public ::testing::Test {
 protected:
  // Collects names by index until the enumeration call returns anything but success. A key that
  // can't be opened gives an empty set, the same as a key without values, so an expected empty
  // result would not tell the two apart.
  static std::set<std::string> ValueNames(const char* path) {
    std::set<std::string> names;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return names;
    // A name has to fit here with its terminator. A longer one makes the call fail, which ends the
    // loop as if the list were finished.
    char name[64];
    for (DWORD i = 0; i < 100000; ++i) {
      // The call takes the buffer size and overwrites it with the length of the name, so it is set
      // again for each index.
      DWORD cch = sizeof name;
      if (RegEnumValueA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.insert(name);
    }
    RegCloseKey(k);
    return names;
  }

  // Members are built in this order: the directory first, then the paths inside it, then the
  // variable that points there. Destruction runs backwards, so the variable is restored before the
  // directory object goes.
  keylock_test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
  const std::string file_ = temp_.File("registry");
  keylock_test::EnvGuard registry_{"WINSTANDIN_REGISTRY", file_.c_str()};
};

// Creates the key when it is missing, then sets the value. False means that either step failed.
// The handle is opened and closed within the call, so processes and threads share nothing through
// it.
bool SetDword(const char* path, const std::string& name, DWORD v) {
  HKEY k = nullptr;
  if (RegCreateKeyA(HKEY_CURRENT_USER, path, &k) != ERROR_SUCCESS) return false;
  LSTATUS rc = RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

// Waits for every child, killing those still running at the deadline.
// True when all exited with status 0.
bool WaitAll(std::vector<pid_t> pids, std::chrono::seconds bound) {
  // The steady clock keeps the bound unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ok = true;
  while (!pids.empty()) {
    for (auto it = pids.begin(); it != pids.end();) {
      int status = 0;
      // WNOHANG returns 0 for a child still running, so a slow one does not delay reaping the
      // others. An error return is kept in the list too and ends at the deadline.
      pid_t r = waitpid(*it, &status, WNOHANG);
      if (r == *it) {
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        it = pids.erase(it);
      } else {
        ++it;
      }
    }
    if (pids.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The blocking wait after SIGKILL reaps the child, so none is left as a zombie for later
      // tests.
      for (pid_t p : pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok;
}

// Four processes with 25 values each and two threads with 25 each write 150 distinct names under
// one key. If a writer saved a copy read before another's change, the other's name would be
// missing at the end.
TEST_F(RegistryFile, WritersInSeveralProcessesLoseNoValue) {
  constexpr int kProcs = 4, kEach = 25;
  const char* path = "Software\\Shared";
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    // All forks come before the threads start. A fork copies only the calling thread, so a lock
    // held by another thread at that moment would stay locked in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      // SetDword stands before "&& ok" so that one failed write does not short-circuit the rest.
      for (int i = 0; i < kEach; ++i) ok = SetDword(path, "p" + std::to_string(p) + "-" + std::to_string(i), i) && ok;
      // _exit skips destructors and exit handlers. A plain return would let the child run on in
      // its copy of the test program, including the fixture's teardown.
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  // This process writes at the same time through threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t, path] {
      // Results are not checked here; a failed write shows as a missing name in the comparison
      // below.
      for (int i = 0; i < kEach; ++i) SetDword(path, "t" + std::to_string(t) + "-" + std::to_string(i), i);
    });
  // Joined before the next ASSERT, which may return from the test: destroying a thread that is
  // still joinable terminates the process.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitAll(pids, std::chrono::seconds(60)));

  std::set<std::string> expected;
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i) expected.insert("p" + std::to_string(p) + "-" + std::to_string(i));
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kEach; ++i) expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));
  // Comparing whole sets finds lost names as well as unexpected or mangled ones.
  EXPECT_EQ(ValueNames(path), expected);
  // No temporary file is left beside the registry.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(RegistryFile, FileIsReadableTextWithOneRecordALine) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "Zor.Test\\CLSID", &k), ERROR_SUCCESS);
  // Five bytes are the four characters of {AB} and the terminator, which appears in the file as
  // %00.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("{AB}"), 5), ERROR_SUCCESS);
  // The 18 bytes are 17 visible or control characters plus the literal's terminator. They cover
  // what could break a line-based format: a newline, spaces, quotes and the escape character
  // itself.
  const std::string odd("line1\nline2 \"q\" %", 18);
  ASSERT_EQ(RegSetValueExA(k, "odd name", 0, REG_BINARY, reinterpret_cast<const BYTE*>(odd.data()), 18),
            ERROR_SUCCESS);
  RegCloseKey(k);
  const std::string text = ReadFileText(file_);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("WINSTANDIN-REGISTRY 1\n", 0), 0u);
  EXPECT_NE(text.find("key HKEY_LOCAL_MACHINE\\Software\\Classes\\Zor.Test\\CLSID\n"), std::string::npos) << text;
  EXPECT_NE(text.find("value \"\" 1 \"{AB}%00\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("value \"odd%20name\" 3 \"line1%0Aline2%20%22q%22%20%25%00\"\n"), std::string::npos) << text;
}

TEST_F(RegistryFile, DamagedLinesAreSkippedAndTheRestIsRead) {
  {
    // The block closes the stream, so the content is on disk before the registry reads it.
    std::ofstream out(file_, std::ios::binary);
    out << "WINSTANDIN-REGISTRY 1\n"
        << "value \"orphan\" 4 \"%01%00%00%00\"\n"  // no key yet
        << "key HKEY_CURRENT_USER\\Good\n"
        << "value \"ok\" 1 \"yes%00\"\n"
        << "value \"badescape\" 1 \"%G1\"\n"
        << "value \"unquoted 1 x\n"
        << "garbage line\n"
        << "key HKEY_CURRENT_USER\\Bad%ZZ\n"
        << "value \"lost\" 1 \"x%00\"\n";
  }
  // Exactly one name also proves that "lost" did not fall to Good. A key line that can't be
  // decoded has to end the key before it, or the values that follow would land in the wrong place.
  EXPECT_EQ(ValueNames("Good"), (std::set<std::string>{"ok"}));
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Bad%ZZ", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // A change rewrites the file with what was readable.
  ASSERT_TRUE(SetDword("Good", "more", 1));
  EXPECT_EQ(ValueNames("Good"), (std::set<std::string>{"ok", "more"}));
  EXPECT_EQ(ReadFileText(file_).find("garbage"), std::string::npos);
}

TEST_F(RegistryFile, DefaultLocationFollowsXdgStateHome) {
  // The fixture's guard still restores the variable at the end, so the test may unset it freely.
  unsetenv("WINSTANDIN_REGISTRY");
  bool wrote = false;
  {
    keylock_test::EnvGuard state("XDG_STATE_HOME", (dir_ / "state").c_str());
    wrote = SetDword("Software\\Where", "v", 3);
  }
  // The "state" folder did not exist before, so success means that the default location's folders
  // are created on demand. A location named through WINSTANDIN_REGISTRY gets no such help, as
  // DirectoryNamedForTheRegistryIsNotMade checks.
  EXPECT_TRUE(wrote);
  const std::string expected = (dir_ / "state" / "winstandin" / "registry").string();
  EXPECT_NE(ReadFileText(expected).find("key HKEY_CURRENT_USER\\Software\\Where"), std::string::npos);
}

// The hive list's one value is the registry file in use, wherever it is.
TEST_F(RegistryFile, HiveListNamesTheFileInUse) {
  // Run once for each setting. The two marker strings show in a failure message whether the key or
  // the value was missing.
  auto software = [] {
    HKEY k = nullptr;
    char file[512] = {};
    // One byte less than the zeroed buffer, so the text stays terminated even if the data fills
    // all the space offered.
    DWORD cb = sizeof file - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\HiveList", 0, KEY_READ, &k) !=
        ERROR_SUCCESS)
      return std::string("<no key>");
    // The backslashes belong to the value's name; this is not a path to a subkey.
    const LSTATUS rc = RegQueryValueExA(k, "\\Registry\\Machine\\Software", nullptr, nullptr,
                                        reinterpret_cast<BYTE*>(file), &cb);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::string(file) : "<no value>";
  };
  EXPECT_EQ(software(), std::getenv("WINSTANDIN_REGISTRY"));
  unsetenv("WINSTANDIN_REGISTRY");
  keylock_test::EnvGuard state("XDG_STATE_HOME", (dir_ / "state").c_str());
  EXPECT_EQ(software(), (dir_ / "state" / "winstandin" / "registry").string());
}

TEST_F(RegistryFile, UnwritableLocationFailsInsteadOfPretending) {
  // Nobody can create a folder in /proc, not even root, so the case also holds when the tests run
  // as root.
  setenv("WINSTANDIN_REGISTRY", "/proc/no-such-dir/registry", 1);
  HKEY k = nullptr;
  EXPECT_NE(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Nowhere", &k), ERROR_SUCCESS);
  const DWORD v = 1;
  // Writes directly to the predefined root, which needs no opened key, so the error comes from
  // saving the value itself.
  EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_WRITE_FAULT);
}

// What lies at the registry's path when it is not a registry this layer
// wrote. Each is refused by reads and changes alike and left as it is.
struct ForeignFile {
  const char* name;
  const char* content;  // nullptr: make a directory; "|fifo": make a FIFO
};

// GoogleTest finds this overload by argument type. Without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const ForeignFile& f, std::ostream* os) { *os << f.name; }

class ForeignRegistry : public RegistryFile, public ::testing::WithParamInterface<ForeignFile> {};

TEST_P(ForeignRegistry, IsRefusedWithBadDbAndNeverWritten) {
  const ForeignFile& c = GetParam();
  if (c.content == nullptr) {
    ASSERT_TRUE(std::filesystem::create_directory(file_));
  } else if (std::string(c.content) == "|fifo") {
    // Opening a FIFO to read normally blocks until a writer appears, so a registry that opened it
    // that way would hang here.
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  } else {
    std::ofstream(file_, std::ios::binary) << c.content;
  }
  // A directory has no text to read and reading the FIFO could block, so both keep an empty string
  // and skip the comparison of content below.
  const std::string before = c.content != nullptr && std::string(c.content) != "|fifo" ? ReadFileText(file_) : "";
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &k), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Mine", &k), ERROR_BADDB);
  const DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_BADDB);
  DWORD cb = 4;
  // A null data pointer asks only for the size, and even that is refused.
  EXPECT_EQ(RegQueryValueExA(HKEY_CURRENT_USER, "v", nullptr, nullptr, nullptr, &cb), ERROR_BADDB);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software"), ERROR_BADDB);
  if (!before.empty()) {
    EXPECT_EQ(ReadFileText(file_), before);
  }
  // Nothing was left beside it either.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("registry."), std::string::npos) << e.path();
}

// "\x7F" and "ELF" are separate literals because a hex escape takes all hex digits that follow,
// and E is one. The lambda's result becomes part of the test name, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, ForeignRegistry,
    ::testing::Values(ForeignFile{"Text", "my notes\nnot a registry\n"},
                      ForeignFile{"Binary", "\x7F" "ELF\x02\x01\x01"},
                      ForeignFile{"OtherVersion", "WINSTANDIN-REGISTRY 2\nkey HKEY_CURRENT_USER\\x\n"},
                      ForeignFile{"HeaderNotFirst", "\nWINSTANDIN-REGISTRY 1\n"}, ForeignFile{"Directory", nullptr},
                      ForeignFile{"Fifo", "|fifo"}),
    [](const ::testing::TestParamInfo<ForeignFile>& i) { return std::string(i.param.name); });

TEST_F(RegistryFile, EmptyFileIsAnEmptyRegistry) {
  { std::ofstream out(file_); }
  ASSERT_TRUE(SetDword("Software\\Fresh", "v", 7));
  EXPECT_EQ(ValueNames("Software\\Fresh"), (std::set<std::string>{"v"}));
  // The header appears with the first change. An empty file is therefore accepted without one,
  // while a file with a blank line before its header is refused.
  EXPECT_EQ(ReadFileText(file_).rfind("WINSTANDIN-REGISTRY 1\n", 0), 0u);
}

TEST_F(RegistryFile, DirectoryNamedForTheRegistryIsNotMade) {
  const std::filesystem::path missing = dir_ / "missing";
  setenv("WINSTANDIN_REGISTRY", (missing / "registry").c_str(), 1);
  EXPECT_FALSE(SetDword("Software\\Nowhere", "v", 1));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The depth limit counts keys below the root; HKEY_CLASSES_ROOT already is
// two levels down (HKEY_LOCAL_MACHINE\Software\Classes).
struct DepthCase {
  const char* name;
  HKEY root;
  int levels;  // asked for in one call
  LSTATUS expected;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class RegistryDepth : public RegistryFile, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(RegistryDepth, DeeperThan512LevelsIsRefusedAndNothingIsMade) {
  const DepthCase& c = GetParam();
  // "Deep" is the first level and the loop adds the others, so 512 levels are "Deep" and 511 times
  // "\k".
  std::string path = "Deep";
  for (int i = 1; i < c.levels; ++i) path += "\\k";
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExA(c.root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), c.expected);
  if (k != nullptr) RegCloseKey(k);
  HKEY top = nullptr;
  const LSTATUS made = RegOpenKeyExA(c.root, "Deep", 0, KEY_READ, &top);
  // A refused call must not leave the upper part of the path behind, so even the first level is
  // absent.
  EXPECT_EQ(made, c.expected == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  if (top != nullptr) RegCloseKey(top);
  // The delete cleans up after a success. After a refusal it reports the same "not found" as the
  // open did.
  EXPECT_EQ(RegDeleteTreeA(c.root, "Deep"), made);
}

// Each root is tried on both sides of the limit. Under HKEY_CLASSES_ROOT 510 levels plus its own
// two make 512 and pass, while 511 make 513 and fail.
INSTANTIATE_TEST_SUITE_P(
    Levels, RegistryDepth,
    ::testing::Values(DepthCase{"UserAt512", HKEY_CURRENT_USER, 512, ERROR_SUCCESS},
                      DepthCase{"UserAt513", HKEY_CURRENT_USER, 513, ERROR_INVALID_PARAMETER},
                      DepthCase{"UserAt5000", HKEY_CURRENT_USER, 5000, ERROR_INVALID_PARAMETER},
                      DepthCase{"ClassesAt510", HKEY_CLASSES_ROOT, 510, ERROR_SUCCESS},
                      DepthCase{"ClassesAt511", HKEY_CLASSES_ROOT, 511, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<DepthCase>& i) { return std::string(i.param.name); });

TEST_F(RegistryFile, KeyBelowTheDeepestLevelCannotBeMadeOneAtATime) {
  std::string path = "Deep";
  for (int i = 1; i < 512; ++i) path += "\\k";
  HKEY last = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, path.c_str(), &last), ERROR_SUCCESS);
  HKEY deeper = nullptr;
  // The path in this call is one level long, so the refusal shows that depth is counted from the
  // root and not from the handle.
  EXPECT_EQ(RegCreateKeyA(last, "k", &deeper), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyA(last, nullptr, &deeper), ERROR_SUCCESS) << "the key itself is still within the limit";
  RegCloseKey(deeper);
  RegCloseKey(last);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Deep"), ERROR_SUCCESS);
}

// A file nested deeper than a registry can be is damaged: refused whole
// (and read without overflowing the stack, however deep it is).
TEST_F(RegistryFile, FileWithAKeyTooDeepIsRefusedAsABadRegistry) {
  // 513 is the first depth past the limit; 200000 would exhaust the stack if each level cost a
  // nested call.
  for (int levels : {513, 200000}) {
    std::string key = "key HKEY_CURRENT_USER";
    for (int i = 0; i < levels; ++i) key += "\\k";
    {
      std::ofstream out(file_, std::ios::binary);
      out << "WINSTANDIN-REGISTRY 1\nkey HKEY_CURRENT_USER\\Fine\n" << key << "\n";
    }
    const std::string before = ReadFileText(file_);
    HKEY k = nullptr;
    // "Fine" is well formed and stands before the deep key, yet it is refused too: the file is not
    // read in part.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Fine", 0, KEY_READ, &k), ERROR_BADDB) << levels;
    EXPECT_FALSE(SetDword("Fine", "v", 1)) << levels;
    EXPECT_EQ(ReadFileText(file_), before) << levels;
  }
  // At the limit the file is read.
  std::string key = "key HKEY_CURRENT_USER";
  // Starts at 0, unlike the loops that begin with "Deep", because here every level comes from the
  // loop.
  for (int i = 0; i < 512; ++i) key += "\\k";
  std::ofstream(file_, std::ios::binary) << "WINSTANDIN-REGISTRY 1\n" << key << "\n";
  EXPECT_TRUE(SetDword("k", "v", 1));
}

// A registry in a folder this user cannot write, as another user's is:
// reads are served (no lock file is needed for them), changes fail.
TEST_F(RegistryFile, RegistryThatCannotBeWrittenStillServesReads) {
  std::ofstream(file_, std::ios::binary) << "WINSTANDIN-REGISTRY 1\nkey HKEY_CURRENT_USER\\Theirs\n"
                                         << "value \"v\" 4 \"%07%00%00%00\"\n";
  // A child does the work because giving up root can't be undone in the test process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As root, become a user who may read the folder but not write it.
    if (geteuid() == 0) {
      chmod(dir_.c_str(), 0755);
      chmod(file_.c_str(), 0644);
      // The group goes first: once the user id is no longer root, setgid would be denied.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    } else if (chmod(dir_.c_str(), 0555) != 0) {
      _exit(11);
    }
    HKEY k = nullptr;
    DWORD v = 0, cb = 4;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Theirs", 0, KEY_READ, &k) != ERROR_SUCCESS) _exit(1);
    if (RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) != ERROR_SUCCESS || v != 7)
      _exit(2);
    RegCloseKey(k);
    // Here success is the failure. The distinct exit codes tell which step went wrong: 10 and 11
    // are setup, 1 the open, 2 the query, 4 a write that got through.
    if (SetDword("Theirs", "w", 1)) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Write permission comes back before the next ASSERT can leave the test, so the folder's content
  // can be removed again.
  chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".lock"));
}

// The file is read again only when it changed, and every change by another
// process is seen, also one that leaves the file the same size at once.
TEST_F(RegistryFile, ChangeByAnotherProcessIsSeenByTheNextRead) {
  ASSERT_TRUE(SetDword("Software\\Seen", "v", 1));
  // Ten rounds in quick succession, each replacing one number by another. This process has read
  // the previous state each time, so an outdated copy would show as the old number.
  for (DWORD next = 2; next < 12; ++next) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(SetDword("Software\\Seen", "v", next) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    HKEY k = nullptr;
    DWORD v = 0, cb = 4;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Seen", 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, next);
    RegCloseKey(k);
  }
}

TEST_F(RegistryFile, TemporaryFilesOfKilledWritersAreRemovedByTheNextChange) {
  ASSERT_TRUE(SetDword("Software\\Tmp", "v", 1));
  const std::vector<std::string> stale = {"registry.tmp.4194999.140245", "registry.tmp.1.1"};
  // Near misses that must survive: no numbers after "tmp", an empty first number, and another base
  // name. Only the registry's own name followed by two numbers counts as a leftover.
  const std::vector<std::string> others = {"registry.tmp.notes", "registry.tmp..1", "other.tmp.12.3"};
  for (const std::string& n : stale) std::ofstream(dir_ / n) << "half a registry";
  for (const std::string& n : others) std::ofstream(dir_ / n) << "not ours";
  EXPECT_TRUE(ValueNames("Software\\Tmp").count("v")) << "a read leaves them";
  EXPECT_TRUE(std::filesystem::exists(dir_ / stale[0]));
  ASSERT_TRUE(SetDword("Software\\Tmp", "w", 2));
  for (const std::string& n : stale) EXPECT_FALSE(std::filesystem::exists(dir_ / n)) << n;
  for (const std::string& n : others) EXPECT_TRUE(std::filesystem::exists(dir_ / n)) << n;
}

TEST_F(RegistryFile, HandleOfADeletedKeyReportsIt) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Doomed", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Doomed"), ERROR_SUCCESS);
  const DWORD v = 1;
  // The handle outlives its key, so the error names the deletion instead of calling the handle
  // invalid. Only the second close below makes it invalid.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyA(k, "Child", &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryFile, RootsCannotBeDeleted) {
  // An empty subkey name means the key of the handle itself, here a root.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  HKEY k = nullptr;
  // HKEY_CLASSES_ROOT lies below HKEY_LOCAL_MACHINE, so opening it shows that closing that root
  // did not put it out of use.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

}  // namespace
