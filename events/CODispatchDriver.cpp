// Calls into the control object's dispatch interface.
#include "events/CODispatchDriver.h"

namespace {
// Parameter-type bytes of InvokeHelper: VTS_I4 is 0x03, VTS_PI4 0x43,
// VTS_PBSTR 0x48; each list ends with a zero byte.
const BYTE kStatusUpdateParams[] = {0x03, 0x00};
const BYTE kDirectIOParams[] = {0x03, 0x43, 0x48, 0x00};
}  // namespace

void CCODispatchDriver::SODirectIO(LONG EventNumber, LONG* pData, BSTR* pString) {
  InvokeHelper(m_dispidSODirectIO, DISPATCH_METHOD, VT_EMPTY, NULL, kDirectIOParams, EventNumber, pData, pString);
}

void CCODispatchDriver::SOStatusUpdate(LONG Data) {
  InvokeHelper(m_dispidSOStatusUpdate, DISPATCH_METHOD, VT_EMPTY, NULL, kStatusUpdateParams, Data);
}
