// The statistics of the UnifiedPOS 1.16 level and its two firmware methods.
//
// The counts of a device live in its device entry, one place for every
// process that opens it: the REG_BINARY value "Counts" of the key
// "Statistics" below HKLM\<OPOS Keylock root>\<device>, one unsigned 64-bit
// little-endian number per statistic in the order of kStatistics (the hours
// powered as milliseconds) and last the position last counted (so that a
// turn that two services see counts once), and beside it "InstallationDate"
// (REG_SZ, the day of the first count). Every change reads the value, changes it and
// writes it back whole with one RegSetValueExA, so a process killed at any
// moment leaves the old counts or the new ones; and it does so holding the
// key "Statistics\Writer", which only one writer can create (the registry
// says whether a key was created or opened), so changes from several
// processes, or threads, never lose one another's counts. A writer killed
// while holding it leaves the key behind with the moment it was taken
// ("Since"); it is taken over once it is older than kStaleWriterMs.
//
// In the process the counts gather in CKeylock::m_PendingCounts (atomic:
// the poller adds, any thread takes them out) until a flush adds them to the
// store: right after a turn, at most once a second while readings fail, and
// before every statistics method and Close.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "opos/Opos.h"
#include "service/Keylock.h"
#include "trace/Trace.h"

namespace {

struct Statistic {
  const char* name;
  bool upos;  // UnifiedPOS-defined ("U_"); else the manufacturer's ("M_")
};
// The order of the stored numbers; never reorder, only append.
constexpr Statistic kStatistics[KEYLOCK_STATISTIC_COUNT] = {
    {"HoursPoweredCount", true},       {"CommunicationErrorCount", true}, {"LockPositionChangeCount", true},
    {"LockPositionCount", false},      {"NormalPositionCount", false},    {"SupervisorPositionCount", false},
};
constexpr ULONGLONG kMsPerHour = 3600000;
// The stored numbers: the statistics, then the position last counted.
constexpr int kStoredLast = KEYLOCK_STATISTIC_COUNT;
constexpr int kStored = KEYLOCK_STATISTIC_COUNT + 1;
using CStoredCounts = ULONGLONG[kStored];
constexpr ULONGLONG kStaleWriterMs = 2000;
constexpr ULONGLONG kWriterWaitMs = 5000;

int StatisticIndex(const std::string& name) {
  for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i)
    if (name == kStatistics[i].name) return i;
  return -1;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The names of a comma-separated list, trimmed; "" gives none.
std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> items;
  const std::string all = text != NULL ? text : "";
  size_t start = 0;
  while (start <= all.size() && !all.empty()) {
    const size_t comma = all.find(',', start);
    items.push_back(Trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// The statistics a name selects: "" every one, "U_" the UnifiedPOS ones,
// "M_" the manufacturer's, else the one of that name. False for an unknown
// name.
bool Select(const std::string& name, bool (&selected)[KEYLOCK_STATISTIC_COUNT]) {
  if (name.empty() || name == "U_" || name == "M_") {
    for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i)
      if (name.empty() || kStatistics[i].upos == (name == "U_")) selected[i] = true;
    return true;
  }
  const int i = StatisticIndex(name);
  if (i < 0) return false;
  selected[i] = true;
  return true;
}

// A count as UpdateStatistics takes it: decimal digits only.
bool ParseCount(const std::string& text, ULONGLONG* value) {
  if (text.empty() || text.size() > 18) return false;
  ULONGLONG n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<ULONGLONG>(c - '0');
  }
  *value = n;
  return true;
}

std::string StatisticsKeyPath(const CString& device) {
  return std::string(OPOS_KEYLOCK_REGISTRY_ROOT) + "\\" + static_cast<LPCSTR>(device) + "\\Statistics";
}

void XmlEscapeInto(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c; break;
    }
  }
}

// Holds a critical section for its scope.
class CHeld {
 public:
  explicit CHeld(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~CHeld() { LeaveCriticalSection(&m_cs); }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};

}  // namespace

// The store of one device, held for one change (the writer key taken) or
// not held at all. Touches only the registry.
class CStatisticsStore {
 public:
  explicit CStatisticsStore(const CString& device) : m_Path(StatisticsKeyPath(device)) {}
  ~CStatisticsStore() { Leave(); }
  CStatisticsStore(const CStatisticsStore&) = delete;
  CStatisticsStore& operator=(const CStatisticsStore&) = delete;

