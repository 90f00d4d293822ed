// CKeylock's property table and the four property methods it drives. Each
// row names its index, its name, how its value is read and which setter
// changes it (none: read-only); the keylock tool lists the same rows.
// Everything here runs on the caller's thread.
#include <windows.h>
#include <oleauto.h>

#include "opos/Opos.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {
// A number row's value read from a field as it is (an atomic one loaded).
template <class Field>
LONG NumberOf(const Field& field) {
  return static_cast<LONG>(field);
}
// The rows of the UnifiedPOS 1.16 level, served while the device opened
// last works at it.
BOOL ServedAt116(const CKeylock& k) { return k.AtUpos116(); }
}  // namespace

const CKeylockProperty CKeylock::s_Properties[] = {
    // Numbers.
    {PIDX_Claimed, "Claimed", [](CKeylock& k) { return NumberOf(k.Claimed); }, NULL, NULL, NULL},
    {PIDX_DeviceEnabled, "DeviceEnabled", [](CKeylock& k) { return NumberOf(k.DeviceEnabled); }, NULL,
     &CKeylock::DoDeviceEnabled, NULL},
    {PIDX_FreezeEvents, "FreezeEvents", [](CKeylock& k) { return NumberOf(k.FreezeEvents); }, NULL,
     &CKeylock::DoFreezeEvents, NULL},
    // A plain store, recorded as its own result.
    {PIDX_ResultCode, "ResultCode", [](CKeylock& k) { return NumberOf(k.ResultCode); }, NULL, &CKeylock::SetResult,
     NULL},
    {PIDX_ResultCodeExtended, "ResultCodeExtended", [](CKeylock& k) { return NumberOf(k.ResultCodeExtended); }, NULL,
     NULL, NULL},
    {PIDX_ServiceObjectVersion, "ServiceObjectVersion",
     [](CKeylock& k) { return NumberOf(k.ServiceObjectVersion); }, NULL, NULL, NULL},
    {PIDX_State, "State", [](CKeylock& k) { return NumberOf(k.State); }, NULL, NULL, NULL},
    {PIDX_BinaryConversion, "BinaryConversion", [](CKeylock& k) { return NumberOf(k.BinaryConversion); }, NULL,
     &CKeylock::DoBinaryConversion, NULL},
    {PIDX_PowerNotify, "PowerNotify", [](CKeylock& k) { return NumberOf(k.PowerNotify); }, NULL,
     &CKeylock::DoPowerNotify, NULL},
    {PIDX_PowerState, "PowerState", [](CKeylock& k) { return NumberOf(k.PowerState); }, NULL, NULL, NULL},
    {PIDX_CapPowerReporting, "CapPowerReporting", [](CKeylock& k) { return NumberOf(k.CapPowerReporting); }, NULL,
     NULL, NULL},
    // Statistics are reported and can be updated; there is no firmware.
    {PIDX_CapStatisticsReporting, "CapStatisticsReporting", [](CKeylock&) { return LONG(1); }, NULL, NULL,
     &ServedAt116},
    {PIDX_CapUpdateStatistics, "CapUpdateStatistics", [](CKeylock&) { return LONG(1); }, NULL, NULL, &ServedAt116},
    {PIDX_CapCompareFirmwareVersion, "CapCompareFirmwareVersion", [](CKeylock&) { return LONG(0); }, NULL, NULL,
     &ServedAt116},
    {PIDX_CapUpdateFirmware, "CapUpdateFirmware", [](CKeylock&) { return LONG(0); }, NULL, NULL, &ServedAt116},
    // The stored position shows only while the device is enabled.
    {PIDXLock_KeyPosition, "KeyPosition",
     [](CKeylock& k) -> LONG { return k.DeviceEnabled == 1 ? k.m_KeyPosition.load() : 0; }, NULL, NULL, NULL},
    {PIDXLock_PositionCount, "PositionCount", [](CKeylock&) { return static_cast<LONG>(KEYLOCK_POSITION_COUNT); },
     NULL, NULL, NULL},
    {PIDXLock_CapKeylockType, "CapKeylockType", [](CKeylock&) { return static_cast<LONG>(LOCK_KT_STANDARD); }, NULL,
     NULL, &ServedAt116},
    // Strings: none is writable.
    {PIDX_CheckHealthText, "CheckHealthText", NULL,
     [](CKeylock& k) {
       // CheckHealth writes it on another thread, under the lock.
       CLifeGuard guard(k);
       return CString(k.CheckHealthText);
     },
     NULL, NULL},
    {PIDX_DeviceDescription, "DeviceDescription", NULL, [](CKeylock& k) { return CString(k.DeviceDescription); },
     NULL, NULL},
    {PIDX_DeviceName, "DeviceName", NULL, [](CKeylock& k) { return CString(k.DeviceName); }, NULL, NULL},
    {PIDX_ServiceObjectDescription, "ServiceObjectDescription", NULL,
     [](CKeylock& k) { return CString(k.ServiceObjectDescription); }, NULL, NULL},
    // A standard keylock has no electronic key.
    {PIDXLock_ElectronicKeyValue, "ElectronicKeyValue", NULL, [](CKeylock&) { return CString(""); }, NULL,
     &ServedAt116},
};
const size_t CKeylock::s_PropertyCount = sizeof(s_Properties) / sizeof(s_Properties[0]);

