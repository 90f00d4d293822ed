// The stand-in's devices beyond what Win32 shows: the test controls of
// `\\.\GpdDev`, the shared keylock file, the direct port instructions and
// the port space selection.
#include <gtest/gtest.h>
#include <intrin.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "keylock_test.h"
#include "gpd_control.h"
#include "winstandin/testing_devices.h"

namespace {

constexpr const char* kGpd = "\\\\.\\GpdDev";

HANDLE OpenGpd(DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileA(kGpd, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool WriteByte(HANDLE h, DWORD offset, BYTE v) {
  BYTE in[5] = {static_cast<BYTE>(offset), 0, 0, 0, v};
  DWORD n = 0;
  return DeviceIoControl(h, IOCTL_GPD_WRITE_BYTE, in, 5, nullptr, 0, &n, nullptr) != FALSE;
}

// Register `reg` through an open driver handle; -1 when a request fails.
int RegisterThrough(HANDLE h, BYTE reg) {
  BYTE in[4] = {1, 0, 0, 0}, out = 0;
  DWORD n = 0;
  bool ok = WriteByte(h, 0, reg) && DeviceIoControl(h, IOCTL_GPD_READ_BYTE, in, 4, &out, 1, &n, nullptr) && n == 1;
  return ok ? out : -1;
}

// Register `reg` through the driver, opened for this reading; -1 when a request fails.
int DriverRegister(BYTE reg) {
  HANDLE h = OpenGpd();
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int v = RegisterThrough(h, reg);
  CloseHandle(h);
  return v;
}

// Runs one child step of this program (a DevicesChild case) in a child process with `env`
// set; its exit status (0 = the case passed, -1 none). The child inherits this
// process's WINSTANDIN_KEYLOCK and WINSTANDIN_REGISTRY unless `env` sets them.
int RunChild(const std::string& test, const childprocess::Environment& env = {}) {
  std::error_code ec;
  childprocess::Request child;
  child.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  child.arguments = "--keylock-child --gtest_filter=" + test;
  child.env = env;
  child.timeoutMs = 60000;
  return childprocess::RunProgram(child).status;
}

// Each case starts from a present device with no fault and the key at normal.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    WinStandinSetGpdPresent(TRUE);
    ASSERT_TRUE(WinStandinSetGpdFault(GPD_FAULT_NONE));
    __outbyte(0x240, 0x26);
    __outbyte(0x241, 0x0E);
  }
  void TearDown() override {
    WinStandinSetGpdPresent(TRUE);
    WinStandinSetGpdFault(GPD_FAULT_NONE);
  }
};

TEST_F(Devices, AbsentDriverCannotBeOpenedButOpenHandlesKeepWorking) {
  HANDLE before = OpenGpd();
  ASSERT_NE(before, INVALID_HANDLE_VALUE);
  WinStandinSetGpdPresent(FALSE);
  SetLastError(0);
  EXPECT_EQ(OpenGpd(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DriverRegister(0x26), -1);
  EXPECT_TRUE(WriteByte(before, 0, 0x26));
  EXPECT_TRUE(CloseHandle(before));
  WinStandinSetGpdPresent(TRUE);
  EXPECT_EQ(DriverRegister(0x26), 0x0E);
}

TEST(DevicesChild, DriverIsAbsent) {
  SetLastError(0);
  HANDLE h = OpenGpd();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Devices, EnvironmentCanMakeTheDriverAbsent) {
  EXPECT_EQ(RunChild("DevicesChild.DriverIsAbsent", {{"WINSTANDIN_GPD", "absent"}}), 0);
  // The same child fails while the device is there: the check can fail.
  EXPECT_NE(RunChild("DevicesChild.DriverIsAbsent", {{"WINSTANDIN_GPD", "present"}}), 0);
}

// The child sees the parent's key turn and fault mode, and turns the key back.
TEST(DevicesChild, SeesSupervisorAndRefusalThenTurnsToLock) {
  EXPECT_EQ(WinStandinGetGpdFault(), GPD_FAULT_REFUSE);
  EXPECT_EQ(DriverRegister(0x26), -1) << "driver refuses in the parent's fault mode";
  ASSERT_TRUE(WinStandinSetGpdFault(GPD_FAULT_NONE));
  EXPECT_EQ(DriverRegister(0x26), 0x0D);
  HANDLE h = OpenGpd();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteByte(h, 0, 0x26));
  EXPECT_TRUE(WriteByte(h, 1, 0x0F));
  CloseHandle(h);
}

TEST_F(Devices, KeylockFileIsSharedWithASecondProcess) {
  __outbyte(0x240, 0x26);
  __outbyte(0x241, 0x0D);
  ASSERT_TRUE(WinStandinSetGpdFault(GPD_FAULT_REFUSE));
  EXPECT_EQ(RunChild("DevicesChild.SeesSupervisorAndRefusalThenTurnsToLock"), 0);
  EXPECT_EQ(WinStandinGetGpdFault(), GPD_FAULT_NONE);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x0F);
}

