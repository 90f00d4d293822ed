/*
 * Records where controls sit in a parent window and puts them back relative to its edges at each
 * new size, and wraps the list view and text calls of the Windows API. A page first notes its
 * controls with Add; FollowPageSize then turns size messages into Apply and DPI messages into
 * Rescale. The list helpers hold no state of their own: rows, their data and the selection live in
 * the control, addressed by row index.
 */
#include <windows.h>
#include <commctrl.h>

#include <cstdio>

#include "Setup.h"

void Layout::Add(HWND parent, int id, unsigned how) {
  RECT client;
  GetClientRect(parent, &client);
  // Each call replaces the one base size that all items share, so every control has to be added
  // while the parent has the same size.
  m_Base = {client.right, client.bottom};
  HWND control = GetDlgItem(parent, id);
  if (control == NULL) return;
  RECT r;
  GetWindowRect(control, &r);
  // A RECT is passed as two points, which turns both corners from screen into client coordinates.
  MapWindowPoints(NULL, parent, reinterpret_cast<POINT*>(&r), 2);
  m_Items.push_back({id, how, r});
}

void Layout::Apply(HWND parent) const {
  RECT client;
  GetClientRect(parent, &client);
  const int dx = client.right - m_Base.cx, dy = client.bottom - m_Base.cy;
  HDWP batch = BeginDeferWindowPos(static_cast<int>(m_Items.size()));
  for (const Item& item : m_Items) {
    // Starts from the noted rectangle, not the present one, so repeated resizing adds up no drift.
    // With a base 400 wide and a client now 500, dx is 100: an item at 10..60 goes to 110..160
    // with kMoveX, to 10..160 with kGrowX.
    RECT r = item.rect;
    if (item.how & kMoveX) OffsetRect(&r, dx, 0);
    if (item.how & kMoveY) OffsetRect(&r, 0, dy);
    if (item.how & kGrowX) r.right += dx;
    if (item.how & kGrowY) r.bottom += dy;
    // Never smaller than nothing, whatever the window's size.
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    HWND control = GetDlgItem(parent, item.id);
    if (control == NULL) continue;
    if (batch != NULL)
      batch = DeferWindowPos(batch, control, NULL, r.left, r.top, r.right - r.left, r.bottom - r.top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
    else
      SetWindowPos(control, NULL, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (batch != NULL) EndDeferWindowPos(batch);
  // Static texts that moved keep their old pixels otherwise.
  InvalidateRect(parent, NULL, TRUE);
}

// Moves no window; the next Apply uses the new numbers. Base and rectangles scale together: from
// 96 to 144 DPI, a base of 400 becomes 600, so a client 600 wide gives dx 0.
void Layout::Rescale(int num, int den) {
  if (den == 0) return;
  auto scale = [&](LONG v) { return static_cast<LONG>(MulDiv(v, num, den)); };
  m_Base = {scale(m_Base.cx), scale(m_Base.cy)};
  for (Item& item : m_Items)
    item.rect = {scale(item.rect.left), scale(item.rect.top), scale(item.rect.right), scale(item.rect.bottom)};
}

bool FollowPageSize(Layout* layout, HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      if (layout != NULL) layout->Apply(page);
      return true;
    case 0x02E0:  // WM_DPICHANGED
      // The main window sends the old DPI in lParam here, not the suggested rectangle that Windows
      // passes to a top-level window.
      if (layout != NULL) layout->Rescale(HIWORD(wParam), LOWORD(lParam));
      return true;
    default:
      return false;
  }
}

void AddColumns(HWND page, HWND list, const std::vector<std::pair<const char*, int>>& columns) {
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT);
  int index = 0;
  for (const auto& column : columns) {
    // The width travels as the right edge, since MapDialogRect converts whole rectangles from
    // dialog units to pixels.
    RECT units = {0, 0, column.second, 0};
    MapDialogRect(page, &units);
    LVCOLUMNA c = {};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    c.pszText = const_cast<char*>(column.first);
    c.cx = units.right;
    c.iSubItem = index;
    SendMessageA(list, LVM_INSERTCOLUMNA, index, reinterpret_cast<LPARAM>(&c));
    ++index;
  }
}

int AddRow(HWND list, const std::vector<std::string>& cells, LPARAM data) {
  if (cells.empty()) return -1;
  LVITEMA item = {};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = const_cast<char*>(cells[0].c_str());
  item.lParam = data;
  // The cells below use the index returned here, since a sorting list may place the row elsewhere
  // than at the end.
  const int row = static_cast<int>(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  if (row < 0) return row;
  for (size_t i = 1; i < cells.size(); ++i) {
    LVITEMA sub = {};
    sub.iSubItem = static_cast<int>(i);
    sub.pszText = const_cast<char*>(cells[i].c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&sub));
  }
  return row;
}

int SelectedRow(HWND list) {
  // The search starts before the first row; -1 means that none is selected.
  return static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

LPARAM RowData(HWND list, int row) {
  LVITEMA item = {};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  // A row that cannot be read gives -1, unlike AddRow's default data of 0.
  if (!SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return -1;
  return item.lParam;
}

void SelectRow(HWND list, int row) {
  LVITEMA state = {};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&state));
  SendMessageA(list, LVM_ENSUREVISIBLE, row, FALSE);
}

std::string WindowText(HWND window) {
  const int n = GetWindowTextLengthA(window);
  if (n <= 0) return "";
  std::string text(static_cast<size_t>(n) + 1, '\0');
  const int got = GetWindowTextA(window, &text[0], n + 1);
  // The length asked for first may be larger than the text, so the count really copied decides.
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

std::string TimeOfDay() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", static_cast<unsigned>(t.wHour),
                static_cast<unsigned>(t.wMinute), static_cast<unsigned>(t.wSecond),
                static_cast<unsigned>(t.wMilliseconds));
  return text;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  // The separator goes before each later line, so the text ends without a CRLF: "a" and "b" give
  // "a\r\nb".
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}
