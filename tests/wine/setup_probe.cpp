// Drives a running KeylockSetup.exe from outside, as a user would, and reads
// back what its controls show, by window messages only: WM_GETTEXT for
// texts, the list-view and tab messages for the lists and the pages (their
// buffers placed in the window's process with VirtualAllocEx, since those
// messages carry pointers). One step per run, so that the lane's script can
// turn the key or stop the driver between steps:
//
//   setup_probe devices DEVICE            the Devices page lists DEVICE
//   setup_probe live DEVICE POSITION      DEVICE selected, Test live pressed:
//                                         the live page shows POSITION
//   setup_probe turn POSITION NUMBER      the position and one event row of
//                                         the turn (NUMBER) appear
//   setup_probe add DEVICE BAD MS SHOWN   Add: the poll period BAD is refused
//                                         with its text, MS ("-": none) is
//                                         written and shown as SHOWN
//   setup_probe remove DEVICE             Remove, confirmed: the entry goes
//   setup_probe freeze                    Freeze events checked
//   setup_probe held POSITION NUMBER MS   the turn is not listed within MS;
//                                         Freeze events cleared, it arrives
//   setup_probe driver-down               the window says the driver is gone
//   setup_probe power DEVICE STATE NUMBER since DEVICE was opened, the last
//                                         power state row is STATE (NUMBER)
//                                         and the page shows that state
//   setup_probe doctor TEXT               the Doctor page has a FAIL row with
//                                         the text; Copy report puts the
//                                         report on the clipboard
//   setup_probe close                     WM_CLOSE; the process ends with 0
//
// Each step waits for what it expects up to a bound, prints what it saw and
// exits 0 when it held, 1 when not. The steps that show a page print where
// the window is ("window WxH+X+Y"), for the script's capture of the display
// (PrintWindow cannot draw another process's window under Wine).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "SetupIds.h"

namespace {

constexpr DWORD kBoundMs = 20000;

int g_Failures = 0;

void Fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++g_Failures;
}

HWND MainWindow() {
  const ULONGLONG end = GetTickCount64() + kBoundMs;
  for (;;) {
    HWND w = FindWindowA("#32770", "Keylock Setup");
    if (w != NULL && IsWindowVisible(w)) return w;
    if (GetTickCount64() > end) return NULL;
    Sleep(100);
  }
}

HWND Page(HWND main, int id) { return GetDlgItem(GetDlgItem(main, IDC_TABS), id); }

std::string Text(HWND w) {
  char text[1024] = {};
  SendMessageTimeoutA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, NULL);
  return text;
}

