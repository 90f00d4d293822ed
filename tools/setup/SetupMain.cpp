// KeylockSetup.exe: the setup and test window for whoever commissions a
// terminal. Three pages in a tab control: the OPOS device entries of every
// registry view (Devices), the selected device opened through the installed
// service object as a control object opens it (Live test), and the checks
// of `keylock doctor` (Doctor).
//
// The main window is a modeless dialog: the dialog manager gives the pages
// tab order, mnemonics, Enter and Esc; Ctrl+Tab and Ctrl+Shift+Tab change
// the page. Enter does the main thing of the page on show (Devices: change
// the entry; Live test: CheckHealth; Doctor: check again). Esc or Close
// closes the service object and ends the program.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <string>

#include "Setup.h"
#include "SetupIds.h"
#include "opos/Opos.h"

// KEYLOCK_VERSION (the project's one version) and KEYLOCK_COPYRIGHT come
// from the build.

namespace {

constexpr int kPages = 3;
const char* const kPageNames[kPages] = {"Devices", "Live test", "Doctor"};
const int kPageDialogs[kPages] = {IDD_DEVICES, IDD_LIVE, IDD_DOCTOR};
const DLGPROC kPageProcs[kPages] = {DevicesPageProc, LivePageProc, DoctorPageProc};

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

// The main window's own state; it lives on WinMain's stack and is touched
// only on the UI thread.
struct MainWindow {
  HWND window = NULL;
  HWND tabs = NULL;
  HWND pages[kPages] = {};
  int current = 0;
  Layout layout;
  SIZE minimum = {0, 0};
  int dpi = 96;
};

MainWindow* g_Main = nullptr;

int WindowDpi(HWND window) {
  // GetDpiForWindow exists from Windows 10 1607 on; before, the system's.
  typedef UINT(WINAPI * GetDpiForWindowFn)(HWND);
  static const auto fn = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
  if (fn != nullptr) {
    const UINT dpi = fn(window);
    if (dpi != 0) return static_cast<int>(dpi);
  }
  HDC dc = GetDC(window);
  const int dpi = dc != NULL ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc != NULL) ReleaseDC(window, dc);
  return dpi;
}

