// The exception classes. As in the class library they are thrown as
// pointers (throw new COleException) and the catcher calls Delete().
#pragma once

#include <windows.h>

#include "mfclite/cstring.h"
#include "mfclite/object.h"

class CException : public CObject {
  DECLARE_DYNAMIC(CException)

 public:
  explicit CException(BOOL bAutoDelete = TRUE) : m_bAutoDelete(bAutoDelete) {}
  // Deletes the exception when it was allocated for throwing.
  void Delete();

  BOOL m_bAutoDelete;
};

// A failed COM/OLE call; m_sc is its status code.
class COleException : public CException {
  DECLARE_DYNAMIC(COleException)

 public:
  COleException() : m_sc(S_OK) {}
  SCODE m_sc;
};

// An automation call that ended in DISP_E_EXCEPTION: the callee's EXCEPINFO.
class COleDispatchException : public CException {
  DECLARE_DYNAMIC(COleDispatchException)

 public:
  COleDispatchException(LPCTSTR lpszDescription, UINT nHelpID, WORD wCode);

  WORD m_wCode;
  SCODE m_scError;
  CString m_strSource;
  CString m_strDescription;
  CString m_strHelpFile;
  DWORD m_dwHelpContext;
};

[[noreturn]] void AfxThrowOleException(SCODE sc);
[[noreturn]] void AfxThrowOleDispatchException(WORD wCode, LPCSTR lpszDescription, UINT nHelpID = 0);