TEST_F(Devices, PortInstructionsAndDriverShareOneRegisterFile) {
  __outbyte(0x240, 0x26);
  __outbyte(0x241, 0x0D);
  EXPECT_EQ(DriverRegister(0x26), 0x0D);
  HANDLE h = OpenGpd();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteByte(h, 0, 0x40));
  ASSERT_TRUE(WriteByte(h, 1, 0x99));
  CloseHandle(h);
  EXPECT_EQ(__inbyte(0x240), 0x40) << "index port reads back the selection";
  EXPECT_EQ(__inbyte(0x241), 0x99);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x0D);
}

struct PortCase {
  const char* name;
  unsigned short port;
  DWORD expected;
  int width;
};

class PortReads : public Devices, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortReads, ReadsTheKeylockPortsAndAnEmptyBusElsewhere) {
  __outbyte(0x240, 0x26);
  __outbyte(0x241, 0x0D);
  // Writes outside the keylock go nowhere.
  __outbyte(0x23F, 0x00);
  __outbyte(0x242, 0x00);
  __outbyte(0x80, 0x00);
  const PortCase& c = GetParam();
  const DWORD got = c.width == 1 ? __inbyte(c.port) : c.width == 2 ? __inword(c.port) : __indword(c.port);
  EXPECT_EQ(got, c.expected) << std::hex << got;
}

INSTANTIATE_TEST_SUITE_P(Widths, PortReads,
                         ::testing::Values(PortCase{"Index", 0x240, 0x26, 1}, PortCase{"Data", 0x241, 0x0D, 1},
                                           PortCase{"Below", 0x23F, 0xFF, 1}, PortCase{"Above", 0x242, 0xFF, 1},
                                           PortCase{"Far", 0x80, 0xFF, 1}, PortCase{"Word", 0x240, 0x0D26, 2},
                                           PortCase{"WordAcrossTheTop", 0x241, 0xFF0D, 2},
                                           PortCase{"Dword", 0x23F, 0xFF0D26FF, 4}),
                         [](const ::testing::TestParamInfo<PortCase>& i) { return std::string(i.param.name); });

TEST_F(Devices, WideWritesSplitIntoConsecutivePorts) {
  __outword(0x240, 0x5526);  // select 0x26, store 0x55
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x55);
  __outdword(0x240, 0xFFFF6626);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x66);
}

TEST_F(Devices, FaultControlAgreesWithTheDriverRequest) {
  HANDLE h = OpenGpd(GENERIC_READ);  // the fault request needs no access bits
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD mode = GPD_FAULT_SHORT, n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GPD_STANDIN_SET_FAULT, &mode, 4, nullptr, 0, &n, nullptr));
  EXPECT_EQ(WinStandinGetGpdFault(), GPD_FAULT_SHORT);
  EXPECT_FALSE(WinStandinSetGpdFault(3));
  EXPECT_EQ(WinStandinGetGpdFault(), GPD_FAULT_SHORT);
  CloseHandle(h);
}

TEST_F(Devices, ClosedDeviceHandleIsRefused) {
  HANDLE h = OpenGpd();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(h));
  BYTE in[5] = {0, 0, 0, 0, 0x26};
  DWORD n = 5;
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_GPD_WRITE_BYTE, in, 5, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(CloseHandle(h));
}

