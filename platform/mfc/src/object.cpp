// CObject, CRuntimeClass, the exceptions, CString and CObList.
#include "mfclite/object.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "mfclite/cstring.h"
#include "mfclite/exceptions.h"
#include "mfclite/oblist.h"

// ---------------------------------------------------------------------------
// CObject / CRuntimeClass

CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), 0xFFFF, nullptr, nullptr};

CRuntimeClass* CObject::GetRuntimeClass() const { return RUNTIME_CLASS(CObject); }

CObject::~CObject() = default;

// Starts from the class record GetRuntimeClass reports, so the answer follows the object's own
// class where that is overridden.
BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const { return GetRuntimeClass()->IsDerivedFrom(pClass); }

// Returns null for a class without a creation function, as in the record of CObject itself.
CObject* CRuntimeClass::CreateObject() {
  if (m_pfnCreateObject == nullptr) return nullptr;
  return m_pfnCreateObject();
}

// Walks the base-class chain comparing record addresses, not names. A class counts as derived from
// itself, and a null pBaseClass gives FALSE because the loop stops before comparing null.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
  for (const CRuntimeClass* p = this; p != nullptr; p = p->m_pBaseClass) {
    if (p == pBaseClass) return TRUE;
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// Exceptions

IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(COleException, CException)
IMPLEMENT_DYNAMIC(COleDispatchException, CException)

void CException::Delete() {
  // With the flag off, the object stays alive and its lifetime is managed elsewhere.
  if (m_bAutoDelete) delete this;
}

// Only one of the two codes carries the error: wCode 1001 gives m_scError S_OK, while wCode 0
// gives E_UNEXPECTED, which the code building an exception from EXCEPINFO then overwrites.
COleDispatchException::COleDispatchException(LPCTSTR lpszDescription, UINT nHelpID, WORD wCode)
    : m_wCode(wCode), m_scError(wCode != 0 ? S_OK : E_UNEXPECTED), m_strDescription(lpszDescription),
      m_dwHelpContext(nHelpID) {}

// Throws a pointer to a heap object, so handlers must catch COleException* and dispose of it.
void AfxThrowOleException(SCODE sc) {
  COleException* p = new COleException;
  p->m_sc = sc;
  throw p;
}

void AfxThrowOleDispatchException(WORD wCode, LPCSTR lpszDescription, UINT nHelpID) {
  throw new COleDispatchException(lpszDescription, nHelpID, wCode);
}

// ---------------------------------------------------------------------------
// CString

CString::CString(LPCSTR psz) : m_str(psz != nullptr ? psz : "") {}

// A null pch or a length of zero or less leaves the string empty. Exactly nLength characters are
// copied, embedded NULs included.
CString::CString(LPCSTR pch, int nLength) {
  if (pch != nullptr && nLength > 0) m_str.assign(pch, static_cast<size_t>(nLength));
}

CString& CString::operator=(LPCSTR psz) {
  // psz may point into this string's own text.
  std::string copy(psz != nullptr ? psz : "");
  // The old text ends up in copy and is freed on return, after psz has been read.
  m_str.swap(copy);
  return *this;
}

CString& CString::operator=(char ch) {
  m_str.assign(1, ch);
  return *this;
}

CString& CString::operator+=(const CString& other) {
  m_str += other.m_str;
  return *this;
}

CString& CString::operator+=(LPCSTR psz) {
  if (psz != nullptr) m_str += std::string(psz);
  return *this;
}

CString& CString::operator+=(char ch) {
  m_str += ch;
  return *this;
}

// Compares up to the first NUL and treats null as the empty string.
int CString::Compare(LPCSTR psz) const { return std::strcmp(m_str.c_str(), psz != nullptr ? psz : ""); }

void CString::Format(LPCTSTR lpszFormat, ...) {
  m_str.clear();
  if (lpszFormat == nullptr) return;
  va_list args;
  va_start(args, lpszFormat);
  // The measuring pass uses up args, so the writing pass needs a copy of its own.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, lpszFormat, args);
  va_end(args);
  if (n > 0) {
    // vsnprintf also writes a terminator, hence the extra byte, trimmed again below. Formatting 42
    // with "%d" gives n = 2, a 3-byte buffer and a final length of 2.
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&buf[0], buf.size(), lpszFormat, again);
    buf.resize(static_cast<size_t>(n));
    m_str.swap(buf);
  }
  va_end(again);
}

// Never shortens the text. GetBuffer(10) on "abc" makes the length 10, and the padding counts as
// text until ReleaseBuffer trims it. The pointer holds only until the string is next changed.
LPTSTR CString::GetBuffer(int nMinBufLength) {
  if (nMinBufLength > 0 && static_cast<size_t>(nMinBufLength) > m_str.size()) {
    // Grown with NULs, so a caller that writes less still leaves a terminated text.
    m_str.resize(static_cast<size_t>(nMinBufLength), '\0');
  }
  return &m_str[0];
}