// Memory in the window's process for the list-view messages' structures.
class Remote {
 public:
  explicit Remote(HWND w) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    m_Process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                            FALSE, pid);
    if (m_Process != NULL)
      m_Base = static_cast<char*>(VirtualAllocEx(m_Process, NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~Remote() {
    if (m_Base != nullptr) VirtualFreeEx(m_Process, m_Base, 0, MEM_RELEASE);
    if (m_Process != NULL) CloseHandle(m_Process);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  bool Ok() const { return m_Base != nullptr; }
  // The item structure at the start, its text buffer after it.
  char* Item() const { return m_Base; }
  char* Buffer() const { return m_Base + 512; }
  bool Put(const void* data, size_t size) const {
    return WriteProcessMemory(m_Process, m_Base, data, size, NULL) != FALSE;
  }
  std::string BufferText() const {
    char text[2048] = {};
    ReadProcessMemory(m_Process, Buffer(), text, sizeof text - 1, NULL);
    return text;
  }

 private:
  HANDLE m_Process = NULL;
  char* m_Base = nullptr;
};

int Rows(HWND list) {
  DWORD_PTR n = 0;
  SendMessageTimeoutA(list, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &n);
  return static_cast<int>(n);
}

std::string Cell(HWND list, int row, int column) {
  Remote remote(list);
  if (!remote.Ok()) return "(no access to the window's process)";
  LVITEMA item = {};
  item.iSubItem = column;
  item.pszText = remote.Buffer();
  item.cchTextMax = 1024;
  if (!remote.Put(&item, sizeof item)) return "(cannot write)";
  SendMessageTimeoutA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(remote.Item()), SMTO_ABORTIFHUNG, 5000,
                      NULL);
  return remote.BufferText();
}

std::vector<std::vector<std::string>> Table(HWND list, int columns) {
  std::vector<std::vector<std::string>> rows;
  const int n = Rows(list);
  for (int r = 0; r < n; ++r) {
    std::vector<std::string> cells;
    for (int c = 0; c < columns; ++c) cells.push_back(Cell(list, r, c));
    rows.push_back(cells);
  }
  return rows;
}

void PrintTable(const char* name, const std::vector<std::vector<std::string>>& rows) {
  std::printf("%s: %zu rows\n", name, rows.size());
  for (const auto& row : rows) {
    std::printf("  ");
    for (const std::string& cell : row) std::printf("| %s ", cell.c_str());
    std::printf("\n");
  }
}

bool Select(HWND list, int row) {
  Remote remote(list);
  LVITEMA state = {};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  if (!remote.Ok() || !remote.Put(&state, sizeof state)) return false;
  DWORD_PTR done = 0;
  SendMessageTimeoutA(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(remote.Item()), SMTO_ABORTIFHUNG, 5000,
                      &done);
  return done != 0;
}

// Waits until check() holds; false when the bound ran out.
template <class Check>
bool WaitFor(Check check, DWORD boundMs = kBoundMs) {
  const ULONGLONG end = GetTickCount64() + boundMs;
  for (;;) {
    if (check()) return true;
    if (GetTickCount64() > end) return false;
    Sleep(50);
  }
}

void ShowPage(HWND main, int index) {
  // As a click on the tab does: the tab control tells its parent.
  SendMessageTimeoutA(GetDlgItem(main, IDC_TABS), TCM_SETCURFOCUS, index, 0, SMTO_ABORTIFHUNG, 5000, NULL);
}

// Where the window's client area is on the screen, for the script that
// captures the display: a line "window WxH+X+Y" (without a window manager
// there is no title bar to show). A window too small for its pages fails.
void Shot(HWND main) {
  RECT r;
  GetClientRect(main, &r);
  MapWindowPoints(main, NULL, reinterpret_cast<POINT*>(&r), 2);
  const int w = r.right - r.left, h = r.bottom - r.top;
  std::printf("window %dx%d+%d+%d\n", w, h, static_cast<int>(r.left), static_cast<int>(r.top));
  if (w < 200 || h < 150) Fail("the window is " + std::to_string(w) + "x" + std::to_string(h) + ", too small for its pages");
}

int RowWith(const std::vector<std::vector<std::string>>& rows, size_t column, const std::string& text) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].size() > column && rows[i][column].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// ---- Steps ---------------------------------------------------------------------

void Devices(HWND main, const std::string& device) {
  HWND list = GetDlgItem(Page(main, IDC_PAGE_DEVICES), IDC_DEV_LIST);
  std::vector<std::vector<std::string>> rows;
  const bool found = WaitFor([&] {
    rows = Table(list, 8);
    return RowWith(rows, 1, device) >= 0;
  });
  PrintTable("devices", rows);
  if (!found) return Fail("no row for " + device);
  const auto& row = rows[static_cast<size_t>(RowWith(rows, 1, device))];
  if (row[3] != "yes") Fail("the ProgID of " + device + " does not resolve: " + row[3]);
  if (row[4].find("KeylockSO.dll") == std::string::npos) Fail("the module column names no KeylockSO.dll: " + row[4]);
  if (row[5] != "100 ms") Fail("the poll period column shows '" + row[5] + "', not the entry's 100 ms");
  Shot(main);
}