// The pages fill the tab control's display area.
void PlacePages(MainWindow& m) {
  RECT r;
  GetClientRect(m.tabs, &r);
  SendMessageA(m.tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
  for (HWND page : m.pages)
    if (page != NULL) SetWindowPos(page, NULL, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowPage(MainWindow& m, int index) {
  if (index < 0 || index >= kPages) return;
  m.current = index;
  SendMessageA(m.tabs, TCM_SETCURSEL, index, 0);
  for (int i = 0; i < kPages; ++i) ShowWindow(m.pages[i], i == index ? SW_SHOW : SW_HIDE);
}

INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: {
      const std::string text = std::string("Keylock Setup, version ") + KEYLOCK_VERSION + " (" +
                               (sizeof(void*) == 8 ? "64" : "32") +
                               "-bit)\r\n\r\nSets up and tests the Keylock OPOS service object " KEYLOCK_PROGID
                               ".\r\n\r\n" KEYLOCK_COPYRIGHT;
      SetDlgItemTextA(dialog, IDC_ABOUT_TEXT, text.c_str());
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      break;
  }
  return FALSE;
}

void Quit(MainWindow& m) {
  // The service object is closed while the loop still runs: Close may
  // dispatch messages while it waits for its event thread.
  SendMessageA(m.pages[1], WM_SETUP_SHUTDOWN, 0, 0);
  DestroyWindow(m.window);
}

INT_PTR CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  MainWindow* m = g_Main;
  switch (message) {
    case WM_INITDIALOG: {
      m->window = window;
      m->tabs = GetDlgItem(window, IDC_TABS);
      m->dpi = WindowDpi(window);
      // The pages are children of the tab control, which passes the dialog
      // manager's navigation on to them.
      SetWindowLongPtrA(m->tabs, GWL_EXSTYLE, GetWindowLongPtrA(m->tabs, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
      for (int i = 0; i < kPages; ++i) {
        TCITEMA item = {};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<char*>(kPageNames[i]);
        SendMessageA(m->tabs, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
      }
      for (int i = 0; i < kPages; ++i) {
        m->pages[i] = CreateDialogParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(kPageDialogs[i]), m->tabs,
                                         kPageProcs[i], 0);
        if (m->pages[i] != NULL) SetWindowLongPtrA(m->pages[i], GWLP_ID, kPageDialogs[i]);
      }
      m->layout.Add(window, IDC_TABS, Layout::kGrowX | Layout::kGrowY);
      m->layout.Add(window, IDC_ABOUT, Layout::kMoveY);
      m->layout.Add(window, IDCANCEL, Layout::kMoveX | Layout::kMoveY);
      RECT r;
      GetWindowRect(window, &r);
      m->minimum = {r.right - r.left, r.bottom - r.top};
      PlacePages(*m);
      ShowPage(*m, 0);
      return TRUE;
    }
    case WM_SIZE:
      if (m->tabs != NULL && wParam != SIZE_MINIMIZED) {
        m->layout.Apply(window);
        PlacePages(*m);
      }
      return TRUE;
    case WM_GETMINMAXINFO:
      if (m != nullptr && m->minimum.cx > 0) {
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {m->minimum.cx * 3 / 4, m->minimum.cy * 3 / 4};
        return TRUE;
      }
      break;
    case WM_DPICHANGED: {
      // The window moves to the size Windows suggests for the new DPI, and
      // the noted positions scale with it.
      const int dpi = HIWORD(wParam);
      m->layout.Rescale(dpi, m->dpi);
      for (HWND page : m->pages) SendMessageA(page, WM_DPICHANGED, wParam, MAKELPARAM(m->dpi, 0));
      m->minimum = {MulDiv(m->minimum.cx, dpi, m->dpi), MulDiv(m->minimum.cy, dpi, m->dpi)};
      m->dpi = dpi;
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, NULL, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return TRUE;
    }
    case WM_NOTIFY: {
      const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
      if (hdr->idFrom == IDC_TABS && hdr->code == TCN_SELCHANGE) {
        ShowPage(*m, static_cast<int>(SendMessageA(m->tabs, TCM_GETCURSEL, 0, 0)));
        return TRUE;
      }
      break;
    }
    case WM_SETUP_OPEN_LIVE:
      ShowPage(*m, 1);
      SendMessageA(m->pages[1], WM_SETUP_LIVE_TARGET, 0, lParam);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_ABOUT:
          DialogBoxParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDD_ABOUT), window, AboutProc, 0);
          return TRUE;
        case IDOK:
          // Enter: the page on show does its main thing.
          SendMessageA(m->pages[m->current], WM_COMMAND, IDOK, 0);
          return TRUE;
        case IDCANCEL:
          Quit(*m);
          return TRUE;
      }
      break;
    case WM_CLOSE:
      Quit(*m);
      return TRUE;
    case WM_DESTROY:
      PostQuitMessage(0);
      return TRUE;
  }
  return FALSE;
}

// Ctrl+Tab and Ctrl+Shift+Tab (and Ctrl+PageDown/PageUp) step through the
// pages from anywhere in the window.
bool PageKey(MainWindow& m, const MSG& msg) {
  if (msg.message != WM_KEYDOWN || GetKeyState(VK_CONTROL) >= 0) return false;
  if (msg.hwnd != m.window && !IsChild(m.window, msg.hwnd)) return false;
  int step = 0;
  if (msg.wParam == VK_TAB) step = GetKeyState(VK_SHIFT) < 0 ? -1 : 1;
  if (msg.wParam == VK_NEXT) step = 1;
  if (msg.wParam == VK_PRIOR) step = -1;
  if (step == 0) return false;
  ShowPage(m, (m.current + step + kPages) % kPages);
  return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  // The service object's events arrive on this thread, in its message loop.
  const HRESULT com = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  MainWindow main;
  g_Main = &main;
  HWND window = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), NULL, MainProc, 0);
  if (window == NULL) {
    const DWORD error = GetLastError();
    char text[160];
    wsprintfA(text, "Keylock Setup cannot make its window (error %lu).", static_cast<unsigned long>(error));
    MessageBoxA(NULL, text, "Keylock Setup", MB_ICONERROR | MB_OK);
    if (SUCCEEDED(com)) CoUninitialize();
    return 1;
  }
  ShowWindow(window, show == SW_HIDE ? SW_SHOWNORMAL : show);

  MSG msg;
  while (GetMessageA(&msg, NULL, 0, 0) > 0) {
    if (PageKey(main, msg)) continue;
    if (IsDialogMessageA(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  g_Main = nullptr;
  WaitForDoctor(10000);
  if (SUCCEEDED(com)) CoUninitialize();
  return static_cast<int>(msg.wParam);
}
