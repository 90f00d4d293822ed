#include "DriverImage.h"

#include <algorithm>
#include <initializer_list>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i)
    if (i >= text.size() || Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

std::string LowerText(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

}  // namespace

std::string DriverImageFile(const std::string& imagePath, const std::string& service, const std::string& systemRoot) {
  std::string path = imagePath;
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  if (path.empty()) return systemRoot + "\\System32\\drivers\\" + service + ".sys";
  if (StartsWithNoCase(path, "\\??\\")) return path.substr(4);
  if (StartsWithNoCase(path, "\\SystemRoot\\")) return systemRoot + path.substr(11);
  // A drive ("C:\..."), a UNC or device path ("\\server\..."), or one from
  // the root of the system drive ("\Windows\..."): the file as named.
  if ((path.size() >= 2 && path[1] == ':') || path[0] == '\\') return path;
  return systemRoot + "\\" + path;
}

DeviceLinkScan::DeviceLinkScan(const std::string& device) {
  for (const char* prefix : {"\\??\\", "\\DosDevices\\", "\\DosDevices\\Global\\", "\\GLOBAL??\\"}) {
    m_Names.push_back(LowerText(prefix + device));
    m_Longest = std::max(m_Longest, 2 * m_Names.back().size() + 2);
  }
}

bool DeviceLinkScan::MatchesAt(size_t offset, const std::string& name) const {
  const unsigned char* p = m_Window.data() + offset;
  for (size_t i = 0; i < name.size(); ++i, p += 2)
    if (p[1] != 0 || Lower(static_cast<char>(p[0])) != name[i]) return false;
  return p[0] == 0 && p[1] == 0;
}

void DeviceLinkScan::Feed(const unsigned char* data, size_t size) {
  if (m_Found || size == 0) return;
  m_Window.insert(m_Window.end(), data, data + size);
  // Every offset where a whole name fits; the bytes after the last such
  // offset of the longest name are kept for the next chunk. Names are looked
  // for at every byte, since nothing aligns a string in a file.
  for (size_t offset = 0; offset < m_Window.size(); ++offset) {
    if (m_Window[offset] != '\\') continue;
    for (const std::string& name : m_Names) {
      if (offset + 2 * name.size() + 2 > m_Window.size()) continue;
      if (MatchesAt(offset, name)) {
        m_Found = true;
        m_Window.clear();
        return;
      }
    }
  }
  const size_t keep = m_Longest - 1;
  if (m_Window.size() > keep) m_Window.erase(m_Window.begin(), m_Window.end() - static_cast<std::ptrdiff_t>(keep));
}