void Live(HWND main, const std::string& device, const std::string& position) {
  HWND devices = Page(main, IDC_PAGE_DEVICES);
  HWND live = Page(main, IDC_PAGE_LIVE);
  HWND list = GetDlgItem(devices, IDC_DEV_LIST);
  const int row = RowWith(Table(list, 2), 1, device);
  if (row < 0) return Fail("no row for " + device);
  if (!Select(list, row)) Fail("the row of " + device + " cannot be selected");
  HWND button = GetDlgItem(devices, IDC_DEV_LIVE);
  if (!WaitFor([&] { return IsWindowEnabled(button) != FALSE; }, 5000)) return Fail("Test live stays disabled");
  SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, NULL);
  if (!WaitFor([&] { return IsWindowVisible(live) != FALSE; }, 5000)) return Fail("the live page is not shown");
  HWND shown = GetDlgItem(live, IDC_LIVE_POSITION);
  const bool at = WaitFor([&] { return Text(shown) == Upper(position); });
  std::printf("live: device '%s', position '%s', %s, %s, status '%s'\n", Text(GetDlgItem(live, IDC_LIVE_DEVICE)).c_str(),
              Text(shown).c_str(), Text(GetDlgItem(live, IDC_LIVE_RAW)).c_str(),
              Text(GetDlgItem(live, IDC_LIVE_POWER)).c_str(), Text(GetDlgItem(live, IDC_LIVE_STATUS)).c_str());
  if (!at) Fail("the position shows '" + Text(shown) + "', not " + Upper(position));
  if (Text(GetDlgItem(live, IDC_LIVE_RAW)).find("(" + position + ")") == std::string::npos)
    Fail("the raw byte's line does not name " + position);
  const auto events = Table(GetDlgItem(live, IDC_LIVE_EVENTS), 3);
  PrintTable("events", events);
  if (RowWith(events, 2, "enabled") < 0) Fail("no event row says the device was enabled");
  if (IsDlgButtonChecked(live, IDC_LIVE_ENABLE) != BST_CHECKED) Fail("Enabled is not checked");
}

void Turn(HWND main, const std::string& position, const std::string& number) {
  HWND live = Page(main, IDC_PAGE_LIVE);
  HWND list = GetDlgItem(live, IDC_LIVE_EVENTS);
  const std::string detail = position + " (" + number + ")";
  std::vector<std::vector<std::string>> rows;
  const ULONGLONG start = GetTickCount64();
  const bool seen = WaitFor([&] {
    rows = Table(list, 3);
    return RowWith(rows, 2, detail) >= 0 && Text(GetDlgItem(live, IDC_LIVE_POSITION)) == Upper(position);
  });
  std::printf("turn to %s seen after %llu ms of waiting\n", position.c_str(),
              static_cast<unsigned long long>(GetTickCount64() - start));
  PrintTable("events", rows);
  if (!seen) return Fail("no 'key turned' row '" + detail + "' with the position shown");
  const auto& row = rows[static_cast<size_t>(RowWith(rows, 2, detail))];
  if (row[1] != "key turned") Fail("the row of the turn says '" + row[1] + "'");
  // HH:MM:SS.mmm
  if (row[0].size() != 12 || row[0][2] != ':' || row[0][8] != '.') Fail("the row's time is '" + row[0] + "'");
  if (std::count_if(rows.begin(), rows.end(), [&](const std::vector<std::string>& r) { return r[2] == detail; }) != 1)
    Fail("the turn is listed more than once");
  Shot(main);
}

struct FindDialog {
  HWND main;
  const char* title;
  HWND found;
};

BOOL CALLBACK FindDialogProc(HWND w, LPARAM param) {
  FindDialog* f = reinterpret_cast<FindDialog*>(param);
  char cls[16] = {}, text[64] = {};
  GetClassNameA(w, cls, sizeof cls);
  GetWindowTextA(w, text, sizeof text);
  if (w != f->main && IsWindowVisible(w) && std::strcmp(cls, "#32770") == 0 && std::strcmp(text, f->title) == 0) {
    f->found = w;
    return FALSE;
  }
  return TRUE;
}

