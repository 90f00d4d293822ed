// The Live test page: opens a device entry through the installed service
// object as a control object does (CLSIDFromProgID, CoCreateInstance,
// OpenService with this page's own SODirectIO/SOStatusUpdate callbacks),
// shows the key position large, lists each status update with its time,
// and drives the device: enable/disable, freeze, CheckHealth at each level,
// the trace log.
//
// The service object calls back on this (the UI) thread from inside its
// window message dispatch, so the page's controls are updated in the
// callback itself. A device entry with power reporting gets PowerNotify 1
// before it is enabled: the service object then tells when the key switch
// can no longer be read and when it can again, each as a power state row
// beside the turns. Besides, a timer reads the key switch register through
// the port driver for the raw byte; where the open device reports no power
// states, the same reading notices the driver going away or coming back, so
// the window says so all the same.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ControlCallbacks.h"
#include "DispatchCalls.h"
#include "ErrorText.h"
#include "PortDriver.h"
#include "Setup.h"
#include "SetupIds.h"
#include "hardware/PortIo.h"
#include "opos/Opos.h"
#include "trace/Trace.h"

namespace {

constexpr UINT_PTR kTimer = 1;
constexpr UINT kTimerMs = 200;

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return wide;
}

std::string Narrow(const OLECHAR* wide) {
  if (wide == nullptr) return "";
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
  if (n <= 1) return "";
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, &text[0], n, NULL, NULL);
  text.resize(static_cast<size_t>(n - 1));
  return text;
}

const char* PowerName(LONG state) {
  switch (state) {
    case OPOS_PS_UNKNOWN: return "unknown";
    case OPOS_PS_ONLINE: return "online";
    case OPOS_PS_OFF: return "off";
    case OPOS_PS_OFFLINE: return "offline";
    case OPOS_PS_OFF_OFFLINE: return "off-offline";
    default: return "?";
  }
}

// The control object's callbacks, as the service object binds them by
// name. It lives inside the page's state for as long as the page, longer
// than any open service. Called on the UI thread only.
class LiveControl : public ControlCallbacks {
 public:
  explicit LiveControl(HWND page) : m_Page(page) {}

  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (names == NULL || ids == NULL || count == 0) return E_INVALIDARG;
    static const wchar_t* const kNames[] = {L"SODirectIO", L"SOStatusUpdate", L"SOData", L"SOError",
                                            L"SOOutputComplete", L"SOProcessID"};
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (size_t n = 0; n < sizeof kNames / sizeof kNames[0]; ++n)
      if (names[0] != NULL && lstrcmpiW(names[0], kNames[n]) == 0) {
        ids[0] = static_cast<DISPID>(n + 1);
        return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
      }
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == kStatusUpdate && params != NULL && params->cArgs == 1) {
      VARIANT data;
      VariantInit(&data);
      if (FAILED(VariantChangeType(&data, &params->rgvarg[0], 0, VT_I4))) return DISP_E_TYPEMISMATCH;
      SendMessageA(m_Page, WM_SETUP_STATUS, static_cast<WPARAM>(data.lVal), 0);
      return S_OK;
    }
    // The others are offered, as every control object does; a keylock sends
    // none of them.
    if (id >= 1 && id <= 6) return S_OK;
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  static constexpr DISPID kStatusUpdate = 2;
  HWND m_Page;
};

// The page's state: the service object and what the window last showed.
// Owned by the page window (DWLP_USER); the UI thread only.
struct LivePage {
  explicit LivePage(HWND window) : page(window), control(window) {}
  HWND page;
  LiveControl control;
  IDispatch* service = NULL;  // one reference while created
  bool open = false;
  // Inside an Open or Close, whose call into the service object may
  // dispatch messages while it waits: the window takes no input meanwhile
  // (BusyCall), and a page destroyed meanwhile is marked gone and freed by
  // that call once it returns.
  bool busy = false;
  bool gone = false;
  bool haveTarget = false;
  LiveTarget target{{0, 0, false}, "", 0};
  HWND events = NULL;
  HFONT bigFont = NULL;
  Layout layout;
  // The port driver as the timer reads it.
  HANDLE driver = INVALID_HANDLE_VALUE;
  int driverUp = -1;  // -1 not yet read, 0 unreachable, 1 reachable
  std::string driverWhy;
  LONG lastPower = -1;
  // The open device sends its power states (PowerNotify 1 took, enabled):
  // the page's own reading of the driver then lists nothing of its own.
  bool powerReported = false;
};