// A device handle is no file: it takes no reads or writes and has no file
// type; names that are neither a device nor a file path are refused.
TEST_F(Devices, DeviceHandleIsNoFileAndOtherNamespacesAreRefused) {
  HANDLE h = OpenGpd();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetLastError(0xDEAD);
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  BYTE b = 0;
  DWORD n = 9;
  EXPECT_FALSE(WriteFile(h, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(n, 0u);
  errno = 0;
  EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_TEXT), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(CloseHandle(h)) << "a refused _open_osfhandle leaves the handle open";

  const struct {
    const char* name;
    DWORD error;
  } refused[] = {{nullptr, ERROR_INVALID_PARAMETER},
                 {"\\\\?\\c:\\x.log", ERROR_NOT_SUPPORTED},
                 {"\\\\server\\share\\x.log", ERROR_BAD_NETPATH},
                 {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND}};
  for (const auto& r : refused) {
    SetLastError(0);
    EXPECT_EQ(CreateFileA(r.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), r.error) << (r.name ? r.name : "(null)");
  }
}

// Switches WINSTANDIN_KEYLOCK / WINSTANDIN_PORTS for one case and puts the
// process's settings back afterwards.
class PortSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    keylock_ = std::getenv("WINSTANDIN_KEYLOCK") ? std::getenv("WINSTANDIN_KEYLOCK") : "";
  }
  void TearDown() override {
    setenv("WINSTANDIN_KEYLOCK", keylock_.c_str(), 1);
    unsetenv("WINSTANDIN_PORTS");
    WinStandinReloadPortSettings();
  }
  std::string keylock_;
  keylock_test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
};

TEST_F(PortSettings, NewKeylockFileIsPrivateAndStartsAtNormal) {
  const std::string file = (dir_ / "fresh").string();
  setenv("WINSTANDIN_KEYLOCK", file.c_str(), 1);
  WinStandinReloadPortSettings();
  EXPECT_EQ(std::string(WinStandinKeylockPath()), file);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x0E);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WinStandinGetGpdFault(), GPD_FAULT_NONE);
}

TEST_F(PortSettings, DamagedKeylockFileStartsAgainAtNormal) {
  const std::string file = (dir_ / "damaged").string();
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a keylock", f);
  std::fclose(f);
  setenv("WINSTANDIN_KEYLOCK", file.c_str(), 1);
  WinStandinReloadPortSettings();
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x0E);
}

// What every unusable keylock file gives: the driver refuses to open with
// `error`, QueryDosDeviceA still names the file, and the port instructions
// see an empty bus instead of registers private to this process.
void ExpectNoKeylock(const std::string& file, DWORD error) {
  SetLastError(0);
  EXPECT_EQ(OpenGpd(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), error);
  char target[4096] = {};
  const DWORD n = QueryDosDeviceA("GpdDev", target, sizeof target);
  EXPECT_EQ(std::string(target), file);
  EXPECT_EQ(n, file.size() + 2) << "the target and the list's final NUL";
  __outbyte(0x240, 0x26);
  __outbyte(0x241, 0x0D);
  EXPECT_EQ(__inbyte(0x240), 0xFF);
  EXPECT_EQ(__inbyte(0x241), 0xFF);
  EXPECT_FALSE(WinStandinSetGpdFault(GPD_FAULT_REFUSE)) << "no file to keep the fault mode in";
  EXPECT_EQ(WinStandinGetGpdFault(), GPD_FAULT_NONE);
}

// The file in use changes under a process that has the keylock open. Each
// case starts with its own file, the key at supervisor.
class KeylockFileChanges : public PortSettings {
 protected:
  void SetUp() override {
    PortSettings::SetUp();
    file_ = (dir_ / "keylock").string();
    setenv("WINSTANDIN_KEYLOCK", file_.c_str(), 1);
    WinStandinReloadPortSettings();
    __outbyte(0x240, 0x26);
    __outbyte(0x241, 0x0D);
    ASSERT_EQ(DriverRegister(0x26), 0x0D);
  }
  std::string file_;
};

struct Truncation {
  const char* name;
  off_t size;
  int expected;  // what register 0x26 reads afterwards
};

void PrintTo(const Truncation& t, std::ostream* os) { *os << t.name; }

class KeylockTruncated : public KeylockFileChanges, public ::testing::WithParamInterface<Truncation> {};

// Cut short under the process: reads go on (no SIGBUS), a file that lost its
// header or the key's register is set up again at normal, one that kept them
// keeps its key.
TEST_P(KeylockTruncated, IsSurvivedAndSetUpAgainWhenItLostTheKey) {
  const Truncation& c = GetParam();
  ASSERT_EQ(truncate(file_.c_str(), c.size), 0);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), c.expected);
  EXPECT_EQ(DriverRegister(0x26), c.expected);
  EXPECT_TRUE(WinStandinSetGpdFault(GPD_FAULT_NONE));
  // The key still turns.
  __outbyte(0x241, 0x0F);
  EXPECT_EQ(DriverRegister(0x26), 0x0F);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeylockTruncated,
                         ::testing::Values(Truncation{"ToNothing", 0, 0x0E}, Truncation{"IntoTheHeader", 5, 0x0E},
                                           Truncation{"BeforeTheKeyRegister", 20, 0x0E},
                                           Truncation{"AfterTheKeyRegister", 100, 0x0D},
                                           Truncation{"AfterTheRegisters", 300, 0x0D}),
                         [](const ::testing::TestParamInfo<Truncation>& i) { return std::string(i.param.name); });