CKeylockProperties CKeylock::Properties() { return {s_Properties, s_PropertyCount}; }

const CKeylockProperty* CKeylock::ServedProperty(LONG PropIndex) const {
  for (const CKeylockProperty& p : Properties())
    if (p.Index == PropIndex) return p.Served == NULL || p.Served(*this) ? &p : NULL;
  return NULL;
}

// The basic line that names the property a change is asked for, after the
// line with the number: "SetPropertyNumber: property 3 is DeviceEnabled", or
// why the call does nothing ("read-only", "not served"). Reads, which are
// many and change nothing, show their value without it.
void CKeylock::TracePropertyName(const char* Method, LONG PropIndex, const CKeylockProperty* Served, bool Setting) const {
  if (m_TraceFile == NULL) return;
  const char* name = NULL;
  for (const CKeylockProperty& row : Properties())
    if (row.Index == PropIndex) name = row.Name;
  if (name == NULL || Served == NULL)
    TraceBasic(m_TraceFile, "%s: %s: property %d is %s, not served\n", Method, static_cast<int>(PropIndex),
               name != NULL ? name : "no property of the service object");
  else if (Setting && (Served->Number == NULL || Served->Set == NULL))
    TraceBasic(m_TraceFile, "%s: %s: property %d is %s, read-only: ignored\n", Method, static_cast<int>(PropIndex), name);
  else
    TraceBasic(m_TraceFile, "%s: %s: property %d is %s\n", Method, static_cast<int>(PropIndex), name);
}

LONG CKeylock::GetPropertyNumber(LONG PropIndex) {
  TraceBasic(m_TraceFile, "%s: GetPropertyNumber(%d) entered\n", PropIndex);
  const CKeylockProperty* p = ServedProperty(PropIndex);
  // An index without a number row is handed back as the value; ResultCode untouched.
  const LONG value = p != NULL && p->Number != NULL ? p->Number(*this) : OPOS_E_ILLEGAL;
  TraceBasic(m_TraceFile, "%s: GetPropertyNumber(%d) returning, rc=%d\n", PropIndex, value);
  return value;
}

void CKeylock::SetPropertyNumber(LONG PropIndex, LONG Number) {
  TraceBasic(m_TraceFile, "%s: SetPropertyNumber(%d, %d) entered\n", PropIndex, Number);
  // The setters record their own result in ResultCode; read-only and unknown
  // indices are ignored and leave it alone.
  const CKeylockProperty* p = ServedProperty(PropIndex);
  TracePropertyName("SetPropertyNumber", PropIndex, p, true);
  if (p != NULL && p->Number != NULL && p->Set != NULL) (this->*(p->Set))(Number);
  TraceBasic(m_TraceFile, "%s: SetPropertyNumber(%d, %d) returning\n", PropIndex, Number);
}

BSTR CKeylock::GetPropertyString(LONG PropIndex) {
  TraceBasic(m_TraceFile, "%s: GetPropertyString(%d)\n", PropIndex);
  const CKeylockProperty* p = ServedProperty(PropIndex);
  const CString text = p != NULL && p->Text != NULL ? p->Text(*this) : CString("[Error]");
  TraceBasic(m_TraceFile, "%s: GetPropertyString(%d) String='%s'\n", PropIndex, static_cast<LPCSTR>(text));
  return text.AllocSysString();
}

void CKeylock::SetPropertyString(LONG PropIndex, LPCSTR String) {
  // No string property is writable: nothing changes and nothing is traced.
}
