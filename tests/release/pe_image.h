// Reading the shipped files as bytes and their PE images by the structures
// of <windows.h>: what the release tests (image headers, version and debug
// links) share.
#ifndef KEYLOCK_TESTS_RELEASE_PE_IMAGE_H
#define KEYLOCK_TESTS_RELEASE_PE_IMAGE_H

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace release_files {

// The release folder with a trailing backslash: KEYLOCK_RELEASE_DIR of the
// environment when set (a copy on a Windows machine, say), else the build's.
inline std::string ReleaseFolder() {
  const char* dir = std::getenv("KEYLOCK_RELEASE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : KEYLOCK_RELEASE_DIR_DEFAULT) + "\\";
}

// The whole file; empty when it cannot be read.
inline std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Section {
  std::string name;
  std::vector<unsigned char> data;
};

// The file's COFF header and sections, with long names ("/4") resolved
// through the string table; false when the file is no PE image or a section
// lies outside it.
inline bool ReadImage(const std::vector<unsigned char>& file, IMAGE_FILE_HEADER* header,
                      std::vector<Section>* sections) {
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) return false;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, file.data(), sizeof dos);
  const size_t pe = static_cast<size_t>(dos.e_lfanew);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || pe + 4 + sizeof(IMAGE_FILE_HEADER) > file.size()) return false;
  if (std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) return false;
  std::memcpy(header, file.data() + pe + 4, sizeof *header);
  const size_t table = pe + 4 + sizeof(IMAGE_FILE_HEADER) + header->SizeOfOptionalHeader;
  const size_t strings = header->PointerToSymbolTable + header->NumberOfSymbols * size_t{18};
  for (WORD i = 0; i < header->NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER s;
    if (table + (i + 1) * sizeof s > file.size()) return false;
    std::memcpy(&s, file.data() + table + i * sizeof s, sizeof s);
    Section section;
    section.name.assign(reinterpret_cast<const char*>(s.Name), strnlen(reinterpret_cast<const char*>(s.Name), 8));
    if (section.name.size() > 1 && section.name[0] == '/' && header->PointerToSymbolTable != 0) {
      const size_t at = strings + std::strtoul(section.name.c_str() + 1, nullptr, 10);
      if (at >= file.size()) return false;
      section.name = reinterpret_cast<const char*>(file.data() + at);
    }
    if (s.PointerToRawData + size_t{s.SizeOfRawData} > file.size()) return false;
    section.data.assign(file.begin() + s.PointerToRawData, file.begin() + s.PointerToRawData + s.SizeOfRawData);
    sections->push_back(section);
  }
  return true;
}

}  // namespace release_files

#endif  // KEYLOCK_TESTS_RELEASE_PE_IMAGE_H