  // Takes the writer key, waiting for another writer; FALSE when it cannot
  // be had within kWriterWaitMs or the key cannot be made at all.
  BOOL Enter() {
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &m_hKey, NULL) !=
        ERROR_SUCCESS) {
      m_hKey = NULL;
      return FALSE;
    }
    const ULONGLONG end = GetTickCount64() + kWriterWaitMs;
    for (;;) {
      HKEY hWriter = NULL;
      DWORD disposition = 0;
      // A registry busy with another writer's change may refuse for a moment:
      // tried again within the bound.
      if (RegCreateKeyExA(m_hKey, "Writer", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &hWriter, &disposition) !=
          ERROR_SUCCESS) {
        if (GetTickCount64() >= end) return FALSE;
        Sleep(1);
        continue;
      }
      const ULONGLONG now = GetTickCount64();
      if (disposition == REG_CREATED_NEW_KEY) {
        RegSetValueExA(hWriter, "Since", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&now), sizeof(now));
        RegCloseKey(hWriter);
        m_bHeld = TRUE;
        return TRUE;
      }
      // Another writer's, or one that a killed writer left behind.
      ULONGLONG since = 0;
      DWORD size = sizeof(since), type = REG_NONE;
      const bool dated = RegQueryValueExA(hWriter, "Since", NULL, &type, reinterpret_cast<BYTE*>(&since), &size) ==
                             ERROR_SUCCESS &&
                         type == REG_BINARY && size == sizeof(since);
      RegCloseKey(hWriter);
      // A Since ahead of this tick count is from before the last restart.
      if (dated && (now > since + kStaleWriterMs || since > now)) DeleteStaleWriter(since);
      if (now >= end) return FALSE;
      Sleep(1);
    }
  }
  // Deletes the writer key only while it still carries the stale Since: a
  // waiter that took it over meanwhile has made a new one, which stays. (The
  // registry has no compare-and-delete: two waiters that look at the same
  // moment may still both delete; the window is one query long.)
  void DeleteStaleWriter(ULONGLONG since) {
    HKEY hWriter = NULL;
    if (RegOpenKeyExA(m_hKey, "Writer", 0, KEY_QUERY_VALUE, &hWriter) != ERROR_SUCCESS) return;
    ULONGLONG again = 0;
    DWORD size = sizeof(again), type = REG_NONE;
    const bool same = RegQueryValueExA(hWriter, "Since", NULL, &type, reinterpret_cast<BYTE*>(&again), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_BINARY && size == sizeof(again) && again == since;
    RegCloseKey(hWriter);
    if (same) RegDeleteKeyA(m_hKey, "Writer");
  }
  void Leave() {
    if (m_bHeld) RegDeleteKeyA(m_hKey, "Writer");
    m_bHeld = FALSE;
    if (m_hKey != NULL) RegCloseKey(m_hKey);
    m_hKey = NULL;
  }

  // The stored counts (all 0 where there are none, or they are damaged).
  void Read(ULONGLONG (&counts)[kStored]) {
    for (ULONGLONG& c : counts) c = 0;
    HKEY hKey = m_hKey;
    if (hKey == NULL && RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
      return;
    BYTE data[8 * kStored] = {};
    DWORD size = sizeof(data), type = REG_NONE;
    // A shorter value comes from a build with fewer statistics: those it
    // has count, the rest start at 0.
    if (RegQueryValueExA(hKey, "Counts", NULL, &type, data, &size) == ERROR_SUCCESS && type == REG_BINARY &&
        size % 8 == 0)
      for (DWORD i = 0; i < size / 8 && i < static_cast<DWORD>(kStored); ++i)
        for (int b = 7; b >= 0; --b) counts[i] = (counts[i] << 8) | data[i * 8 + b];
    if (hKey != m_hKey) RegCloseKey(hKey);
  }
  // Writes the counts whole; the installation date with the first.
  BOOL Write(const ULONGLONG (&counts)[kStored]) {
    if (!m_bHeld) return FALSE;
    BYTE data[8 * kStored];
    for (int i = 0; i < kStored; ++i)
      for (int b = 0; b < 8; ++b) data[i * 8 + b] = static_cast<BYTE>((counts[i] >> (8 * b)) & 0xFF);
    if (RegQueryValueExA(m_hKey, "InstallationDate", NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
      SYSTEMTIME t;
      GetLocalTime(&t);
      char date[32];
      std::snprintf(date, sizeof(date), "%04u-%02u-%02u", static_cast<unsigned>(t.wYear),
                    static_cast<unsigned>(t.wMonth), static_cast<unsigned>(t.wDay));
      RegSetValueExA(m_hKey, "InstallationDate", 0, REG_SZ, reinterpret_cast<const BYTE*>(date),
                     static_cast<DWORD>(std::strlen(date) + 1));
    }
    return RegSetValueExA(m_hKey, "Counts", 0, REG_BINARY, data, sizeof(data)) == ERROR_SUCCESS ? TRUE : FALSE;
  }
  std::string InstallationDate() {
    char date[32] = {};
    DWORD size = sizeof(date) - 1, type = REG_NONE;
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_Path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return "";
    const bool ok = RegQueryValueExA(hKey, "InstallationDate", NULL, &type, reinterpret_cast<BYTE*>(date), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(hKey);
    return ok ? date : "";
  }

 private:
  std::string m_Path;
  HKEY m_hKey = NULL;
  BOOL m_bHeld = FALSE;
};

BOOL CKeylock::AtUpos116() const { return m_UposRelease == KEYLOCK_SO_RELEASE_1_16 ? TRUE : FALSE; }

void CKeylock::CountStatistic(LONG Statistic) {
  if (AtUpos116() && Statistic >= 0 && Statistic < KEYLOCK_STATISTIC_COUNT) ++m_PendingCounts[Statistic];
}

void CKeylock::CountTurn(LONG Position) {
  if (AtUpos116() && Position >= LOCK_KP_LOCK && Position <= LOCK_KP_SUPR) m_PendingTurn = Position;
}

void CKeylock::NoteStartingPosition(LONG Position) {
  if (AtUpos116() && Position >= LOCK_KP_LOCK && Position <= LOCK_KP_SUPR) m_PendingStart = Position;
}

BOOL CKeylock::FlushStatistics() {
  if (!AtUpos116()) return TRUE;
  const CHeld held(m_StatisticsLock);
  // The powered time since the last flush, while the service is open.
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG since = m_PoweredSince.exchange(State == OPOS_S_IDLE ? now : 0);
  ULONGLONG adds[KEYLOCK_STATISTIC_COUNT];
  const LONG start = m_PendingStart.exchange(0), turn = m_PendingTurn.exchange(0);
  bool any = (since != 0 && now > since) || start != 0 || turn != 0;
  for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i) {
    adds[i] = static_cast<ULONGLONG>(m_PendingCounts[i].exchange(0));
    any = any || adds[i] != 0;
  }
  if (since != 0 && now > since) adds[KEYLOCK_STAT_HOURS_POWERED] += now - since;
  m_LastStatisticsFlush = now;
  if (!any) return TRUE;
  CStatisticsStore store(m_StatisticsDevice);
  ULONGLONG counts[kStored];
  BOOL ok = store.Enter();
  if (ok) {
    store.Read(counts);
    for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i) counts[i] += adds[i];
    if (start != 0) counts[kStoredLast] = static_cast<ULONGLONG>(start);
    // A turn another service on the device counted already is not counted again.
    if (turn != 0 && counts[kStoredLast] != static_cast<ULONGLONG>(turn)) {
      ++counts[KEYLOCK_STAT_LOCK_POSITION_CHANGE];
      ++counts[KEYLOCK_STAT_LOCK_POSITION + turn - 1];
    }
    if (turn != 0) counts[kStoredLast] = static_cast<ULONGLONG>(turn);
    ok = store.Write(counts);
  }
  if (!ok) {
    // Kept for the next flush rather than lost.
    TraceBasic(m_TraceFile, "%s: statistics of %s could not be written\n", static_cast<LPCSTR>(m_StatisticsDevice));
    for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i) m_PendingCounts[i] += static_cast<LONG>(adds[i]);
    LONG none = 0;
    if (turn != 0) m_PendingTurn.compare_exchange_strong(none, turn);
    none = 0;
    if (start != 0) m_PendingStart.compare_exchange_strong(none, start);
  }
  return ok;
}