// A top-level dialog with that title other than the main window (a modal
// dialog or a message box), or NULL when none shows within a bound.
HWND Dialog(HWND main, const char* title) {
  FindDialog find{main, title, NULL};
  const ULONGLONG end = GetTickCount64() + 5000;
  while (find.found == NULL && GetTickCount64() < end) {
    EnumWindows(FindDialogProc, reinterpret_cast<LPARAM>(&find));
    if (find.found == NULL) Sleep(50);
  }
  return find.found;
}

void SetText(HWND w, const std::string& text) {
  SendMessageTimeoutA(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000, NULL);
}

// Presses a button without waiting for what it starts (a modal dialog).
void Press(HWND button) { PostMessageA(button, BM_CLICK, 0, 0); }

// Add: a poll period out of range is refused in the dialog with the text
// keylock register gives; then the entry is written with poll ("-": the
// field left empty) and listed with the period shown.
void Add(HWND main, const std::string& device, const std::string& badPoll, const std::string& pollArg,
         const std::string& shown) {
  const std::string poll = pollArg == "-" ? std::string() : pollArg;
  HWND page = Page(main, IDC_PAGE_DEVICES);
  Press(GetDlgItem(page, IDC_DEV_ADD));
  HWND dialog = Dialog(main, "Add device entry");
  if (dialog == NULL) return Fail("no dialog 'Add device entry'");
  SetText(GetDlgItem(dialog, IDC_EDIT_NAME), device);
  SetText(GetDlgItem(dialog, IDC_EDIT_POLL), badPoll);
  SendMessageTimeoutA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, NULL);
  const std::string refused = Text(GetDlgItem(dialog, IDC_EDIT_ERROR));
  std::printf("refused: %s\n", refused.c_str());
  if (refused != "poll period takes milliseconds from 20 to 5000, not '" + badPoll + "'")
    Fail("the dialog says '" + refused + "' for the poll period '" + badPoll + "'");
  if (!IsWindow(dialog)) return Fail("the dialog closed on a refused poll period");
  SetText(GetDlgItem(dialog, IDC_EDIT_POLL), poll);
  SendMessageTimeoutA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, NULL);
  if (!WaitFor([&] { return !IsWindow(dialog); }, 5000)) return Fail("the dialog stays after OK");
  HWND list = GetDlgItem(page, IDC_DEV_LIST);
  std::vector<std::vector<std::string>> rows;
  const bool listed = WaitFor([&] {
    rows = Table(list, 8);
    return RowWith(rows, 1, device) >= 0;
  }, 5000);
  PrintTable("devices", rows);
  std::printf("status: %s\n", Text(GetDlgItem(page, IDC_DEV_STATUS)).c_str());
  if (!listed) return Fail("the added entry " + device + " is not listed");
  if (rows[static_cast<size_t>(RowWith(rows, 1, device))][5] != shown)
    Fail("the added entry's poll period shows '" + rows[static_cast<size_t>(RowWith(rows, 1, device))][5] +
         "', not '" + shown + "'");
  if (Text(GetDlgItem(page, IDC_DEV_STATUS)).find("device " + device + " polled every " + shown) == std::string::npos)
    Fail("the page does not say what was written");
}

// Remove, confirmed in the message box: the entry is gone from the list.
void Remove(HWND main, const std::string& device) {
  HWND page = Page(main, IDC_PAGE_DEVICES);
  HWND list = GetDlgItem(page, IDC_DEV_LIST);
  const int row = RowWith(Table(list, 2), 1, device);
  if (row < 0) return Fail("no row for " + device);
  if (!Select(list, row)) return Fail("the row of " + device + " cannot be selected");
  Press(GetDlgItem(page, IDC_DEV_REMOVE));
  HWND box = Dialog(main, "Keylock Setup");
  if (box == NULL) return Fail("no question before the removal");
  SendMessageTimeoutA(GetDlgItem(box, IDYES), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, NULL);
  std::vector<std::vector<std::string>> rows;
  const bool gone = WaitFor([&] {
    rows = Table(list, 2);
    return RowWith(rows, 1, device) < 0;
  }, 5000);
  PrintTable("devices", rows);
  const std::string status = Text(GetDlgItem(page, IDC_DEV_STATUS));
  std::printf("status: %s\n", status.c_str());
  if (!gone) Fail("the removed entry " + device + " is still listed");
  if (status.find("device " + device + " removed") == std::string::npos) Fail("the page does not say it was removed");
}

