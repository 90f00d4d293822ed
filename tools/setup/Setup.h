// What the pages of KeylockSetup.exe share: the messages they send each
// other through the main window, a layout that follows the window's size,
// and small helpers for list views and texts.
//
// Threads: every window, page and the service object opened by the live
// page belong to the one UI thread, which runs the message loop (the service
// object's events arrive through it). Only the doctor's check runs on a
// worker thread of its own, which touches no window and hands its report
// over by PostMessage.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "RegistryViews.h"

// To the main window: switch to the live page and open the device in
// lParam (a const LiveTarget*, read during the call).
constexpr UINT WM_SETUP_OPEN_LIVE = WM_APP + 1;
// To the live page: open the device in lParam (a const LiveTarget*).
constexpr UINT WM_SETUP_LIVE_TARGET = WM_APP + 2;
// To the live page: close the service object before the window goes.
constexpr UINT WM_SETUP_SHUTDOWN = WM_APP + 3;
// To the doctor page: a finished report in lParam (a DoctorReport* the page
// takes over).
constexpr UINT WM_SETUP_DOCTOR_DONE = WM_APP + 4;
// To the live page: a status update from the service object, wParam its
// data.
constexpr UINT WM_SETUP_STATUS = WM_APP + 5;

// A device entry to open on the live page.
struct LiveTarget {
  RegistryView view;
  std::string device;
  DWORD pollMs;
};

// The page procedures (dialog procedures of the child dialogs).
INT_PTR CALLBACK DevicesPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK LivePageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK DoctorPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
// Waits up to ms for the doctor's worker, before the program ends.
void WaitForDoctor(DWORD ms);

// Keeps controls where they were put relative to the edges of their parent's
// client area as it is resized: each control's left/top edge follows the
// right/bottom side (Move), or its right/bottom edge does (Grow).
class Layout {
 public:
  enum : unsigned { kMoveX = 1, kMoveY = 2, kGrowX = 4, kGrowY = 8 };
  // Takes note of the control where it is now, in a parent of the size it
  // has now.
  void Add(HWND parent, int id, unsigned how);
  void Apply(HWND parent) const;
  // Scales what was noted by num/den (a change of DPI).
  void Rescale(int num, int den);

 private:
  struct Item {
    int id;
    unsigned how;
    RECT rect;
  };
  std::vector<Item> m_Items;
  SIZE m_Base{0, 0};
};

// A page's part of WM_SIZE and of WM_DPICHANGED (which the main window
// passes on): applies or rescales layout, when the page has one yet. TRUE
// for those two messages, which the page has then handled; FALSE for any
// other.
bool FollowPageSize(Layout* layout, HWND page, UINT message, WPARAM wParam, LPARAM lParam);

// List views: columns (widths in dialog units of the page), rows of texts.
void AddColumns(HWND page, HWND list, const std::vector<std::pair<const char*, int>>& columns);
int AddRow(HWND list, const std::vector<std::string>& cells, LPARAM data = 0);
int SelectedRow(HWND list);
LPARAM RowData(HWND list, int row);
void SelectRow(HWND list, int row);

// The text of a window.
std::string WindowText(HWND window);
// The time of day as "HH:MM:SS.mmm".
std::string TimeOfDay();
// Lines joined by CRLF, as a static control shows them.
std::string JoinLines(const std::vector<std::string>& lines);