void CKeylock::FlushStatisticsNowAndThen() {
  if (AtUpos116() && GetTickCount64() >= m_LastStatisticsFlush + 1000) FlushStatistics();
}

// Checks a statistics method may run: open and at the 1.16 level; its
// result when it may not, else 0.
LONG CKeylock::StatisticsAllowed() const {
  if (State != OPOS_S_IDLE) return OPOS_E_CLOSED;
  return AtUpos116() ? OPOS_SUCCESS : OPOS_E_ILLEGAL;
}

LONG CKeylock::StatisticsResult(LONG rc) {
  ResultCodeExtended = rc == OPOS_E_EXTENDED ? OPOS_ESTATS_ERROR : 0;
  return SetResult(rc);
}

LONG CKeylock::ChangeStatistics(const char* Method, LPCSTR Buffer, bool Update) {
  TraceBasic(m_TraceFile, "%s: %s entered (%s)\n", Method, Buffer != NULL ? Buffer : "");
  LONG rc = StatisticsAllowed();
  // Everything is checked before anything changes: a bad name or value
  // changes no count.
  bool selected[KEYLOCK_STATISTIC_COUNT] = {};
  ULONGLONG values[KEYLOCK_STATISTIC_COUNT] = {};
  if (rc == OPOS_SUCCESS) {
    const std::vector<std::string> items = SplitList(Buffer);
    if (items.empty() && !Update) Select("", selected);
    if (items.empty() && Update) rc = OPOS_E_EXTENDED;
    for (const std::string& item : items) {
      std::string name = item;
      ULONGLONG value = 0;
      if (Update) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos || !ParseCount(Trim(item.substr(eq + 1)), &value)) {
          rc = OPOS_E_EXTENDED;
          break;
        }
        name = Trim(item.substr(0, eq));
        // An update of "" would be every statistic: only the named groups count.
        if (name.empty()) {
          rc = OPOS_E_EXTENDED;
          break;
        }
      }
      bool these[KEYLOCK_STATISTIC_COUNT] = {};
      if (!Select(name, these)) {
        rc = OPOS_E_EXTENDED;
        break;
      }
      for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i)
        if (these[i]) {
          selected[i] = true;
          values[i] = i == KEYLOCK_STAT_HOURS_POWERED ? value * kMsPerHour : value;
        }
    }
  }
  if (rc == OPOS_SUCCESS) {
    const CHeld held(m_StatisticsLock);
    // What this process counted so far goes in first, so the change applies
    // to everything counted before it.
    FlushStatistics();
    CStatisticsStore store(m_StatisticsDevice);
    ULONGLONG counts[kStored];
    if (store.Enter()) {
      store.Read(counts);
      for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i)
        if (selected[i]) counts[i] = values[i];
      if (!store.Write(counts)) rc = OPOS_E_FAILURE;
    } else {
      rc = OPOS_E_FAILURE;
    }
  }
  TraceBasic(m_TraceFile, "%s: %s returning, rc=%d\n", Method, static_cast<int>(rc));
  return StatisticsResult(rc);
}

