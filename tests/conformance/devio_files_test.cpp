// Files as the trace log uses them: CreateFileA on a drive path with each
// disposition, append-only handles shared by two writers, the failures that
// leave a service object without a log, GetFileType, and a handle turned into
// a C runtime stream. Win32 and C runtime names only: the same cases run on
// the Linux stand-in (drive C: is its per-user drive folder) and under Wine
// (drive C: of the prefix).
#include <gtest/gtest.h>
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A name on drive C: that no other test process uses.
std::string DrivePath(const std::string& leaf) {
  return "c:\\winstandin-files-" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + "-" + leaf;
}

HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
}

bool WriteAll(HANDLE h, const std::string& text) {
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// The whole file through a handle of its own; "<missing>" when it cannot be
// opened.
std::string Contents(const std::string& path) {
  HANDLE h = Open(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(h);
  return text;
}

void MakeFile(const std::string& path, const std::string& text) {
  HANDLE h = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": error " << GetLastError();
  ASSERT_TRUE(WriteAll(h, text));
  CloseHandle(h);
}

class Files : public ::testing::Test {
 protected:
  std::string Path(const std::string& leaf) {
    made_.push_back(DrivePath(leaf));
    return made_.back();
  }
  void TearDown() override {
    for (const std::string& p : made_) DeleteFileA(p.c_str());
  }

 private:
  std::vector<std::string> made_;
};

// ---- Dispositions --------------------------------------------------------------

struct DispositionCase {
  const char* name;
  DWORD disposition;
  bool existsBefore;
  bool opens;
  DWORD lastError;       // after the call, success or not
  const char* contents;  // afterwards; the file held "old" when it existed
};
void PrintTo(const DispositionCase& c, std::ostream* os) { *os << c.name; }

class FileDisposition : public Files, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(FileDisposition, OpensCreatesOrTruncatesAsDocumented) {
  const DispositionCase& c = GetParam();
  const std::string path = Path(c.name);
  DeleteFileA(path.c_str());
  if (c.existsBefore) MakeFile(path, "old");

  SetLastError(0xDEAD);
  HANDLE h = Open(path, GENERIC_WRITE, c.disposition);
  const DWORD error = GetLastError();
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
  EXPECT_EQ(error, c.lastError);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_EQ(Contents(path), c.contents);
}

const DispositionCase kDispositionCases[] = {
    {"create_new_missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
    {"create_new_existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
    {"create_always_missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"create_always_existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
    {"open_existing_missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
    {"open_existing_existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
    {"open_always_missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"open_always_existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
    {"truncate_existing_missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
    {"truncate_existing_existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
};
INSTANTIATE_TEST_SUITE_P(Dispositions, FileDisposition, ::testing::ValuesIn(kDispositionCases),
                         [](const ::testing::TestParamInfo<DispositionCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Appending -------------------------------------------------------------------

// Two handles with the append right only (what the trace log opens): every
// write lands at the end, after what the file held and after the other
// handle's writes, whatever the handle's own position.
TEST_F(Files, AppendOnlyHandlesWriteAtTheEndInWriteOrder) {
  const std::string path = Path("append.log");
  MakeFile(path, "earlier\n");
  HANDLE first = Open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE second = Open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(WriteAll(first, "one\n"));
  EXPECT_TRUE(WriteAll(second, "two\n"));
  EXPECT_TRUE(WriteAll(first, "three\n"));
  EXPECT_EQ(Contents(path), "earlier\none\ntwo\nthree\n");

  // An append-only handle cannot read.
  char c;
  DWORD got = 7;
  EXPECT_FALSE(ReadFile(first, &c, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(got, 0u);
  CloseHandle(first);
  CloseHandle(second);
}

// ---- Failures that leave the trace without a log ----------------------------------

TEST_F(Files, MissingFolderFailsAndIsNotCreated) {
  const std::string folder = DrivePath("no-such-folder");
  SetLastError(0);
  EXPECT_EQ(Open(folder + "\\trace.log", FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Opening the folder itself (which needs FILE_FLAG_BACKUP_SEMANTICS) finds nothing.
  EXPECT_EQ(Open(folder, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, FolderOpensOnlyWithBackupSemantics) {
  SetLastError(0);
  EXPECT_EQ(Open("c:\\", FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE folder = Open("c:\\", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileType(folder), static_cast<DWORD>(FILE_TYPE_DISK));
  CloseHandle(folder);
}

TEST_F(Files, EmptyNameIsAMissingPath) {
  SetLastError(0);
  EXPECT_EQ(Open("", FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// ---- GetFileType -----------------------------------------------------------------

TEST_F(Files, FileIsOnADiskAndAClosedHandleIsNothing) {
  HANDLE h = Open(Path("type.log"), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
  CloseHandle(h);
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// NUL opens as the null device, in either case: a character device, which
// the trace log refuses by its type, that takes writes.
TEST_F(Files, NulIsACharacterDeviceThatTakesWrites) {
  for (const char* name : {"NUL", "nul"}) {
    SCOPED_TRACE(name);
    HANDLE h = Open(name, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
    EXPECT_TRUE(WriteAll(h, "dropped\n"));
    CloseHandle(h);
  }
}

// ---- A handle as a C runtime stream ------------------------------------------------

// _open_osfhandle and _fdopen turn the append-only handle into a stream that
// owns it: what the stream writes unbuffered is in the file at once, after
// the earlier contents, and fclose lets the file go.
TEST_F(Files, HandleBecomesAStreamThatOwnsIt) {
  const std::string path = Path("stream.log");
  MakeFile(path, "earlier");
  HANDLE h = Open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  ASSERT_NE(fd, -1);
  FILE* stream = _fdopen(fd, "ab");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(std::setvbuf(stream, nullptr, _IONBF, 0), 0);
  const char text[] = " and a line\n";
  EXPECT_EQ(std::fwrite(text, 1, sizeof(text) - 1, stream), sizeof(text) - 1);
  EXPECT_EQ(Contents(path), "earlier and a line\n");
  EXPECT_EQ(std::fclose(stream), 0);
  // Nothing holds the file any longer: its name can go.
  EXPECT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
  EXPECT_EQ(Contents(path), "<missing>");
}

// Only a file handle makes a descriptor; a failed call leaves the handle to
// its owner, who still has to close it.
TEST_F(Files, OnlyAFileHandleMakesADescriptor) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, static_cast<HANDLE>(NULL));
  errno = 0;
  EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(event), _O_TEXT), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(SetEvent(event)) << "the handle stays its owner's";
  EXPECT_TRUE(CloseHandle(event));

  HANDLE closed = Open(Path("closed.log"), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  CloseHandle(closed);
  errno = 0;
  EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(closed), _O_TEXT), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