void CString::ReleaseBuffer(int nNewLength) {
  // A negative length means measure up to the first NUL. A length beyond the current size is
  // ignored, so this call can only shorten the text.
  size_t n = nNewLength < 0 ? std::strlen(m_str.c_str()) : static_cast<size_t>(nNewLength);
  if (n < m_str.size()) m_str.resize(n);
}

// The length is passed explicitly, so embedded NULs survive. The caller must free the result with
// SysFreeString.
BSTR CString::AllocSysString() const {
  return mfclite_detail::AllocBstr(m_str.c_str(), static_cast<int>(m_str.size()));
}

CString operator+(const CString& a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(const CString& a, LPCSTR b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(LPCSTR a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}
// Lengths are compared first, so memcmp stays within both texts. Embedded NULs count here, unlike
// in the LPCSTR overloads, which go through Compare.
bool operator==(const CString& a, const CString& b) {
  return a.GetLength() == b.GetLength() && std::memcmp(static_cast<LPCSTR>(a), static_cast<LPCSTR>(b), a.GetLength()) == 0;
}
bool operator==(const CString& a, LPCSTR b) { return a.Compare(b) == 0; }
bool operator==(LPCSTR a, const CString& b) { return b.Compare(a) == 0; }
bool operator!=(const CString& a, const CString& b) { return !(a == b); }
bool operator!=(const CString& a, LPCSTR b) { return !(a == b); }
bool operator!=(LPCSTR a, const CString& b) { return !(a == b); }

// ---------------------------------------------------------------------------
// Conversions

namespace mfclite_detail {

std::string Narrow(const OLECHAR* pwsz, int cch) {
  if (pwsz == nullptr || cch == 0) return std::string();
  // The first call only measures. With cch -1 the count includes the terminator: "ab" gives 3, and
  // the pop_back below brings the length to 2.
  int n = WideCharToMultiByte(CP_ACP, 0, pwsz, cch, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, pwsz, cch, &s[0], n, nullptr, nullptr);
  // A NUL-terminated source brings its terminator along.
  if (cch < 0 && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

BSTR AllocBstr(LPCSTR psz, int cch) {
  if (psz == nullptr) return nullptr;
  if (cch < 0) cch = static_cast<int>(std::strlen(psz));
  // MultiByteToWideChar rejects a zero length, so empty text skips it and still yields an empty
  // BSTR rather than null.
  int n = cch == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, psz, cch, nullptr, 0);
  if (n < 0) n = 0;
  // Reserves n characters plus a terminator with the contents unset; the second conversion fills
  // them in.
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (b == nullptr) return nullptr;
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, psz, cch, b, n);
  return b;
}

std::string FormatGuid(REFGUID g) {
  // The text takes 38 characters and a NUL, so it fits with room to spare.
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
                static_cast<unsigned>(g.Data4[0]), static_cast<unsigned>(g.Data4[1]), static_cast<unsigned>(g.Data4[2]),
                static_cast<unsigned>(g.Data4[3]), static_cast<unsigned>(g.Data4[4]), static_cast<unsigned>(g.Data4[5]),
                static_cast<unsigned>(g.Data4[6]), static_cast<unsigned>(g.Data4[7]));
  return buf;
}

}  // namespace mfclite_detail

// ---------------------------------------------------------------------------
// CObList

IMPLEMENT_DYNAMIC(CObList, CObject)

CObList::CObList(INT_PTR) {}

// Frees the nodes only; the objects they point to belong to someone else.
CObList::~CObList() { RemoveAll(); }

// Sets the new node's own links and the count, but leaves its neighbours alone. Callers must link
// it in, and on a null return can leave the list unchanged.
CObList::CNode* CObList::NewNode(CNode* pPrev, CNode* pNext, CObject* data) {
  CNode* p = new (std::nothrow) CNode;
  if (p == nullptr) return nullptr;
  p->pPrev = pPrev;
  p->pNext = pNext;
  p->data = data;
  ++m_nCount;
  return p;
}

// Needs a non-empty list, as does GetTail. The reference lets the caller replace the stored
// pointer.
CObject*& CObList::GetHead() { return m_pNodeHead->data; }
CObject*& CObList::GetTail() { return m_pNodeTail->data; }

POSITION CObList::AddHead(CObject* newElement) {
  CNode* p = NewNode(nullptr, m_pNodeHead, newElement);
  if (p == nullptr) return nullptr;
  // In an empty list the new node becomes the tail as well as the head.
  if (m_pNodeHead != nullptr)
    m_pNodeHead->pPrev = p;
  else
    m_pNodeTail = p;
  m_pNodeHead = p;
  return reinterpret_cast<POSITION>(p);
}

POSITION CObList::AddTail(CObject* newElement) {
  CNode* p = NewNode(m_pNodeTail, nullptr, newElement);
  if (p == nullptr) return nullptr;
  if (m_pNodeTail != nullptr)
    m_pNodeTail->pNext = p;
  else
    m_pNodeHead = p;
  m_pNodeTail = p;
  return reinterpret_cast<POSITION>(p);
}

CObject* CObList::RemoveHead() {
  if (m_pNodeHead == nullptr) return nullptr;
  // Read before RemoveAt deletes the node. Null is returned for an empty list, but also for a
  // stored null, so the count tells them apart.
  CObject* data = m_pNodeHead->data;
  RemoveAt(reinterpret_cast<POSITION>(m_pNodeHead));
  return data;
}

CObject* CObList::RemoveTail() {
  if (m_pNodeTail == nullptr) return nullptr;
  CObject* data = m_pNodeTail->data;
  RemoveAt(reinterpret_cast<POSITION>(m_pNodeTail));
  return data;
}

void CObList::RemoveAll() {
  CNode* p = m_pNodeHead;
  while (p != nullptr) {
    // Saved first, because p cannot be read once deleted.
    CNode* next = p->pNext;
    delete p;
    p = next;
  }
  m_pNodeHead = m_pNodeTail = nullptr;
  m_nCount = 0;
}

// A POSITION is the node's address, so it stays valid while other nodes come and go, until its own
// node is removed. It is null for an empty list.
POSITION CObList::GetHeadPosition() const { return reinterpret_cast<POSITION>(m_pNodeHead); }
POSITION CObList::GetTailPosition() const { return reinterpret_cast<POSITION>(m_pNodeTail); }

// Moves rPosition on before returning the current element, and leaves it null after the last one,
// which ends a loop. rPosition must not be null on entry.
CObject*& CObList::GetNext(POSITION& rPosition) {
  CNode* p = reinterpret_cast<CNode*>(rPosition);
  rPosition = reinterpret_cast<POSITION>(p->pNext);
  return p->data;
}

CObject*& CObList::GetPrev(POSITION& rPosition) {
  CNode* p = reinterpret_cast<CNode*>(rPosition);
  rPosition = reinterpret_cast<POSITION>(p->pPrev);
  return p->data;
}

CObject*& CObList::GetAt(POSITION position) { return reinterpret_cast<CNode*>(position)->data; }

void CObList::SetAt(POSITION pos, CObject* newElement) { reinterpret_cast<CNode*>(pos)->data = newElement; }

// Each side repairs either the neighbour or the list end. Removing the only node takes both else
// branches and leaves head and tail null.
void CObList::RemoveAt(POSITION position) {
  CNode* p = reinterpret_cast<CNode*>(position);
  if (p == nullptr) return;
  if (p->pPrev != nullptr)
    p->pPrev->pNext = p->pNext;
  else
    m_pNodeHead = p->pNext;
  if (p->pNext != nullptr)
    p->pNext->pPrev = p->pPrev;
  else
    m_pNodeTail = p->pPrev;
  delete p;
  --m_nCount;
}

// A null position inserts at the head; in InsertAfter it appends at the tail.
POSITION CObList::InsertBefore(POSITION position, CObject* newElement) {
  CNode* old = reinterpret_cast<CNode*>(position);
  if (old == nullptr) return AddHead(newElement);
  // The new node takes over old->pPrev, which must still be intact here; it is redirected to the
  // new node last.
  CNode* p = NewNode(old->pPrev, old, newElement);
  if (p == nullptr) return nullptr;
  if (old->pPrev != nullptr)
    old->pPrev->pNext = p;
  else
    m_pNodeHead = p;
  old->pPrev = p;
  return reinterpret_cast<POSITION>(p);
}

POSITION CObList::InsertAfter(POSITION position, CObject* newElement) {
  CNode* old = reinterpret_cast<CNode*>(position);
  if (old == nullptr) return AddTail(newElement);
  CNode* p = NewNode(old, old->pNext, newElement);
  if (p == nullptr) return nullptr;
  if (old->pNext != nullptr)
    old->pNext->pPrev = p;
  else
    m_pNodeTail = p;
  old->pNext = p;
  return reinterpret_cast<POSITION>(p);
}

// Compares pointers, not contents. The search begins after startAfter, so passing back the last
// result finds the next duplicate, and null starts at the head.
POSITION CObList::Find(CObject* searchValue, POSITION startAfter) const {
  CNode* p = startAfter == nullptr ? m_pNodeHead : reinterpret_cast<CNode*>(startAfter)->pNext;
  for (; p != nullptr; p = p->pNext) {
    if (p->data == searchValue) return reinterpret_cast<POSITION>(p);
  }
  return nullptr;
}