// Freeze events checked: the page lists the freeze; a turn made meanwhile
// (by the script, after this step) is held back.
void Freeze(HWND main) {
  HWND live = Page(main, IDC_PAGE_LIVE);
  SendMessageTimeoutA(GetDlgItem(live, IDC_LIVE_FREEZE), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, NULL);
  HWND list = GetDlgItem(live, IDC_LIVE_EVENTS);
  if (!WaitFor([&] { return RowWith(Table(list, 3), 2, "events frozen") >= 0; }, 5000))
    Fail("no event row says the events are frozen");
  if (IsDlgButtonChecked(live, IDC_LIVE_FREEZE) != BST_CHECKED) Fail("Freeze events is not checked");
}

// The turn to POSITION made while frozen is not listed after several poll
// periods; once Freeze events is cleared it arrives.
void Held(HWND main, const std::string& position, const std::string& number, DWORD heldMs) {
  HWND live = Page(main, IDC_PAGE_LIVE);
  HWND list = GetDlgItem(live, IDC_LIVE_EVENTS);
  const std::string detail = position + " (" + number + ")";
  Sleep(heldMs);
  if (RowWith(Table(list, 3), 2, detail) >= 0) Fail("the turn to " + position + " arrived while the events were frozen");
  SendMessageTimeoutA(GetDlgItem(live, IDC_LIVE_FREEZE), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, NULL);
  std::vector<std::vector<std::string>> rows;
  const bool arrived = WaitFor([&] {
    rows = Table(list, 3);
    return RowWith(rows, 2, detail) >= 0;
  });
  PrintTable("events", rows);
  if (!arrived) Fail("the turn to " + position + " held back by the freeze never arrives");
  if (RowWith(rows, 2, "events let through") < 0 || RowWith(rows, 2, "events let through") > RowWith(rows, 2, detail))
    Fail("the held turn is not listed after the freeze ends");
}

void DriverDown(HWND main) {
  HWND live = Page(main, IDC_PAGE_LIVE);
  HWND list = GetDlgItem(live, IDC_LIVE_EVENTS);
  HWND status = GetDlgItem(live, IDC_LIVE_STATUS);
  std::vector<std::vector<std::string>> rows;
  const bool said = WaitFor([&] {
    rows = Table(list, 3);
    return RowWith(rows, 2, "not available") >= 0 && Text(status).find("does not open") != std::string::npos;
  });
  std::printf("status '%s'; %s; %s\n", Text(status).c_str(), Text(GetDlgItem(live, IDC_LIVE_POWER)).c_str(),
              Text(GetDlgItem(live, IDC_LIVE_RAW)).c_str());
  PrintTable("events", rows);
  if (!said) Fail("the window does not say that the port driver is gone");
  // CheckHealth now reads the switch itself and must say why it cannot.
  SendMessageTimeoutA(GetDlgItem(live, IDC_LIVE_HEALTH), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, NULL);
  HWND health = GetDlgItem(live, IDC_LIVE_HEALTH_TEXT);
  if (!WaitFor([&] { return Text(health).find("CheckHealth(1): 107") == 0; }, 5000))
    Fail("CheckHealth shows '" + Text(health) + "', not 107 with its text");
  std::printf("health: %s\n", Text(health).c_str());
}

