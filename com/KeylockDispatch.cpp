// The automation face of CKeylock: its runtime class, the dispatch tables
// that OLE Automation callers bind to by name, the interface table and the
// (empty) message table. The tables are constant data shared by every object.
#include "service/Keylock.h"

#include "com/KeylockGuids.h"

IMPLEMENT_DYNCREATE(CKeylock, CCmdTarget)

BEGIN_MESSAGE_MAP(CKeylock, CCmdTarget)
END_MESSAGE_MAP()

// The two dispatch tables, each kept by a class of its own that is never
// made: the methods of the 1.4 level, and the same followed by those of the
// 1.16 level. Entries carry no DISPID of their own: each is numbered by its
// place, 1 to 14 and 15 to 19, so control objects that cached the numbers
// depend on this order. Never reorder, insert or remove an entry; a method
// of a later level is appended to the longer table.
class CKeylockDispatch14 : public CCmdTarget {
  DECLARE_DISPATCH_MAP()
};
class CKeylockDispatch116 : public CCmdTarget {
  DECLARE_DISPATCH_MAP()
};

#define KEYLOCK_DISPATCH_1_4                                                                         \
  DISP_FUNCTION(CKeylock, "GetPropertyNumber", GetPropertyNumber, VT_I4, VTS_I4)                     \
  DISP_FUNCTION(CKeylock, "SetPropertyNumber", SetPropertyNumber, VT_EMPTY, VTS_I4 VTS_I4)           \
  DISP_FUNCTION(CKeylock, "GetPropertyString", GetPropertyString, VT_BSTR, VTS_I4)                   \
  DISP_FUNCTION(CKeylock, "SetPropertyString", SetPropertyString, VT_EMPTY, VTS_I4 VTS_BSTR)         \
  DISP_FUNCTION(CKeylock, "OpenService", OpenService, VT_I4, VTS_BSTR VTS_BSTR VTS_DISPATCH)         \
  DISP_FUNCTION(CKeylock, "Close", Close, VT_I4, VTS_NONE)                                           \
  DISP_FUNCTION(CKeylock, "Claim", Claim, VT_I4, VTS_I4)                                             \
  DISP_FUNCTION(CKeylock, "Release", Release, VT_I4, VTS_NONE)                                       \
  DISP_FUNCTION(CKeylock, "CheckHealth", CheckHealth, VT_I4, VTS_I4)                                 \
  DISP_FUNCTION(CKeylock, "DirectIO", DirectIO, VT_I4, VTS_I4 VTS_PI4 VTS_PBSTR)                     \
  DISP_FUNCTION(CKeylock, "COFreezeEvents", COFreezeEvents, VT_I4, VTS_BOOL)                         \
  DISP_FUNCTION(CKeylock, "WaitForKeylockChange", WaitForKeylockChange, VT_I4, VTS_I4 VTS_I4)        \
  DISP_FUNCTION(CKeylock, "PosEventMessage", PosEventMessage, VT_EMPTY, VTS_I4 VTS_I4 VTS_I4)        \
  DISP_FUNCTION(CKeylock, "StartThread", StartThread, VT_I4, VTS_NONE)

BEGIN_DISPATCH_MAP(CKeylockDispatch14, CCmdTarget)
  KEYLOCK_DISPATCH_1_4
END_DISPATCH_MAP()

BEGIN_DISPATCH_MAP(CKeylockDispatch116, CCmdTarget)
  KEYLOCK_DISPATCH_1_4
  DISP_FUNCTION(CKeylock, "ResetStatistics", ResetStatistics, VT_I4, VTS_BSTR)
  DISP_FUNCTION(CKeylock, "RetrieveStatistics", RetrieveStatistics, VT_I4, VTS_PBSTR)
  DISP_FUNCTION(CKeylock, "UpdateStatistics", UpdateStatistics, VT_I4, VTS_BSTR)
  DISP_FUNCTION(CKeylock, "CompareFirmwareVersion", CompareFirmwareVersion, VT_I4, VTS_BSTR VTS_PI4)
  DISP_FUNCTION(CKeylock, "UpdateFirmware", UpdateFirmware, VT_I4, VTS_BSTR)
END_DISPATCH_MAP()

// The class's own table is the 1.4 one.
const AFX_DISPMAP* CKeylock::GetThisDispatchMap() { return CKeylockDispatch14::GetThisDispatchMap(); }

// An object answers to the table of its level. Before any OpenService it has
// none yet and answers to the longer one: a control object binds every name
// it may use before it opens the service, and learns the level from
// ServiceObjectVersion only afterwards.
const AFX_DISPMAP* CKeylock::GetDispatchMap() const {
  return m_UposRelease == KEYLOCK_SO_RELEASE_1_4 ? CKeylockDispatch14::GetThisDispatchMap()
                                                 : CKeylockDispatch116::GetThisDispatchMap();
}

// CCmdTarget answers IUnknown and IDispatch itself; the class's own dispatch
// IID leads to the same implementation.
BEGIN_INTERFACE_MAP(CKeylock, CCmdTarget)
  INTERFACE_PART(CKeylock, IID_IKeylock, Dispatch)
END_INTERFACE_MAP()