// A child turns the key to lock through the driver, using the file its
// environment names.
TEST(DevicesChild, TurnsToLock) {
  HANDLE h = OpenGpd();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(WriteByte(h, 0, 0x26));
  EXPECT_TRUE(WriteByte(h, 1, 0x0F));
  CloseHandle(h);
}

TEST_F(KeylockFileChanges, ReplacedFileIsTakenUpAtTheNextAccess) {
  const std::string other = (dir_ / "other").string();
  ASSERT_EQ(RunChild("DevicesChild.TurnsToLock", {{"WINSTANDIN_KEYLOCK", other}}), 0);
  ASSERT_EQ(rename(other.c_str(), file_.c_str()), 0);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x0F);
}

TEST_F(KeylockFileChanges, DeletedFileIsMadeAgainAndSharedWithTheNextTurn) {
  ASSERT_EQ(unlink(file_.c_str()), 0);
  __outbyte(0x240, 0x26);
  EXPECT_EQ(__inbyte(0x241), 0x0E) << "a new file starts at normal";
  ASSERT_EQ(RunChild("DevicesChild.TurnsToLock", {{"WINSTANDIN_KEYLOCK", file_}}), 0);
  EXPECT_EQ(__inbyte(0x241), 0x0F) << "the turn of another process arrives";
}

// How the file at the path changes under an open driver handle; false when
// the change could not be made.
struct PathChange {
  const char* name;
  bool (*change)(const std::string& file, const std::string& other);
  int expected;  // register 0x26 through the handle once the change is taken up
};

void PrintTo(const PathChange& c, std::ostream* os) { *os << c.name; }

// The handle's look at the path comes every 100 ms here rather than every
// 2 s, so that a case waits out a few looks, not one.
class KeylockChangedUnderAnOpenHandle : public KeylockFileChanges, public ::testing::WithParamInterface<PathChange> {
 protected:
  void SetUp() override {
    WinStandinSetPathLookPeriod(100);
    KeylockFileChanges::SetUp();
  }
  void TearDown() override {
    WinStandinSetPathLookPeriod(2000);
    KeylockFileChanges::TearDown();
  }
};

