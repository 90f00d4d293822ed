// CString: a narrow (ANSI) string with value semantics. Not thread-safe: an
// object is used by one thread at a time, like any value.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

class CString {
 public:
  CString() = default;
  CString(const CString& other) = default;
  CString(LPCSTR psz);  // NULL gives an empty string
  CString(LPCSTR pch, int nLength);
  ~CString() = default;

  CString& operator=(const CString& other) = default;
  CString& operator=(LPCSTR psz);
  CString& operator=(char ch);
  CString& operator+=(const CString& other);
  CString& operator+=(LPCSTR psz);
  CString& operator+=(char ch);

  // Valid until the string is next changed or destroyed.
  operator LPCTSTR() const { return m_str.c_str(); }

  int GetLength() const { return static_cast<int>(m_str.size()); }
  BOOL IsEmpty() const { return m_str.empty() ? TRUE : FALSE; }
  void Empty() { m_str.clear(); }
  char GetAt(int nIndex) const { return m_str[static_cast<size_t>(nIndex)]; }
  int Compare(LPCSTR psz) const;

  // printf-style formatting; the old content is replaced. A format that
  // vsnprintf rejects leaves the string empty.
  void Format(LPCTSTR lpszFormat, ...);

  // A writable buffer of at least nMinBufLength characters plus the NUL,
  // holding the current text. ReleaseBuffer ends the edit: with -1 the new
  // length is that of the NUL-terminated text, otherwise nNewLength.
  LPTSTR GetBuffer(int nMinBufLength);
  void ReleaseBuffer(int nNewLength = -1);

  // A new BSTR holding the text converted with the ANSI code page (the
  // caller frees it), or NULL when out of memory.
  BSTR AllocSysString() const;

 private:
  std::string m_str;
};

CString operator+(const CString& a, const CString& b);
CString operator+(const CString& a, LPCSTR b);
CString operator+(LPCSTR a, const CString& b);
bool operator==(const CString& a, const CString& b);
bool operator==(const CString& a, LPCSTR b);
bool operator==(LPCSTR a, const CString& b);
bool operator!=(const CString& a, const CString& b);
bool operator!=(const CString& a, LPCSTR b);
bool operator!=(LPCSTR a, const CString& b);
