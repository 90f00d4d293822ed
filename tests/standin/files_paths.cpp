// The stand-in's files beyond what Win32 shows: where Windows paths land on
// the host (drive folders, separators), FIFOs and character devices, the
// debug output, and the hand-over of a handle's descriptor to the C runtime.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "keylock_test.h"

namespace {

namespace fs = std::filesystem;

using keylock_test::ReadFileText;

bool WriteText(HANDLE h, const std::string& text) {
  DWORD n = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
}

using keylock_test::EnvGuard;

class HostFiles : public ::testing::Test {
 protected:
  keylock_test::TempDir temp_;
  const fs::path dir_ = temp_.Path();
};

// ---- Where a Windows path lands ------------------------------------------------------

struct PathCase {
  const char* name;
  const char* windowsPath;
  const char* hostPath;  // under the state folder, or relative to the case's folder
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class WindowsPaths : public HostFiles, public ::testing::WithParamInterface<PathCase> {};

// Each path makes its file where the table says, and only there; drive
// folders come into being with their first use, sub folders do not.
TEST_P(WindowsPaths, LandInTheDriveFolderOrAsHostPaths) {
  const PathCase& c = GetParam();
  EnvGuard state("XDG_STATE_HOME", (dir_ / "state").c_str());
  fs::create_directories(dir_ / "work" / "logs");
  fs::create_directories(dir_ / "state" / "winstandin" / "drive_c" / "Logs");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ / "work");
  HANDLE h = CreateFileA(c.windowsPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  const DWORD error = GetLastError();
  fs::current_path(cwd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.windowsPath << ": error " << error;
  EXPECT_TRUE(WriteText(h, c.name));
  CloseHandle(h);
  const fs::path expected = dir_ / c.hostPath;
  EXPECT_EQ(ReadFileText(expected), c.name) << expected;
  EXPECT_TRUE(DeleteFileA((dir_ / c.hostPath).c_str()));
  // Nothing else was made: only the folders the case set up, and drive folders.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_directory()) continue;
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

const PathCase kPathCases[] = {
    {"drive_c_root", "c:\\zoropos.log", "state/winstandin/drive_c/zoropos.log"},
    {"drive_upper_case", "C:\\Logs\\keylock.log", "state/winstandin/drive_c/Logs/keylock.log"},
    {"drive_forward_slashes", "c:/Logs/fwd.log", "state/winstandin/drive_c/Logs/fwd.log"},
    {"drive_doubled_separator", "c:\\\\Logs\\\\twice.log", "state/winstandin/drive_c/Logs/twice.log"},
    {"drive_without_separator", "c:bare.log", "state/winstandin/drive_c/bare.log"},
    {"other_drive_made_on_use", "D:\\d.log", "state/winstandin/drive_d/d.log"},
    {"relative_backslashes", "logs\\rel.log", "work/logs/rel.log"},
    {"relative_plain", "plain.log", "work/plain.log"},
};
INSTANTIATE_TEST_SUITE_P(Paths, WindowsPaths, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(HostFiles, AbsoluteHostPathIsUsedAsItIs) {
  const fs::path file = dir_ / "abs.log";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteText(h, "abs"));
  CloseHandle(h);
  EXPECT_EQ(ReadFileText(file), "abs");
}

// Without XDG_STATE_HOME the drive folders are under ~/.local/state.
TEST_F(HostFiles, DriveFolderDefaultsToTheHomeStateFolder) {
  EnvGuard state("XDG_STATE_HOME", nullptr);
  EnvGuard home("HOME", dir_.c_str());
  HANDLE h = CreateFileA("C:\\home.log", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(dir_ / ".local" / "state" / "winstandin" / "drive_c" / "home.log"));
  EXPECT_EQ(fs::status(dir_ / ".local" / "state" / "winstandin" / "drive_c").permissions() & fs::perms::all,
            fs::perms::owner_all)
      << "a drive folder is the user's alone";
}

// A missing folder inside a drive is an error, as on Windows; it is not made.
TEST_F(HostFiles, MissingFolderInsideADriveIsNotMade) {
  EnvGuard state("XDG_STATE_HOME", (dir_ / "state").c_str());
  SetLastError(0);
  EXPECT_EQ(CreateFileA("c:\\no\\such.log", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(fs::is_directory(dir_ / "state" / "winstandin" / "drive_c"));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "winstandin" / "drive_c" / "no"));
}

// ---- FIFOs and character devices -----------------------------------------------------

// A FIFO nobody reads: the open returns at once with an error instead of
// waiting for a reader. If it waits all the same, the test opens the
// reading end itself so the open ends, and fails.
TEST_F(HostFiles, FifoWithoutReaderFailsAtOnce) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto open = std::async(std::launch::async, [&] {
    HANDLE h = CreateFileA(fifo.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return std::make_pair(h, GetLastError());
  });
  if (open.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    open.wait();
    if (reader >= 0) close(reader);
    FAIL() << "CreateFileA waited for a reader of the FIFO";
  }
  const auto [h, error] = open.get();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
}

// With a reader the FIFO opens as a pipe; once the reader has gone, a write
// fails with ERROR_NO_DATA and the process lives on (no SIGPIPE).
TEST_F(HostFiles, FifoWithReaderIsAPipe) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  HANDLE h = CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_PIPE));
  EXPECT_TRUE(WriteText(h, "ping"));
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof(got)), 4);
  EXPECT_STREQ(got, "ping");
  close(reader);
  DWORD n = 9;
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_EQ(n, 0u);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the broken pipe's signal was left pending";
  CloseHandle(h);
}

TEST_F(HostFiles, CharacterDeviceIsNoDiskFile) {
  HANDLE h = CreateFileA("/dev/null", FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
  CloseHandle(h);
}

// ---- Debug output ---------------------------------------------------------------------

TEST(DebugOutput, GoesToStandardErrorAsItIs) {
  ::testing::internal::CaptureStderr();
  OutputDebugStringA("first part, ");
  OutputDebugStringA(nullptr);
  OutputDebugStringA("second part\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first part, second part\n");
}

// ---- The descriptor behind a handle ------------------------------------------------------

// _open_osfhandle moves the descriptor out: the HANDLE is closed at once
// (a documented difference), the descriptor works, and _O_APPEND makes a
// positioned handle append.
TEST_F(HostFiles, DescriptorLeavesTheHandleAndAppendsOnRequest) {
  const fs::path file = dir_ / "fd.log";
  {
    std::ofstream(file, std::ios::binary) << "0123456789";
  }
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_TEXT);
  ASSERT_GE(fd, 0);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h)) << "the handle went with its descriptor";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(write(fd, "ab", 2), 2);
  EXPECT_EQ(ReadFileText(file), "0123456789ab") << "appended, not written at position 0";
  FILE* stream = _fdopen(fd, "at");
  ASSERT_NE(stream, nullptr);
  std::fputs("line\n", stream);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(ReadFileText(file), "0123456789abline\n") << "no text mode: the line end is written as it is";
  EXPECT_EQ(_close(fd), -1) << "fclose closed the descriptor";
}

}  // namespace
