// OPOS 1.4 vocabulary used by the Keylock service object: result codes,
// states, key positions, property indices and identifying texts. Every value
// is an OPOS long (signed 32-bit).
#pragma once
#include <cstdint>

// Result codes.
constexpr int32_t OPOS_SUCCESS = 0;
constexpr int32_t OPOS_E_CLOSED = 101;
constexpr int32_t OPOS_E_NOSERVICE = 104;
constexpr int32_t OPOS_E_DISABLED = 105;
constexpr int32_t OPOS_E_ILLEGAL = 106;
constexpr int32_t OPOS_E_NOHARDWARE = 107;
constexpr int32_t OPOS_E_FAILURE = 111;
constexpr int32_t OPOS_E_TIMEOUT = 112;

// Device states.
constexpr int32_t OPOS_S_CLOSED = 1;
constexpr int32_t OPOS_S_IDLE = 2;

// Key positions.
constexpr int32_t LOCK_KP_ANY = 0;
// These three values equal what DecodeKeySwitch returns. Its 0 for an unreadable position
// coincides with LOCK_KP_ANY, so test for 0 before storing a result as a key position.
constexpr int32_t LOCK_KP_LOCK = 1;
constexpr int32_t LOCK_KP_NORM = 2;
constexpr int32_t LOCK_KP_SUPR = 3;

// Power reporting: what the device reports (CapPowerReporting), whether the
// application asked for it (PowerNotify) and the states it is told of
// (PowerState, and the status update that announces a change).
constexpr int32_t OPOS_PS_UNKNOWN = 2000;
constexpr int32_t OPOS_PS_ONLINE = 2001;
constexpr int32_t OPOS_PS_OFF = 2002;
constexpr int32_t OPOS_PS_OFFLINE = 2003;
constexpr int32_t OPOS_PS_OFF_OFFLINE = 2004;
constexpr int32_t OPOS_PR_NONE = 0;
constexpr int32_t OPOS_PR_STANDARD = 1;
constexpr int32_t OPOS_PR_ADVANCED = 2;
constexpr int32_t OPOS_PN_DISABLED = 0;
constexpr int32_t OPOS_PN_ENABLED = 1;

// Other property values.
constexpr int32_t OPOS_BC_NONE = 0;
constexpr int32_t OPOS_BC_NIBBLE = 1;
constexpr int32_t OPOS_BC_DECIMAL = 2;
constexpr int32_t OPOS_CH_INTERNAL = 1;
constexpr int32_t OPOS_CH_EXTERNAL = 2;
constexpr int32_t OPOS_CH_INTERACTIVE = 3;
// ServiceObjectVersion is major * 1000000 + minor * 1000 + build: the release
// of the level a device works at, plus the build (the project version's last
// number).
constexpr int32_t KEYLOCK_SO_RELEASE_1_4 = 1004000;
constexpr int32_t KEYLOCK_SO_RELEASE_1_16 = 1016000;
// Counts lock, normal and supervisor; LOCK_KP_ANY is a wildcard, not a position.
constexpr int32_t KEYLOCK_POSITION_COUNT = 3;

// Statistics (UnifiedPOS 1.8): the extended result and its ResultCodeExtended.
constexpr int32_t OPOS_E_EXTENDED = 114;
constexpr int32_t OPOS_ESTATS_ERROR = 280;
constexpr int32_t LOCK_KT_STANDARD = 1;

// Property indices.
constexpr int32_t PIDX_Claimed = 1;
constexpr int32_t PIDX_DataEventEnabled = 2;  // not served
constexpr int32_t PIDX_DeviceEnabled = 3;
constexpr int32_t PIDX_FreezeEvents = 4;
constexpr int32_t PIDX_ResultCode = 6;
constexpr int32_t PIDX_ResultCodeExtended = 7;
constexpr int32_t PIDX_ServiceObjectVersion = 8;
constexpr int32_t PIDX_State = 9;
constexpr int32_t PIDX_BinaryConversion = 11;
constexpr int32_t PIDX_PowerNotify = 13;
constexpr int32_t PIDX_PowerState = 14;
constexpr int32_t PIDX_CapPowerReporting = 501;
constexpr int32_t PIDX_CapStatisticsReporting = 502;
constexpr int32_t PIDX_CapUpdateStatistics = 503;
constexpr int32_t PIDX_CapCompareFirmwareVersion = 504;
constexpr int32_t PIDX_CapUpdateFirmware = 505;
constexpr int32_t PIDXLock_KeyPosition = 4001;
constexpr int32_t PIDXLock_PositionCount = 4002;
constexpr int32_t PIDXLock_CapKeylockType = 4501;
constexpr int32_t PIDXLock_ElectronicKeyValue = 1004001;
constexpr int32_t PIDX_CheckHealthText = 1000001;
constexpr int32_t PIDX_DeviceDescription = 1000002;
constexpr int32_t PIDX_DeviceName = 1000003;
constexpr int32_t PIDX_ServiceObjectDescription = 1000004;

// Identifying texts.
#define KEYLOCK_SO_DESCRIPTION "Varnok OPOS Ver 1.4 Tellum KeyLock Service Object"
#define KEYLOCK_DEVICE_DESCRIPTION "Varnok KeyLock"
#define KEYLOCK_DEVICE_NAME "Varnok KeyLock"
#define KEYLOCK_MANUFACTURER "Varnok"
// Holds no hive name, so registry calls must supply the root key separately.
#define OPOS_KEYLOCK_REGISTRY_ROOT "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock"
#define KEYLOCK_TRACE_TAG "KYLSO"
#define KEYLOCK_PROGID "ZOROPOS.RIZEZ232.SO"
