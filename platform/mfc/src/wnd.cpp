// CWnd, the library's window procedure and window class registration.
#include "mfclite/wnd.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mfclite/exceptions.h"
#include "mfclite/module.h"
#include "internal.h"

namespace {

// Windows are used only on their creating thread, yet the map of attached
// windows is process-wide behind a lock rather than thread_local: a
// thread_local with a destructor in a MinGW DLL is run at thread detach under
// the loader lock, and a thread that had owned a window then never finished
// exiting. Leaked on purpose, so windows may still go during static
// destruction.
struct HandleMap {
  std::mutex lock;
  std::map<HWND, CWnd*> windows;
};
HandleMap& Handles() {
  static HandleMap* handles = new HandleMap;
  return *handles;
}

// The object whose window CreateEx is creating on this thread; attached at
// the window's first message.
thread_local CWnd* t_pWndInit = nullptr;

CWnd* Lookup(HWND hWnd) {
  HandleMap& h = Handles();
  std::lock_guard<std::mutex> lk(h.lock);
  auto it = h.windows.find(hWnd);
  return it == h.windows.end() ? nullptr : it->second;
}

void Attach(HWND hWnd, CWnd* pWnd) {
  pWnd->m_hWnd = hWnd;
  HandleMap& h = Handles();
  std::lock_guard<std::mutex> lk(h.lock);
  h.windows[hWnd] = pWnd;
}

void Forget(HWND hWnd) {
  HandleMap& h = Handles();
  std::lock_guard<std::mutex> lk(h.lock);
  h.windows.erase(hWnd);
}

}  // namespace

void mfclite_detail::NotifyThreadEnding() {
  const DWORD tid = ::GetCurrentThreadId();
  std::vector<HWND> mine;
  {
    HandleMap& h = Handles();
    std::lock_guard<std::mutex> lk(h.lock);
    for (const auto& entry : h.windows)
      if (::GetWindowThreadProcessId(entry.first, nullptr) == tid) mine.push_back(entry.first);
  }
  // Outside the lock: an override may destroy windows, whose messages use
  // the map. A window that another's destruction took is gone from the map.
  for (HWND hWnd : mine)
    if (CWnd* pWnd = Lookup(hWnd)) pWnd->OnThreadEnding();
}

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() : m_hWnd(nullptr) {}

CWnd::~CWnd() {
  if (m_hWnd != nullptr) {
    HWND h = m_hWnd;
    // Detach first, so the destruction below no longer reaches this object.
    if (Lookup(h) == this) Forget(h);
    m_hWnd = nullptr;
    ::DestroyWindow(h);
  }
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) { return Lookup(hWnd); }

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
  if (m_hWnd != nullptr) return FALSE;
  mfclite_detail::WatchThreadEnds();
  CWnd* pOuter = t_pWndInit;  // a window created from inside another's creation
  t_pWndInit = this;
  HWND h = ::CreateWindowExA(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent,
                             nIDorHMenu, AfxGetInstanceHandle(), lpParam);
  // Still set when the window got no message through AfxWndProc.
  if (t_pWndInit == this) t_pWndInit = pOuter;
  if (h == nullptr) return FALSE;
  // A class with a window procedure of its own: bind the handle anyway.
  if (m_hWnd == nullptr && Lookup(h) == nullptr && ::IsWindow(h)) Attach(h, this);
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  HWND h = m_hWnd;
  if (h == nullptr) return FALSE;
  // PostNcDestroy may delete this object inside the call: touch nothing after.
  return ::DestroyWindow(h);
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }

void CWnd::PostNcDestroy() {}

void CWnd::OnThreadEnding() {}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfnCall != nullptr; ++e) {
      if (e->nMessage == message) {
        *pResult = e->pfnCall(this, wParam, lParam);
        return TRUE;
      }
    }
  }
  return FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Keep the handle: a handler may destroy the window and delete this object.
  HWND h = m_hWnd;
  if (message == WM_COMMAND) {
    if (OnCommand(wParam, lParam)) return 0;
    if (Lookup(h) != this) return 0;  // destroyed while handling
    return DefWindowProc(message, wParam, lParam);
  }
  LRESULT lResult = 0;
  if (OnWndMsg(message, wParam, lParam, &lResult)) return lResult;
  return DefWindowProc(message, wParam, lParam);
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  CWnd* pWnd = Lookup(hWnd);
  if (pWnd == nullptr && t_pWndInit != nullptr) {
    pWnd = t_pWndInit;
    t_pWndInit = nullptr;
    Attach(hWnd, pWnd);
  }
  if (pWnd == nullptr) return ::DefWindowProcA(hWnd, nMsg, wParam, lParam);
  LRESULT lResult = 0;
  // A handler's exception stops here: it must not unwind through the
  // system's message dispatch. It ends the message as a failure (a refused
  // creation for WM_NCCREATE and WM_CREATE). Only the library's own and the
  // standard exceptions are caught, so a thread's forced unwind
  // (AfxEndThread from a handler) still passes.
  try {
    lResult = pWnd->WindowProc(nMsg, wParam, lParam);
  } catch (CException* e) {
    e->Delete();
    lResult = nMsg == WM_CREATE ? -1 : 0;
  } catch (const std::exception&) {
    lResult = nMsg == WM_CREATE ? -1 : 0;
  }
  // After the last message the object lets go of the handle. Whether it is
  // still attached is asked of the map, never of the object, which a nested
  // destruction may already have deleted.
  if (nMsg == WM_NCDESTROY && Lookup(hWnd) == pWnd) {
    Forget(hWnd);
    pWnd->m_hWnd = nullptr;
    pWnd->PostNcDestroy();  // may delete pWnd
  }
  return lResult;
}

LPCTSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor, HBRUSH hbrBackground, HICON hIcon) {
  // Names handed out stay valid: the set's nodes never move.
  static std::mutex lock;
  static std::set<std::string> names;
  HINSTANCE hInst = AfxGetInstanceHandle();
  char buf[128];
  std::snprintf(buf, sizeof buf, "Afx:%p:%x:%p:%p:%p", static_cast<void*>(hInst), nClassStyle,
                static_cast<void*>(hCursor), static_cast<void*>(hbrBackground), static_cast<void*>(hIcon));
  std::lock_guard<std::mutex> guard(lock);
  auto it = names.find(buf);
  if (it != names.end()) return it->c_str();
  WNDCLASSA wc = {};
  if (!::GetClassInfoA(hInst, buf, &wc)) {
    wc.style = nClassStyle;
    wc.lpfnWndProc = AfxWndProc;
    wc.hInstance = hInst;
    wc.hCursor = hCursor;
    wc.hbrBackground = hbrBackground;
    wc.hIcon = hIcon;
    wc.lpszClassName = buf;
    if (::RegisterClassA(&wc) == 0) return nullptr;
  }
  return names.insert(buf).first->c_str();
}