// ---- Calls by name, as a control object makes them -------------------------

LONG Number(LivePage& p, LONG index) { return CallLong(p.service, L"GetPropertyNumber", {LongArg(index)}); }

std::string Text(LivePage& p, LONG index) {
  VARIANT result;
  std::string text;
  if (SUCCEEDED(CallByName(p.service, L"GetPropertyString", {LongArg(index)}, &result)) && result.vt == VT_BSTR)
    text = Narrow(result.bstrVal);
  VariantClear(&result);
  return text;
}

// ---- What the page shows ---------------------------------------------------------

void Event(LivePage& p, const std::string& what, const std::string& detail) {
  const int row = AddRow(p.events, {TimeOfDay(), what, detail});
  if (row >= 0) SendMessageA(p.events, LVM_ENSUREVISIBLE, row, FALSE);
}

void Status(LivePage& p, const std::string& text) { SetDlgItemTextA(p.page, IDC_LIVE_STATUS, text.c_str()); }

void ShowPosition(LivePage& p, LONG position) {
  const char* name = position == 0 ? "none" : PositionName(position);
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  SetDlgItemTextA(p.page, IDC_LIVE_POSITION, upper.c_str());
}

void ShowPower(LivePage& p) {
  if (!p.open) {
    SetDlgItemTextA(p.page, IDC_LIVE_POWER, "Power state: -");
    p.powerReported = false;
    return;
  }
  const LONG state = Number(p, PIDX_PowerState);
  const LONG reporting = Number(p, PIDX_CapPowerReporting);
  p.powerReported = reporting != OPOS_PR_NONE && Number(p, PIDX_PowerNotify) == 1 && Number(p, PIDX_DeviceEnabled) != 0;
  std::string text = "Power state: " + std::string(PowerName(state)) + " (" + std::to_string(state) + ")";
  if (reporting == OPOS_PR_NONE)
    text += ", the device reports no power states";
  else
    text += std::string(", reported by the device (") + (reporting == OPOS_PR_ADVANCED ? "advanced" : "standard") +
            (p.powerReported ? ")" : ", while enabled)");
  SetDlgItemTextA(p.page, IDC_LIVE_POWER, text.c_str());
  p.lastPower = state;
}

