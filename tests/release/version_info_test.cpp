// The shipped binaries as Windows and a debugger see them: the version
// information Explorer and installers read (GetFileVersionInfoA and
// VerQueryValueA, through the file's own translation), in the build's
// binaries and in the stripped release copies; and the release copies'
// link to their debug information, checked as gdb checks it (the
// .gnu_debuglink section names the .debug file beside the binary and carries
// its CRC-32).
//
// Windows only: the Wine lane runs it after the build has made the release
// folder. KEYLOCK_RELEASE_DIR in the environment names another release
// folder (a copy on a Windows machine, say).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "pe_image.h"

namespace {

using release_files::ReadAll;
using release_files::ReadImage;
using release_files::ReleaseFolder;
using release_files::Section;

struct Binary {
  const char* file;
  DWORD fileType;
  DWORD fileSubtype;
};

// gtest names a case by its file.
void PrintTo(const Binary& binary, std::ostream* os) { *os << binary.file; }

const Binary kBinaries[] = {
    {"KeylockSO.dll", VFT_DLL, VFT2_UNKNOWN},
    {"keylock.exe", VFT_APP, VFT2_UNKNOWN},
    {"KeylockSetup.exe", VFT_APP, VFT2_UNKNOWN},
    {"gpd.sys", VFT_DRV, VFT2_DRV_SYSTEM},
    {"KeylockInstallActions.dll", VFT_DLL, VFT2_UNKNOWN},
};

std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BinFolder() {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  return Folder(std::string(self, n));
}

// The version resource of one file, read as a Windows program reads it.
class VersionInfo {
 public:
  explicit VersionInfo(const std::string& path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return;
    m_Data.resize(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, m_Data.data())) m_Data.clear();
  }
  bool Present() const { return !m_Data.empty(); }

  const VS_FIXEDFILEINFO* Fixed() const {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(m_Data.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
  }

  // The first language and code page the file declares, "" if none.
  std::string Translation() const {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(m_Data.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4) return "";
    const WORD* pair = static_cast<const WORD*>(value);
    char text[16];
    std::snprintf(text, sizeof text, "%04X%04X", pair[0], pair[1]);
    return text;
  }

  // A string of the declared translation's table; "<missing>" if absent.
  std::string String(const char* name) const {
    const std::string query = "\\StringFileInfo\\" + Translation() + "\\" + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(m_Data.data(), query.c_str(), &value, &length) || value == nullptr) return "<missing>";
    return std::string(static_cast<const char*>(value));
  }

 private:
  mutable std::vector<unsigned char> m_Data;
};

void ExpectVersionInfo(const std::string& path, const Binary& binary) {
  SCOPED_TRACE(path);
  VersionInfo info(path);
  ASSERT_TRUE(info.Present()) << "no version resource, error " << GetLastError();

  const VS_FIXEDFILEINFO* fixed = info.Fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD ms = MAKELONG(KEYLOCK_VERSION_MINOR, KEYLOCK_VERSION_MAJOR);
  const DWORD ls = MAKELONG(0, KEYLOCK_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, binary.fileType);
  EXPECT_EQ(fixed->dwFileSubtype, binary.fileSubtype);

  EXPECT_EQ(info.Translation(), "040904B0");
  EXPECT_EQ(info.String("FileVersion"), KEYLOCK_VERSION_TEXT);
  EXPECT_EQ(info.String("ProductVersion"), KEYLOCK_VERSION_TEXT);
  EXPECT_EQ(info.String("OriginalFilename"), binary.file);
  for (const char* name : {"CompanyName", "ProductName", "FileDescription", "LegalCopyright"}) {
    const std::string text = info.String(name);
    EXPECT_NE(text, "<missing>") << name;
    EXPECT_FALSE(text.empty()) << name;
  }
  EXPECT_NE(info.String("LegalCopyright").find("Copyright"), std::string::npos);
}

// CRC-32 as the GNU debug link uses it (reflected, polynomial 0xEDB88320).
uint32_t Crc32(const std::vector<unsigned char>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

class ReleaseBinary : public ::testing::TestWithParam<Binary> {};

TEST_P(ReleaseBinary, BuildBinaryCarriesTheVersionResource) { ExpectVersionInfo(BinFolder() + GetParam().file, GetParam()); }

TEST_P(ReleaseBinary, ReleaseCopyKeepsTheVersionResource) {
  ExpectVersionInfo(ReleaseFolder() + GetParam().file, GetParam());
}

TEST_P(ReleaseBinary, ReleaseCopyIsStrippedAndLinksItsDebugFile) {
  const std::string path = ReleaseFolder() + GetParam().file;
  SCOPED_TRACE(path);
  IMAGE_FILE_HEADER header;
  std::vector<Section> sections;
  ASSERT_TRUE(ReadImage(ReadAll(path), &header, &sections));
  EXPECT_EQ(header.NumberOfSymbols, 0u) << "the symbol table is still there";
  const Section* link = nullptr;
  for (const Section& s : sections) {
    EXPECT_FALSE(s.name.compare(0, 6, ".debug") == 0) << "debug section " << s.name << " left in";
    if (s.name == ".gnu_debuglink") link = &s;
  }
  ASSERT_NE(link, nullptr) << "no .gnu_debuglink section";

  // The link: the file name, NUL, padding to four bytes, the CRC-32.
  const std::string debugName = std::string(GetParam().file) + ".debug";
  const std::string named(reinterpret_cast<const char*>(link->data.data()),
                          strnlen(reinterpret_cast<const char*>(link->data.data()), link->data.size()));
  EXPECT_EQ(named, debugName);
  const size_t crcAt = (named.size() + 1 + 3) & ~size_t{3};
  ASSERT_LE(crcAt + 4, link->data.size());
  uint32_t linked = 0;
  std::memcpy(&linked, link->data.data() + crcAt, 4);

  const std::vector<unsigned char> debug = ReadAll(ReleaseFolder() + debugName);
  ASSERT_FALSE(debug.empty()) << debugName << " is missing beside the binary";
  EXPECT_EQ(linked, Crc32(debug)) << debugName << " is not the one the binary was linked to";
  IMAGE_FILE_HEADER debugHeader;
  std::vector<Section> debugSections;
  ASSERT_TRUE(ReadImage(debug, &debugHeader, &debugSections));
  bool hasInfo = false;
  for (const Section& s : debugSections) hasInfo = hasInfo || s.name == ".debug_info";
  EXPECT_TRUE(hasInfo) << debugName << " holds no .debug_info";
}

INSTANTIATE_TEST_SUITE_P(Shipped, ReleaseBinary, ::testing::ValuesIn(kBinaries),
                         [](const ::testing::TestParamInfo<Binary>& info) {
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

}  // namespace