// The open device reports its power: the newest power state row since the
// row of its opening is STATE (NUMBER), and the power line shows it. Rows
// of the two kinds keep apart (key positions 1 to 3 are turns, 2000 to 2004
// power states), and the page's own reading of the driver lists nothing
// while the service object reports it.
void Power(HWND main, const std::string& device, const std::string& state, const std::string& number) {
  HWND live = Page(main, IDC_PAGE_LIVE);
  HWND list = GetDlgItem(live, IDC_LIVE_EVENTS);
  HWND power = GetDlgItem(live, IDC_LIVE_POWER);
  const std::string detail = state + " (" + number + ")";
  const std::string shown = "Power state: " + detail;
  std::vector<std::vector<std::string>> rows;
  int opened = -1, last = -1;
  const ULONGLONG start = GetTickCount64();
  const bool seen = WaitFor([&] {
    rows = Table(list, 3);
    opened = last = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i][1] == "service" && rows[i][2].find("opened " + device + " ") == 0) opened = static_cast<int>(i);
      if (opened >= 0 && rows[i][1] == "power state") last = static_cast<int>(i);
    }
    return last >= 0 && rows[static_cast<size_t>(last)][2] == detail && Text(power).find(shown) == 0;
  });
  std::printf("power state %s seen after %llu ms of waiting; '%s'\n", detail.c_str(),
              static_cast<unsigned long long>(GetTickCount64() - start), Text(power).c_str());
  PrintTable("events", rows);
  if (opened < 0) return Fail("no event row says " + device + " was opened");
  if (!seen)
    return Fail("the newest power state row is '" + (last >= 0 ? rows[static_cast<size_t>(last)][2] : "none") +
                "' and the power line '" + Text(power) + "', not " + detail);
  if (Text(power).find("reported by the device (advanced)") == std::string::npos)
    Fail("the power line does not say the device reports its power (advanced)");
  if (RowWith(rows, 2, "power states asked for (PowerNotify 1)") < opened)
    Fail("no event row says PowerNotify 1 was set for " + device);
  const std::string& time = rows[static_cast<size_t>(last)][0];
  if (time.size() != 12 || time[2] != ':' || time[8] != '.') Fail("the power row's time is '" + time + "'");
  for (size_t i = static_cast<size_t>(opened); i < rows.size(); ++i) {
    const std::string& what = rows[i][1];
    const std::string& text = rows[i][2];
    const size_t open = text.rfind('(');
    const long value = open == std::string::npos ? -1 : std::strtol(text.c_str() + open + 1, nullptr, 10);
    if (what == "key turned" && (value < 1 || value > 3)) Fail("a turn row carries '" + text + "'");
    if (what == "power state" && (value < 2000 || value > 2004)) Fail("a power state row carries '" + text + "'");
    if (what == "port driver") Fail("the page lists its own driver reading '" + text + "' beside the power states");
  }
  Shot(main);
}

void Doctor(HWND main, const std::string& failing) {
  ShowPage(main, 2);
  HWND page = Page(main, IDC_PAGE_DOCTOR);
  if (!WaitFor([&] { return IsWindowVisible(page) != FALSE; }, 5000)) return Fail("the Doctor page is not shown");
  HWND list = GetDlgItem(page, IDC_DOC_LIST);
  HWND summary = GetDlgItem(page, IDC_DOC_SUMMARY);
  std::vector<std::vector<std::string>> rows;
  const bool done = WaitFor([&] {
    rows = Table(list, 3);
    return Text(summary).find("checks") != std::string::npos && Text(summary).find("Checking") == std::string::npos;
  });
  std::printf("doctor: %s\n", Text(summary).c_str());
  PrintTable("doctor", rows);
  if (!done) return Fail("the doctor's checks never end");
  const int row = RowWith(rows, 1, failing);
  if (row < 0) return Fail("no row of the doctor says '" + failing + "'");
  if (rows[static_cast<size_t>(row)][0] != "FAIL") Fail("the row '" + failing + "' is not a FAIL");
  if (rows[static_cast<size_t>(row)][2].empty()) Fail("the row '" + failing + "' says nothing to do");
  for (const auto& r : rows)
    if (r[0] != "OK" && r[0] != "FAIL") Fail("a row's result is '" + r[0] + "'");
  Shot(main);

  // Copy report puts the report on the clipboard as keylock doctor prints
  // it: each FAIL row with its line of what to do, and the summary.
  SendMessageTimeoutA(GetDlgItem(page, IDC_DOC_COPY), BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, NULL);
  std::string copied;
  WaitFor([&] {
    if (!OpenClipboard(NULL)) return false;
    HANDLE data = GetClipboardData(CF_TEXT);
    const char* text = data != NULL ? static_cast<const char*>(GlobalLock(data)) : nullptr;
    if (text != nullptr) copied = text;
    if (data != NULL) GlobalUnlock(data);
    CloseClipboard();
    return copied.find("keylock doctor: ") != std::string::npos;
  }, 5000);
  std::printf("clipboard:\n%s\n", copied.c_str());
  const auto& fail = rows[static_cast<size_t>(row)];
  const std::string expected = "FAIL  " + fail[1] + "\r\n      to do: " + fail[2] + "\r\n";
  if (copied.find(expected) == std::string::npos) Fail("the copied report has no '" + expected + "'");
  int failures = 0;
  for (const auto& r : rows) failures += r[0] == "FAIL" ? 1 : 0;
  const std::string last = "keylock doctor: " + std::to_string(failures) + " of " + std::to_string(rows.size()) +
                           " lines FAIL\r\n";
  if (copied.size() < last.size() || copied.compare(copied.size() - last.size(), last.size(), last) != 0)
    Fail("the copied report does not end with '" + last + "'");
}