void UpdateControls(LivePage& p) {
  const bool open = p.open;
  EnableWindow(GetDlgItem(p.page, IDC_LIVE_OPEN), p.haveTarget && !open);
  EnableWindow(GetDlgItem(p.page, IDC_LIVE_CLOSE), open);
  for (int id : {IDC_LIVE_ENABLE, IDC_LIVE_FREEZE, IDC_LIVE_HEALTH, IDC_LIVE_LEVEL})
    EnableWindow(GetDlgItem(p.page, id), open);
  if (open) {
    CheckDlgButton(p.page, IDC_LIVE_ENABLE, Number(p, PIDX_DeviceEnabled) != 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(p.page, IDC_LIVE_FREEZE, Number(p, PIDX_FreezeEvents) != 0 ? BST_CHECKED : BST_UNCHECKED);
  }
  ShowPower(p);
}

void MakeBigFont(LivePage& p) {
  HWND label = GetDlgItem(p.page, IDC_LIVE_POSITION);
  RECT r;
  GetClientRect(label, &r);
  const int height = (r.bottom - r.top) * 7 / 10;
  if (height <= 0) return;
  HFONT font = CreateFontA(-height, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
  if (font == NULL) return;
  SendMessageA(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (p.bigFont != NULL) DeleteObject(p.bigFont);
  p.bigFont = font;
}

// ---- The port driver, read by the page itself ------------------------------------

void ReadDriver(LivePage& p) {
  if (p.driver == INVALID_HANDLE_VALUE) {
    p.driver = CreateFileA(GPD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
  }
  BYTE raw = 0;
  std::string why;
  bool up = false;
  if (p.driver == INVALID_HANDLE_VALUE) {
    why = std::string("does not open") + DriverTargetNote() + ": " + ErrorText(GetLastError());
  } else if (!ReadKeyRegister(p.driver, &raw)) {
    why = "refused the read: " + ErrorText(GetLastError());
    // A later reading opens it again: a driver that was restarted serves
    // new handles only.
    CloseHandle(p.driver);
    p.driver = INVALID_HANDLE_VALUE;
  } else {
    up = true;
  }
  char text[64];
  if (up) {
    const LONG decoded = DecodeKeySwitch(raw);
    std::snprintf(text, sizeof text, "raw: 0x%02X (%s)", raw, decoded == 0 ? "no position" : PositionName(decoded));
  } else {
    std::snprintf(text, sizeof text, "raw: - (the port driver cannot be read)");
  }
  SetDlgItemTextA(p.page, IDC_LIVE_RAW, text);
  const int state = up ? 1 : 0;
  if (state == p.driverUp && why == p.driverWhy) return;
  const int before = p.driverUp;
  p.driverUp = state;
  p.driverWhy = why;
  // The service object's power states say it already, in its own order
  // with the turns.
  if (p.powerReported) return;
  const std::string name = std::string("port driver ") + GPD_DEVICE_NAME;
  if (up) {
    if (before == 0) Event(p, "port driver", "available again");
    Status(p, p.open ? "" : p.haveTarget ? "Press Open to open the device." : "");
  } else {
    Event(p, "port driver", "not available: " + why);
    Status(p, "The " + name + " " + why +
                  ". No turn can be seen until it is back: start the driver (sc start KeylockGpd) and see the "
                  "Doctor page.");
  }
}

// ---- Open and close -----------------------------------------------------------------

// What the page holds besides the service object, and the page itself.
void FreePage(LivePage* p) {
  if (p->driver != INVALID_HANDLE_VALUE) CloseHandle(p->driver);
  if (p->bigFont != NULL) DeleteObject(p->bigFont);
  delete p;
}

// A call into the service object that may dispatch messages: the page is
// busy and its window takes no clicks or keys (a second Open, Close or
// Quit), as under a modal dialog, until the call returns.
class BusyCall {
 public:
  explicit BusyCall(LivePage& p) : m_Page(p), m_Root(GetAncestor(p.page, GA_ROOT)) {
    m_Page.busy = true;
    if (m_Root != NULL) EnableWindow(m_Root, FALSE);
  }
  ~BusyCall() {
    if (m_Root != NULL && IsWindow(m_Root)) EnableWindow(m_Root, TRUE);
    m_Page.busy = false;
  }
  BusyCall(const BusyCall&) = delete;
  BusyCall& operator=(const BusyCall&) = delete;

 private:
  LivePage& m_Page;
  HWND m_Root;
};

// Closes and lets go of the service object. False when the page was
// destroyed meanwhile and is freed: the caller must not touch it.
bool Close(LivePage& p, bool quiet = false) {
  if (p.service == NULL || p.busy) return true;
  {
    BusyCall call(p);
    if (p.open) {
      CallLong(p.service, L"Close", {});
      p.open = false;
    }
  }
  p.service->Release();
  p.service = NULL;
  if (p.gone) {
    FreePage(&p);
    return false;
  }
  if (!quiet) {
    Event(p, "service", "closed");
    ShowPosition(p, 0);
    UpdateControls(p);
  }
  return true;
}

void Open(LivePage& p) {
  if (!p.haveTarget || p.busy) return;
  if (!Close(p, true)) return;
  if (!p.target.view.own) {
    Status(p, "The " + p.target.view.Name() + "'s entries are opened by " + std::to_string(p.target.view.bits) +
                  "-bit applications, with the " + std::to_string(p.target.view.bits) +
                  "-bit service object: test this one with the Keylock Setup of that width.");
    UpdateControls(p);
    return;
  }
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(Wide(KEYLOCK_PROGID).c_str(), &clsid);
  if (FAILED(hr)) {
    Status(p, std::string(KEYLOCK_PROGID) + " is not registered: " + HResultText(hr) +
                  ". Register the service object (keylock register) and see the Doctor page.");
    Event(p, "service", "not registered");
    UpdateControls(p);
    return;
  }
  hr = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&p.service));
  if (FAILED(hr) || p.service == NULL) {
    p.service = NULL;
    Status(p, std::string("The service object cannot be created: ") + HResultText(hr) + ". See the Doctor page.");
    Event(p, "service", "cannot be created");
    UpdateControls(p);
    return;
  }
  LONG rc = OPOS_E_FAILURE;
  {
    BusyCall call(p);
    BSTR deviceClass = SysAllocString(L"Keylock");
    BSTR deviceName = SysAllocString(Wide(p.target.device).c_str());
    rc = CallLong(p.service, L"OpenService", {TextArg(deviceClass), TextArg(deviceName), DispatchArg(&p.control)}, &hr);
    SysFreeString(deviceClass);
    SysFreeString(deviceName);
  }
  if (p.gone) {
    // Destroyed while it opened: closed again, quietly, and freed.
    p.open = SUCCEEDED(hr) && rc == OPOS_SUCCESS;
    Close(p, true);
    return;
  }
  if (FAILED(hr) || rc != OPOS_SUCCESS) {
    const std::string why = FAILED(hr) ? "cannot be called: " + HResultText(hr) : "answered " + std::to_string(rc);
    Status(p, "OpenService " + why + ". See the Doctor page.");
    Event(p, "service", "OpenService " + why);
    p.service->Release();
    p.service = NULL;
    UpdateControls(p);
    return;
  }
  p.open = true;
  Event(p, "service", "opened " + p.target.device + " (" + p.target.view.Name() + "), polled every " +
                          std::to_string(p.target.pollMs) + " ms");
  // Power states are asked for where the device reports them; the setting
  // must come before enabling.
  const LONG reporting = Number(p, PIDX_CapPowerReporting);
  if (reporting != OPOS_PR_NONE) {
    CallLong(p.service, L"SetPropertyNumber", {LongArg(PIDX_PowerNotify), LongArg(1)});
    const bool notify = Number(p, PIDX_PowerNotify) == 1;
    Event(p, "service", notify ? "power states asked for (PowerNotify 1)"
                               : "PowerNotify 1 refused (ResultCode " + std::to_string(Number(p, PIDX_ResultCode)) + ")");
  }
  CallLong(p.service, L"SetPropertyNumber", {LongArg(PIDX_DeviceEnabled), LongArg(1)});
  const bool enabled = Number(p, PIDX_DeviceEnabled) != 0;
  Event(p, "service", enabled ? "enabled" : "not enabled (ResultCode " + std::to_string(Number(p, PIDX_ResultCode)) + ")");
  ShowPosition(p, Number(p, PIDXLock_KeyPosition));
  UpdateControls(p);
  if (p.powerReported ? p.lastPower == OPOS_PS_ONLINE : p.driverUp != 0)
    Status(p, "Turn the key: each turn appears within one poll period.");
}

void SetTarget(LivePage& p, const LiveTarget& target) {
  p.target = target;
  p.haveTarget = true;
  SetDlgItemTextA(p.page, IDC_LIVE_DEVICE,
                  ("Device " + target.device + " (" + target.view.Name() + ")").c_str());
  Open(p);
}

void OnStatus(LivePage& p, LONG data) {
  if (data >= LOCK_KP_LOCK && data <= LOCK_KP_SUPR) {
    Event(p, "key turned", std::string(PositionName(data)) + " (" + std::to_string(data) + ")");
    ShowPosition(p, data);
  } else if (data >= OPOS_PS_UNKNOWN && data <= OPOS_PS_OFF_OFFLINE) {
    Event(p, "power state", std::string(PowerName(data)) + " (" + std::to_string(data) + ")");
    ShowPower(p);
    if (data == OPOS_PS_ONLINE)
      Status(p, "Turn the key: each turn appears within one poll period.");
    else if (data != OPOS_PS_UNKNOWN)
      Status(p, std::string("The device reports power ") + PowerName(data) +
                    ": the key switch cannot be read. No turn can be seen until it is back: start the driver (sc "
                    "start KeylockGpd) and see the Doctor page.");
  } else {
    Event(p, "status update", std::to_string(data));
  }
}

void CheckHealth(LivePage& p) {
  const LRESULT index = SendDlgItemMessageA(p.page, IDC_LIVE_LEVEL, CB_GETCURSEL, 0, 0);
  const LONG level = index < 0 ? OPOS_CH_INTERNAL : static_cast<LONG>(index) + OPOS_CH_INTERNAL;
  const LONG rc = CallLong(p.service, L"CheckHealth", {LongArg(level)});
  const std::string text = Text(p, PIDX_CheckHealthText);
  const std::string shown = "CheckHealth(" + std::to_string(level) + "): " + std::to_string(rc) +
                            (text.empty() ? std::string() : ", " + text);
  SetDlgItemTextA(p.page, IDC_LIVE_HEALTH_TEXT, shown.c_str());
  Event(p, "CheckHealth", shown);
}

void OpenTraceLog(LivePage& p) {
  // The log of a service object created in this program's environment.
  FILE* file = nullptr;
  LONG all = 0;
  char path[256] = {};
  InitTrace(file, all, path);
  CloseTrace(file);
  const bool on = TraceSwitchOn("ZOR_OPOS_TRACE");
  if (path[0] == '\0' || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    Status(p, std::string("There is no trace log ") + (path[0] ? path : "(no path)") +
                  (on ? " yet." : ": tracing is off. Start the application with ZOR_OPOS_TRACE=on to write one."));
    return;
  }
  const HINSTANCE done = ShellExecuteA(GetAncestor(p.page, GA_ROOT), "open", "notepad.exe", path, NULL, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(done) <= 32)
    Status(p, std::string("The trace log ") + path + " cannot be shown (ShellExecute " +
                  std::to_string(reinterpret_cast<INT_PTR>(done)) + ").");
}

}  // namespace

INT_PTR CALLBACK LivePageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  LivePage* p = reinterpret_cast<LivePage*>(GetWindowLongPtrA(page, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      p = new (std::nothrow) LivePage(page);
      if (p == nullptr) return FALSE;
      SetWindowLongPtrA(page, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
      p->events = GetDlgItem(page, IDC_LIVE_EVENTS);
      AddColumns(page, p->events, {{"Time", 50}, {"Event", 60}, {"Detail", 280}});
      for (const char* level : {"1 internal", "2 external", "3 interactive"})
        SendDlgItemMessageA(page, IDC_LIVE_LEVEL, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(level));
      SendDlgItemMessageA(page, IDC_LIVE_LEVEL, CB_SETCURSEL, 0, 0);
      p->layout.Add(page, IDC_LIVE_DEVICE, Layout::kGrowX);
      for (int id : {IDC_LIVE_OPEN, IDC_LIVE_CLOSE, IDC_LIVE_TRACE, IDC_LIVE_HEALTH, IDC_LIVE_CLEAR})
        p->layout.Add(page, id, Layout::kMoveX);
      for (int id : {IDC_LIVE_ENABLE, IDC_LIVE_FREEZE, IDC_LIVE_LEVEL_LABEL, IDC_LIVE_LEVEL})
        p->layout.Add(page, id, Layout::kMoveX);
      p->layout.Add(page, IDC_LIVE_HEALTH_TEXT, Layout::kMoveX);
      for (int id : {IDC_LIVE_POSITION, IDC_LIVE_RAW, IDC_LIVE_POWER}) p->layout.Add(page, id, Layout::kGrowX);
      p->layout.Add(page, IDC_LIVE_EVENTS, Layout::kGrowX | Layout::kGrowY);
      p->layout.Add(page, IDC_LIVE_STATUS, Layout::kMoveY | Layout::kGrowX);
      MakeBigFont(*p);
      UpdateControls(*p);
      ReadDriver(*p);
      SetTimer(page, kTimer, kTimerMs, NULL);
      return FALSE;
    }
    case WM_SIZE:
      if (p != nullptr) {
        p->layout.Apply(page);
        MakeBigFont(*p);
      }
      return TRUE;
    case 0x02E0:  // WM_DPICHANGED, passed on by the main window
      if (p != nullptr) p->layout.Rescale(HIWORD(wParam), LOWORD(lParam));
      return TRUE;
    case WM_TIMER:
      if (p != nullptr && wParam == kTimer && !p->busy) {
        ReadDriver(*p);
        if (p->open) {
          // The position as the service object holds it, in case a turn
          // happened while the device was disabled.
          if (Number(*p, PIDX_DeviceEnabled) != 0) ShowPosition(*p, Number(*p, PIDXLock_KeyPosition));
          if (Number(*p, PIDX_PowerState) != p->lastPower) ShowPower(*p);
        }
      }
      return TRUE;
    case WM_SETUP_LIVE_TARGET:
      if (p != nullptr && lParam != 0) SetTarget(*p, *reinterpret_cast<const LiveTarget*>(lParam));
      return TRUE;
    case WM_SETUP_STATUS:
      if (p != nullptr) OnStatus(*p, static_cast<LONG>(wParam));
      return TRUE;
    case WM_SETUP_SHUTDOWN:
      if (p != nullptr) {
        KillTimer(page, kTimer);
        Close(*p, true);
      }
      return TRUE;
    case WM_COMMAND:
      if (p == nullptr) break;
      switch (LOWORD(wParam)) {
        case IDC_LIVE_OPEN: Open(*p); return TRUE;
        case IDC_LIVE_CLOSE: Close(*p); return TRUE;
        case IDC_LIVE_ENABLE:
          if (p->open) {
            const bool on = IsDlgButtonChecked(page, IDC_LIVE_ENABLE) == BST_CHECKED;
            CallLong(p->service, L"SetPropertyNumber", {LongArg(PIDX_DeviceEnabled), LongArg(on ? 1 : 0)});
            Event(*p, "service", on ? "enabled" : "disabled");
            ShowPosition(*p, Number(*p, PIDXLock_KeyPosition));
            UpdateControls(*p);
          }
          return TRUE;
        case IDC_LIVE_FREEZE:
          if (p->open) {
            const bool on = IsDlgButtonChecked(page, IDC_LIVE_FREEZE) == BST_CHECKED;
            CallLong(p->service, L"SetPropertyNumber", {LongArg(PIDX_FreezeEvents), LongArg(on ? 1 : 0)});
            Event(*p, "service", on ? "events frozen" : "events let through");
            UpdateControls(*p);
          }
          return TRUE;
        case IDOK:
        case IDC_LIVE_HEALTH:
          if (p->open) CheckHealth(*p);
          return TRUE;
        case IDC_LIVE_TRACE: OpenTraceLog(*p); return TRUE;
        case IDC_LIVE_CLEAR: SendMessageA(p->events, LVM_DELETEALLITEMS, 0, 0); return TRUE;
      }
      break;
    case WM_DESTROY:
      if (p != nullptr) {
        KillTimer(page, kTimer);
        SetWindowLongPtrA(page, DWLP_USER, 0);
        if (p->busy) {
          // The Open or Close under way frees it once its call returns.
          p->gone = true;
        } else if (Close(*p, true)) {
          FreePage(p);
        }
      }
      return TRUE;
  }
  return FALSE;
}
