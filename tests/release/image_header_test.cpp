// The shipped images' headers as the Windows loader reads them: the machine
// of the build's width, the subsystem, the DLL flag, a relocation section,
// the oldest Windows they claim to run on (which must not be older than the
// newest function they import), and, for the kernel driver, the checksum the
// kernel loader insists on. Read straight from the release copies with the
// PE structures of <windows.h>, so a wrong linker flag shows as a field.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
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

struct Image {
  const char* file;
  WORD subsystem;
  bool dll;
};

void PrintTo(const Image& image, std::ostream* os) { *os << image.file; }

const Image kImages[] = {
    {"KeylockSO.dll", IMAGE_SUBSYSTEM_WINDOWS_CUI, true},
    {"keylock.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI, false},
    {"KeylockSetup.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI, false},
    {"gpd.sys", IMAGE_SUBSYSTEM_NATIVE, false},
    {"KeylockInstallActions.dll", IMAGE_SUBSYSTEM_WINDOWS_CUI, true},
};

#ifdef _WIN64
using NtHeaders = IMAGE_NT_HEADERS64;
const WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
const WORD kMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
using NtHeaders = IMAGE_NT_HEADERS32;
const WORD kMachine = IMAGE_FILE_MACHINE_I386;
const WORD kMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

// The PE checksum as the kernel loader and CheckSumMappedFile compute it:
// the file's 16-bit words summed with carry, the checksum field itself left
// out, plus the file's length.
DWORD PeChecksum(const std::vector<unsigned char>& file, size_t checksumOffset) {
  unsigned long long sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    WORD word = file[i];
    if (i + 1 < file.size()) word = static_cast<WORD>(word | file[i + 1] << 8);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<DWORD>(sum + file.size());
}

class ImageHeader : public ::testing::TestWithParam<Image> {};

TEST_P(ImageHeader, LoadsOnTheOldestWindowsItClaims) {
  const Image& image = GetParam();
  const std::string path = ReleaseFolder() + image.file;
  SCOPED_TRACE(path);
  const std::vector<unsigned char> file = ReadAll(path);
  ASSERT_GE(file.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, file.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  const size_t ntOffset = static_cast<size_t>(dos.e_lfanew);
  ASSERT_LE(ntOffset + sizeof(NtHeaders), file.size());
  NtHeaders nt;
  std::memcpy(&nt, file.data() + ntOffset, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.FileHeader.Machine, kMachine);
  ASSERT_EQ(nt.OptionalHeader.Magic, kMagic);

  EXPECT_EQ(nt.OptionalHeader.Subsystem, image.subsystem);
  EXPECT_EQ((nt.FileHeader.Characteristics & IMAGE_FILE_DLL) != 0, image.dll);
  EXPECT_EQ(nt.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED, 0);
  EXPECT_TRUE(nt.OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  EXPECT_EQ(nt.OptionalHeader.MajorSubsystemVersion, KEYLOCK_WINDOWS_MAJOR);
  EXPECT_EQ(nt.OptionalHeader.MinorSubsystemVersion, KEYLOCK_WINDOWS_MINOR);
  EXPECT_EQ(nt.OptionalHeader.MajorOperatingSystemVersion, KEYLOCK_WINDOWS_MAJOR);
  EXPECT_EQ(nt.OptionalHeader.MinorOperatingSystemVersion, KEYLOCK_WINDOWS_MINOR);

  // A relocation section the loader can apply wherever it places the image.
  const IMAGE_DATA_DIRECTORY& relocs = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  EXPECT_GT(relocs.Size, 0u) << "no base relocations";
  IMAGE_FILE_HEADER header;
  std::vector<Section> sections;
  ASSERT_TRUE(ReadImage(file, &header, &sections)) << "a section lies outside the file";
  bool relocSection = false;
  for (const Section& section : sections) relocSection = relocSection || section.name == ".reloc";
  EXPECT_TRUE(relocSection) << "no .reloc section";

  // Every image carries a correct checksum (signing sets it; the kernel
  // refuses a driver without one).
  const size_t checksumOffset = ntOffset + offsetof(NtHeaders, OptionalHeader.CheckSum);
  EXPECT_EQ(nt.OptionalHeader.CheckSum, PeChecksum(file, checksumOffset));
}

INSTANTIATE_TEST_SUITE_P(Release, ImageHeader, ::testing::ValuesIn(kImages));

}  // namespace