void Close(HWND main) {
  DWORD pid = 0;
  GetWindowThreadProcessId(main, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (process == NULL) return Fail("the window's process cannot be opened");
  PostMessageA(main, WM_CLOSE, 0, 0);
  const ULONGLONG start = GetTickCount64();
  WaitFor([&] { return !IsWindow(main); });
  std::printf("closed: the window went after %llu ms\n", static_cast<unsigned long long>(GetTickCount64() - start));
  const DWORD waited = WaitForSingleObject(process, kBoundMs);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  std::printf("closed: the process ended after %llu ms with %lu\n",
              static_cast<unsigned long long>(GetTickCount64() - start), static_cast<unsigned long>(code));
  if (waited != WAIT_OBJECT_0) return Fail("the process is still running after WM_CLOSE");
  if (code != 0) Fail("the process ended with " + std::to_string(code));
  if (FindWindowA("#32770", "Keylock Setup") != NULL) Fail("a window of Keylock Setup is left");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) {
    std::printf("usage: setup_probe devices|live|turn|driver-down|power|doctor|close ...\n");
    return 2;
  }
  const std::string step = argv[1];
  HWND main = MainWindow();
  if (main == NULL) {
    std::printf("FAIL no visible Keylock Setup window within %lu ms\n", static_cast<unsigned long>(kBoundMs));
    return 1;
  }
  if (step == "devices" && argc == 3) {
    Devices(main, argv[2]);
  } else if (step == "live" && argc == 4) {
    Live(main, argv[2], argv[3]);
  } else if (step == "turn" && argc == 4) {
    Turn(main, argv[2], argv[3]);
  } else if (step == "add" && argc == 6) {
    Add(main, argv[2], argv[3], argv[4], argv[5]);
  } else if (step == "remove" && argc == 3) {
    Remove(main, argv[2]);
  } else if (step == "freeze" && argc == 2) {
    Freeze(main);
  } else if (step == "held" && argc == 5) {
    Held(main, argv[2], argv[3], static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)));
  } else if (step == "driver-down" && argc == 2) {
    DriverDown(main);
  } else if (step == "power" && argc == 5) {
    Power(main, argv[2], argv[3], argv[4]);
  } else if (step == "doctor" && argc == 3) {
    Doctor(main, argv[2]);
  } else if (step == "close" && argc == 2) {
    Close(main);
  } else {
    std::printf("setup_probe: wrong arguments for '%s'\n", step.c_str());
    return 2;
  }
  std::printf("%s %s\n", g_Failures == 0 ? "PASS" : "FAIL", step.c_str());
  return g_Failures == 0 ? 0 : 1;
}
