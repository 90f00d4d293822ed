// The automation face of CKeylock: its runtime class, the dispatch table that
// OLE Automation callers bind to by name, the interface table and the (empty)
// message table. The tables are constant data shared by every object.
#include "service/Keylock.h"

#include "com/KeylockGuids.h"

IMPLEMENT_DYNCREATE(CKeylock, CCmdTarget)

BEGIN_MESSAGE_MAP(CKeylock, CCmdTarget)
END_MESSAGE_MAP()

// Entries carry no DISPID of their own: each is numbered by its place, 1 to
// 14, so control objects that cached the numbers depend on this order.
// Never reorder, insert or remove an entry.
BEGIN_DISPATCH_MAP(CKeylock, CCmdTarget)
  DISP_FUNCTION(CKeylock, "GetPropertyNumber", GetPropertyNumber, VT_I4, VTS_I4)
  DISP_FUNCTION(CKeylock, "SetPropertyNumber", SetPropertyNumber, VT_EMPTY, VTS_I4 VTS_I4)
  DISP_FUNCTION(CKeylock, "GetPropertyString", GetPropertyString, VT_BSTR, VTS_I4)
  DISP_FUNCTION(CKeylock, "SetPropertyString", SetPropertyString, VT_EMPTY, VTS_I4 VTS_BSTR)
  DISP_FUNCTION(CKeylock, "OpenService", OpenService, VT_I4, VTS_BSTR VTS_BSTR VTS_DISPATCH)
  DISP_FUNCTION(CKeylock, "Close", Close, VT_I4, VTS_NONE)
  DISP_FUNCTION(CKeylock, "Claim", Claim, VT_I4, VTS_I4)
  DISP_FUNCTION(CKeylock, "Release", Release, VT_I4, VTS_NONE)
  DISP_FUNCTION(CKeylock, "CheckHealth", CheckHealth, VT_I4, VTS_I4)
  DISP_FUNCTION(CKeylock, "DirectIO", DirectIO, VT_I4, VTS_I4 VTS_PI4 VTS_PBSTR)
  DISP_FUNCTION(CKeylock, "COFreezeEvents", COFreezeEvents, VT_I4, VTS_BOOL)
  DISP_FUNCTION(CKeylock, "WaitForKeylockChange", WaitForKeylockChange, VT_I4, VTS_I4 VTS_I4)
  DISP_FUNCTION(CKeylock, "PosEventMessage", PosEventMessage, VT_EMPTY, VTS_I4 VTS_I4 VTS_I4)
  DISP_FUNCTION(CKeylock, "StartThread", StartThread, VT_I4, VTS_NONE)
END_DISPATCH_MAP()

// CCmdTarget answers IUnknown and IDispatch itself; the class's own dispatch
// IID leads to the same implementation.
BEGIN_INTERFACE_MAP(CKeylock, CCmdTarget)
  INTERFACE_PART(CKeylock, IID_IKeylock, Dispatch)
END_INTERFACE_MAP()
