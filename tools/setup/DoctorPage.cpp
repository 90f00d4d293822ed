// The Doctor page: the checks of `keylock doctor` (the same code), one row
// each with OK or FAIL and what to do, and a button that copies the report
// as the command prints it.
//
// The checks run on a worker thread, so a slow service manager or driver
// never stops the window; the worker touches no window and posts its report
// to the page, which takes it over (or, when the page is gone, frees it).
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>

#include "Doctor.h"
#include "Setup.h"
#include "SetupIds.h"

namespace {

// The page's state, owned by the page window (DWLP_USER); the UI thread only.
struct DoctorPage {
  HWND page = NULL;
  HWND list = NULL;
  bool running = false;
  std::unique_ptr<DoctorReport> report;
  Layout layout;
};

// The last worker started, kept so that the program can wait for it before
// it ends (the checks use the program's statics). The UI thread only.
HANDLE g_Worker = NULL;

DWORD WINAPI DoctorWorker(LPVOID param) {
  HWND page = static_cast<HWND>(param);
  DoctorReport* report = new (std::nothrow) DoctorReport;
  if (report == nullptr) return 1;
  try {
    RunDoctor(*report);
  } catch (...) {
    report->Fail("the checks stopped: out of memory", "close other programs and check again");
  }
  if (!PostMessageA(page, WM_SETUP_DOCTOR_DONE, 0, reinterpret_cast<LPARAM>(report))) delete report;
  return 0;
}

void Start(DoctorPage& p) {
  if (p.running) return;
  HANDLE worker = CreateThread(NULL, 0, DoctorWorker, p.page, 0, NULL);
  if (worker == NULL) {
    SetDlgItemTextA(p.page, IDC_DOC_SUMMARY, "The checks cannot be started (no thread).");
    return;
  }
  // The one before has posted its report, so it has ended or is ending.
  if (g_Worker != NULL) CloseHandle(g_Worker);
  g_Worker = worker;
  p.running = true;
  EnableWindow(GetDlgItem(p.page, IDC_DOC_RUN), FALSE);
  SetDlgItemTextA(p.page, IDC_DOC_SUMMARY, "Checking...");
}

void Show(DoctorPage& p, DoctorReport* done) {
  p.report.reset(done);
  p.running = false;
  EnableWindow(GetDlgItem(p.page, IDC_DOC_RUN), TRUE);
  SendMessageA(p.list, LVM_DELETEALLITEMS, 0, 0);
  for (const DoctorLine& line : p.report->Entries())
    AddRow(p.list, {line.ok ? "OK" : "FAIL", line.what, line.ok ? "" : line.remedy});
  const std::string summary = p.report->Failures() == 0
                                  ? "All " + std::to_string(p.report->Lines()) + " checks OK."
                                  : std::to_string(p.report->Failures()) + " of " +
                                        std::to_string(p.report->Lines()) + " checks FAIL: see what to do.";
  SetDlgItemTextA(p.page, IDC_DOC_SUMMARY, summary.c_str());
}

// The report as text on the clipboard, with Windows line ends.
void Copy(DoctorPage& p) {
  if (!p.report) return;
  std::string text;
  for (char c : p.report->Text()) {
    if (c == '\n') text += '\r';
    text += c;
  }
  bool done = false;
  if (OpenClipboard(GetAncestor(p.page, GA_ROOT))) {
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (memory != NULL) {
      char* data = static_cast<char*>(GlobalLock(memory));
      if (data != nullptr) {
        memcpy(data, text.c_str(), text.size() + 1);
        GlobalUnlock(memory);
        done = SetClipboardData(CF_TEXT, memory) != NULL;
      }
      if (!done) GlobalFree(memory);
    }
    CloseClipboard();
  }
  SetDlgItemTextA(p.page, IDC_DOC_SUMMARY,
                  done ? "The report is on the clipboard." : "The report cannot be put on the clipboard.");
}

}  // namespace

void WaitForDoctor(DWORD ms) {
  if (g_Worker == NULL) return;
  WaitForSingleObject(g_Worker, ms);
  CloseHandle(g_Worker);
  g_Worker = NULL;
}

INT_PTR CALLBACK DoctorPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  DoctorPage* p = reinterpret_cast<DoctorPage*>(GetWindowLongPtrA(page, DWLP_USER));
  if (FollowPageSize(p != nullptr ? &p->layout : nullptr, page, message, wParam, lParam)) return TRUE;
  switch (message) {
    case WM_INITDIALOG:
      p = new (std::nothrow) DoctorPage;
      if (p == nullptr) return FALSE;
      SetWindowLongPtrA(page, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
      p->page = page;
      p->list = GetDlgItem(page, IDC_DOC_LIST);
      AddColumns(page, p->list, {{"Result", 30}, {"Check", 220}, {"To do", 200}});
      p->layout.Add(page, IDC_DOC_SUMMARY, Layout::kGrowX);
      p->layout.Add(page, IDC_DOC_RUN, Layout::kMoveX);
      p->layout.Add(page, IDC_DOC_COPY, Layout::kMoveX);
      p->layout.Add(page, IDC_DOC_LIST, Layout::kGrowX | Layout::kGrowY);
      Start(*p);
      return FALSE;
    case WM_SHOWWINDOW:
      // Each visit checks again: the other pages may have changed things.
      if (p != nullptr && wParam) Start(*p);
      return FALSE;
    case WM_SETUP_DOCTOR_DONE:
      if (p != nullptr)
        Show(*p, reinterpret_cast<DoctorReport*>(lParam));
      else
        delete reinterpret_cast<DoctorReport*>(lParam);
      return TRUE;
    case WM_COMMAND:
      if (p == nullptr) break;
      if (LOWORD(wParam) == IDC_DOC_RUN || LOWORD(wParam) == IDOK) Start(*p);
      if (LOWORD(wParam) == IDC_DOC_COPY) Copy(*p);
      return TRUE;
    case WM_DESTROY:
      delete p;
      SetWindowLongPtrA(page, DWLP_USER, 0);
      return TRUE;
  }
  return FALSE;
}