LONG CKeylock::ResetStatistics(LPCSTR StatisticsBuffer) {
  return ChangeStatistics("ResetStatistics", StatisticsBuffer, false);
}

LONG CKeylock::UpdateStatistics(LPCSTR StatisticsBuffer) {
  return ChangeStatistics("UpdateStatistics", StatisticsBuffer, true);
}

LONG CKeylock::RetrieveStatistics(BSTR* pStatisticsBuffer) {
  std::string asked;
  if (pStatisticsBuffer != NULL && *pStatisticsBuffer != NULL) {
    const int n = WideCharToMultiByte(CP_ACP, 0, *pStatisticsBuffer, static_cast<int>(SysStringLen(*pStatisticsBuffer)),
                                      NULL, 0, NULL, NULL);
    asked.resize(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0)
      WideCharToMultiByte(CP_ACP, 0, *pStatisticsBuffer, static_cast<int>(SysStringLen(*pStatisticsBuffer)),
                          &asked[0], n, NULL, NULL);
  }
  TraceBasic(m_TraceFile, "%s: RetrieveStatistics entered (%s)\n", asked.c_str());
  LONG rc = pStatisticsBuffer == NULL ? OPOS_E_ILLEGAL : StatisticsAllowed();
  if (rc == OPOS_SUCCESS) {
    const CHeld held(m_StatisticsLock);
    FlushStatistics();
    CStatisticsStore store(m_StatisticsDevice);
    ULONGLONG counts[kStored];
    store.Read(counts);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<UPOSStat version=\"1.16.0\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:noNamespaceSchemaLocation=\"UPOSStat.xsd\">\n"
        "  <Event>\n    <Parameter>\n      <Name>RequestedStatistic</Name>\n      <Value>";
    XmlEscapeInto(xml, asked);
    xml += "</Value>\n    </Parameter>\n  </Event>\n  <Equipment>\n"
           "    <UnifiedPOSVersion>1.16</UnifiedPOSVersion>\n"
           "    <DeviceCategory UPOS=\"Keylock\"/>\n"
           "    <ManufacturerName>" KEYLOCK_MANUFACTURER "</ManufacturerName>\n"
           "    <ModelName>" KEYLOCK_DEVICE_NAME "</ModelName>\n"
           "    <SerialNumber></SerialNumber>\n"
           "    <FirmwareRevision></FirmwareRevision>\n"
           "    <Interface>";
    xml += m_Platform == PLATFORM_NT ? "port driver " GPD_DEVICE_NAME : "I/O ports 0x240/0x241";
    xml += "</Interface>\n    <InstallationDate>";
    XmlEscapeInto(xml, store.InstallationDate());
    xml += "</InstallationDate>\n  </Equipment>\n";
    // The statistics asked for, in the order asked, each once; an unknown
    // name comes back with an empty value.
    bool listed[KEYLOCK_STATISTIC_COUNT] = {};
    std::vector<std::string> names = SplitList(asked.c_str());
    if (names.empty()) names.push_back("");
    for (const std::string& name : names) {
      bool these[KEYLOCK_STATISTIC_COUNT] = {};
      if (!Select(name, these)) {
        xml += "  <Parameter>\n    <Name>";
        XmlEscapeInto(xml, name);
        xml += "</Name>\n    <Value></Value>\n  </Parameter>\n";
        continue;
      }
      for (int i = 0; i < KEYLOCK_STATISTIC_COUNT; ++i) {
        if (!these[i] || listed[i]) continue;
        listed[i] = true;
        const ULONGLONG value = i == KEYLOCK_STAT_HOURS_POWERED ? counts[i] / kMsPerHour : counts[i];
        const char* element = kStatistics[i].upos ? "Parameter" : "ManufacturerSpecific";
        char line[160];
        std::snprintf(line, sizeof(line), "  <%s>\n    <Name>%s</Name>\n    <Value>%llu</Value>\n  </%s>\n",
                      element, kStatistics[i].name, static_cast<unsigned long long>(value), element);
        xml += line;
      }
    }
    xml += "</UPOSStat>\n";
    const int n = MultiByteToWideChar(CP_ACP, 0, xml.c_str(), static_cast<int>(xml.size()), NULL, 0);
    BSTR text = SysAllocStringLen(NULL, static_cast<UINT>(n));
    if (text != NULL) {
      MultiByteToWideChar(CP_ACP, 0, xml.c_str(), static_cast<int>(xml.size()), text, n);
      SysFreeString(*pStatisticsBuffer);
      *pStatisticsBuffer = text;
    } else {
      rc = OPOS_E_FAILURE;
    }
  }
  TraceBasic(m_TraceFile, "%s: RetrieveStatistics returning, rc=%d\n", static_cast<int>(rc));
  return StatisticsResult(rc);
}

LONG CKeylock::CompareFirmwareVersion(LPCSTR FirmwareFileName, LONG* pResult) {
  TraceBasic(m_TraceFile, "%s: CompareFirmwareVersion entered (%s)\n", FirmwareFileName != NULL ? FirmwareFileName : "");
  // The key switch has no firmware (CapCompareFirmwareVersion is FALSE).
  TraceBasic(m_TraceFile, "%s: CompareFirmwareVersion returning, rc=%d\n", static_cast<int>(OPOS_E_ILLEGAL));
  return SetResult(OPOS_E_ILLEGAL);
}

LONG CKeylock::UpdateFirmware(LPCSTR FirmwareFileName) {
  TraceBasic(m_TraceFile, "%s: UpdateFirmware entered (%s)\n", FirmwareFileName != NULL ? FirmwareFileName : "");
  TraceBasic(m_TraceFile, "%s: UpdateFirmware returning, rc=%d\n", static_cast<int>(OPOS_E_ILLEGAL));
  return SetResult(OPOS_E_ILLEGAL);
}
