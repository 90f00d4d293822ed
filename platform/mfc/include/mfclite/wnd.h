// CWnd: a C++ object bound to a window handle. Windows of this library are
// created with AfxWndProc as their window procedure, which finds the object by
// handle and routes each message: WM_COMMAND to OnCommand, message-map
// entries to their handlers, everything else to DefWindowProc. After
// WM_NCDESTROY the object is detached (m_hWnd = NULL) and PostNcDestroy runs;
// an override may delete the object there.
//
// Invariant: a window and its object belong to the thread that created the
// window; destroy a CWnd (DestroyWindow) only on that thread, as Windows
// requires of DestroyWindow. The handle map (HWND to CWnd*) is one for the
// process, behind its own lock, so an object whose thread has ended may still
// be deleted elsewhere and leaves no entry behind.
//
// Re-entrancy: a handler may pump messages (and be re-entered) and may
// destroy its own window, even deleting the object in PostNcDestroy; the
// window procedure checks the handle map, never the object, before it
// touches the object again.
#pragma once

#include <windows.h>

#include "mfclite/cmdtarget.h"

class CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)

 public:
  CWnd();
  // Destroys a window that is still attached, without PostNcDestroy.
  virtual ~CWnd();

  HWND m_hWnd;
  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }

  // Creates the window and attaches it to this object before its first
  // message. lpParam reaches the window unchanged (CREATESTRUCTA). FALSE when
  // the window could not be created or this object already has one.
  virtual BOOL CreateEx(DWORD dwExStyle, LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, int x, int y,
                        int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam = NULL);
  // Destroys the window; PostNcDestroy has run (and may have deleted this
  // object) when it returns. FALSE when there is no window.
  virtual BOOL DestroyWindow();

  // The object attached to hWnd on the calling thread, or NULL.
  static CWnd* FromHandlePermanent(HWND hWnd);

  // WM_COMMAND: TRUE when handled. The base handles nothing.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // After the window is gone and the object detached. The base does nothing.
  virtual void PostNcDestroy();
  // The window's thread is ending: the system is about to take the window
  // away without a message, and messages still posted to it are lost. Called
  // on that thread, once per attached window, while the window still takes
  // messages; an override may destroy the window. The base does nothing.
  // (This library's own addition: MFC has no such call.)
  virtual void OnThreadEnding();
  // Routes one message as described above.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  // Looks message up in the message maps from this class down to CCmdTarget;
  // TRUE with *pResult set when a handler ran.
  BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

 protected:
  DECLARE_MESSAGE_MAP()
};

// The window procedure of every class that AfxRegisterWndClass registers. A
// CException* or std::exception thrown by a handler ends there (a CException
// is deleted): the message answers 0, WM_CREATE answers -1.
LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);

// The name of a window class with AfxWndProc and the given style, cursor,
// background and icon, registered for this module on first use. The pointer
// stays valid for the life of the module; NULL when registration failed.
LPCTSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor = 0, HBRUSH hbrBackground = 0, HICON hIcon = 0);