// A handle kept open, as the poller keeps one, takes the change up too (its
// requests look at the path every so often, not at each request), and
// keeps working meanwhile.
TEST_P(KeylockChangedUnderAnOpenHandle, IsTakenUpWhileTheHandleStaysOpen) {
  const PathChange& c = GetParam();
  HANDLE h = OpenGpd();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(RegisterThrough(h, 0x26), 0x0D);
  ASSERT_TRUE(c.change(file_, (dir_ / "other").string()));
  int seen = RegisterThrough(h, 0x26);
  for (int i = 0; i < 200 && seen != c.expected; ++i) {
    EXPECT_NE(seen, -1) << "a request failed while the change was being taken up";
    Sleep(50);
    seen = RegisterThrough(h, 0x26);
  }
  EXPECT_EQ(seen, c.expected);
  EXPECT_TRUE(CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeylockChangedUnderAnOpenHandle,
    ::testing::Values(PathChange{"Replaced",
                                 [](const std::string& file, const std::string& other) {
                                   return RunChild("DevicesChild.TurnsToLock", {{"WINSTANDIN_KEYLOCK", other}}) == 0 &&
                                          rename(other.c_str(), file.c_str()) == 0;
                                 },
                                 0x0F},
                      PathChange{"Deleted",
                                 [](const std::string& file, const std::string&) {
                                   return unlink(file.c_str()) == 0;
                                 },
                                 0x0E}),
    [](const ::testing::TestParamInfo<PathChange>& i) { return std::string(i.param.name); });

// A directory that goes away: no keylock until it is back.
TEST_F(KeylockFileChanges, DirectoryRemovedUnderTheFileIsAnErrorUntilItIsBack) {
  const std::filesystem::path sub = dir_ / "sub";
  std::filesystem::create_directory(sub);
  file_ = (sub / "keylock").string();
  setenv("WINSTANDIN_KEYLOCK", file_.c_str(), 1);
  WinStandinReloadPortSettings();
  ASSERT_EQ(DriverRegister(0x26), 0x0E);
  std::filesystem::remove_all(sub);
  ExpectNoKeylock(file_, ERROR_PATH_NOT_FOUND);
  std::filesystem::create_directory(sub);
  EXPECT_EQ(DriverRegister(0x26), 0x0E);
}

TEST_F(PortSettings, KeylockFileInAMissingDirectoryIsAnErrorAndTheDirectoryIsNotMade) {
  const std::string file = (dir_ / "missing" / "keylock").string();
  setenv("WINSTANDIN_KEYLOCK", file.c_str(), 1);
  WinStandinReloadPortSettings();
  ExpectNoKeylock(file, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  // Once the directory is there, the next access finds a working keylock.
  std::filesystem::create_directory(dir_ / "missing");
  EXPECT_EQ(DriverRegister(0x26), 0x0E);
}

TEST_F(PortSettings, SymbolicLinkAtTheKeylockPathIsRefusedAndItsTargetUntouched) {
  const std::string target = (dir_ / "victim").string();
  {
    FILE* f = std::fopen(target.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("precious", f);
    std::fclose(f);
  }
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  setenv("WINSTANDIN_KEYLOCK", link.c_str(), 1);
  WinStandinReloadPortSettings();
  ExpectNoKeylock(link, ERROR_ACCESS_DENIED);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
}

TEST_F(PortSettings, DirectoryAtTheKeylockPathIsRefused) {
  setenv("WINSTANDIN_KEYLOCK", dir_.c_str(), 1);
  WinStandinReloadPortSettings();
  ExpectNoKeylock(dir_.string(), ERROR_ACCESS_DENIED);
}

TEST_F(PortSettings, KeylockFileOfAnotherUserIsRefusedAndLeftAlone) {
  const std::string theirs = (dir_ / "theirs").string();
  {
    FILE* f = std::fopen(theirs.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const uid_t other = geteuid() == 0 ? 65534 : geteuid();
  if (other == geteuid() || chown(theirs.c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  setenv("WINSTANDIN_KEYLOCK", theirs.c_str(), 1);
  WinStandinReloadPortSettings();
  ExpectNoKeylock(theirs, ERROR_ACCESS_DENIED);
  struct stat st {};
  ASSERT_EQ(stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "their file was not set up as a keylock";
}

// Only the default file's own directory is made, and only that one level.
TEST_F(PortSettings, DefaultKeylockDirectoryIsMadeWhenMissing) {
  unsetenv("WINSTANDIN_KEYLOCK");
  const std::filesystem::path runtime = dir_ / "run";
  std::string path;
  int reg = 0;
  HANDLE deeper = INVALID_HANDLE_VALUE;
  DWORD deeperError = 0;
  {
    keylock_test::EnvGuard runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
    WinStandinReloadPortSettings();
    path = WinStandinKeylockPath();
    reg = DriverRegister(0x26);
    setenv("XDG_RUNTIME_DIR", (dir_ / "deeper" / "run").c_str(), 1);
    WinStandinReloadPortSettings();
    SetLastError(0);
    deeper = OpenGpd();
    deeperError = GetLastError();
  }
  EXPECT_EQ(path, (runtime / "winstandin-keylock").string());
  EXPECT_EQ(reg, 0x0E);
  struct stat st {};
  ASSERT_EQ(stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(deeper, INVALID_HANDLE_VALUE);
  EXPECT_EQ(deeperError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "deeper"));
}

TEST_F(PortSettings, DevPortSettingIsHonoured) {
  setenv("WINSTANDIN_PORTS", "/dev/port", 1);
  WinStandinReloadPortSettings();
  EXPECT_STREQ(WinStandinPortBackend(), "/dev/port");
  if (access("/dev/port", R_OK | W_OK) == 0) GTEST_SKIP() << "real ports are reachable here; not touching them";
  // Without /dev/port the ports read as an empty bus, even the keylock's.
  EXPECT_EQ(__inbyte(0x241), 0xFF);
  EXPECT_EQ(DriverRegister(0x26), 0xFF);

  setenv("WINSTANDIN_PORTS", "virtual", 1);
  WinStandinReloadPortSettings();
  EXPECT_STREQ(WinStandinPortBackend(), "virtual");
  __outbyte(0x240, 0x26);
  EXPECT_NE(__inbyte(0x241), 0xFF);
}

}  // namespace
