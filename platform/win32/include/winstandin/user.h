// User services of the Win32 stand-in (ANSI forms only): per-thread message
// queues, window classes and hidden windows, and the wait that includes a
// thread's queue.
//
// A thread's queue is made on its first use. Messages for a window go to the
// queue of the thread that created it; its procedure runs only on that thread,
// inside DispatchMessageA, SendMessageA, or (for a message another thread
// sent) PeekMessageA, GetMessageA or that thread's own SendMessageA.
//
// Where it knowingly differs from Windows:
// - no display: windows are never shown, painted or given input; styles,
//   positions, sizes, parents, menus and class icons/cursors/brushes are kept
//   only to be answered back, never acted on. Every window behaves as a
//   message-only window;
// - no timers (SetTimer does not exist), keyboard or mouse state, WM_PAINT
//   synthesis or Unicode windows; no InSendMessage, ReplyMessage or
//   SendMessageTimeout;
// - hooks: only WH_CBT on the calling thread, and only its HCBT_CREATEWND
//   code is ever called (see SetWindowsHookExA);
// - every posted message counts as QS_POSTMESSAGE and QS_ALLPOSTMESSAGE,
//   WM_QUIT included, whatever filter the last PeekMessageA used;
// - when a thread ends, its windows are destroyed without any message (no
//   WM_DESTROY or WM_NCDESTROY reaches their procedures) and its queue with
//   the messages still in it is dropped;
// - class registration is process-wide: the hInstance of RegisterClassA,
//   UnregisterClassA and GetClassInfoA is ignored.
#pragma once

#include "kernel.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA, *PWNDCLASSA, *LPWNDCLASSA;

typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

// The HCBT_CREATEWND hook's lParam: the window's creation data, which the
// hook may change, and where it goes in the Z order (not acted on).
typedef struct tagCBT_CREATEWNDA {
  struct tagCREATESTRUCTA* lpcs;
  HWND hwndInsertAfter;
} CBT_CREATEWNDA, *LPCBT_CREATEWNDA;

typedef LRESULT(CALLBACK* HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

// Hook types and CBT codes (the values of Windows).
#define WH_MIN (-1)
#define WH_CBT 5
#define WH_MAX 14
#define HCBT_CREATEWND 3
#define HCBT_DESTROYWND 4

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

// PeekMessageA options.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

// Queue status and wake masks (the values of Windows).
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

// Window long indices.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)

// Class styles (kept, not acted on).
#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_OWNDC 0x0020u
#define CS_CLASSDC 0x0040u
#define CS_PARENTDC 0x0080u
#define CS_NOCLOSE 0x0200u
#define CS_SAVEBITS 0x0800u
#define CS_GLOBALCLASS 0x4000u

// Window styles and creation values (kept, not acted on).
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// Classes are process-wide; the class atom is returned, 0 with
// ERROR_CLASS_ALREADY_EXISTS for a name already registered (names compare
// without regard to ASCII case, as on Windows).
WINSTANDIN_API ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST for an unknown class (GetClassInfoA
// too) and with ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
WINSTANDIN_API BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
WINSTANDIN_API BOOL WINAPI GetClassInfoA(HINSTANCE hInstance, LPCSTR lpClassName, LPWNDCLASSA lpWndClass);

// The window belongs to the calling thread. The thread's WH_CBT hooks are
// called with HCBT_CREATEWND first (the handle is valid there, so a hook may
// subclass the window); a hook that answers non-zero destroys the window
// without any message reaching it and CreateWindowExA returns NULL. Then
// WM_NCCREATE and WM_CREATE are sent synchronously with a CREATESTRUCTA whose
// lpCreateParams is lpParam; WM_NCCREATE answering FALSE, or WM_CREATE
// answering -1, destroys the window and CreateWindowExA returns NULL after
// WM_NCDESTROY, the last message the procedure sees (WM_DESTROY comes before
// it only after a refused WM_CREATE, as on Windows; Wine 8 sends WM_NCDESTROY
// alone there). lpClassName may be a class atom (MAKEINTATOM). An unknown
// class gives NULL with ERROR_CANNOT_FIND_WND_CLASS. The test control
// WinStandinFailWindowCreation (testing.h) makes creation fail as on a
// desktop that takes no more windows.
WINSTANDIN_API HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                                           DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                           HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only on the owning thread (else FALSE with ERROR_ACCESS_DENIED, nothing
// done). Sends WM_DESTROY and then WM_NCDESTROY, the last message the
// procedure sees; afterwards the handle is invalid and messages still queued
// for the window are discarded.
WINSTANDIN_API BOOL WINAPI DestroyWindow(HWND hWnd);
WINSTANDIN_API BOOL WINAPI IsWindow(HWND hWnd);
// 0 with ERROR_INVALID_WINDOW_HANDLE for an invalid window.
WINSTANDIN_API DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
// GWLP_USERDATA, GWLP_WNDPROC, GWLP_ID, GWLP_HINSTANCE, GWL_STYLE,
// GWL_EXSTYLE and byte offsets into the class's cbWndExtra area.
WINSTANDIN_API LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
WINSTANDIN_API LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
// WM_NCCREATE answers TRUE, WM_CLOSE destroys the window, everything else 0.
WINSTANDIN_API LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINSTANDIN_API LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                              LPARAM lParam);
// Same thread: calls the procedure directly. Another thread's window: the
// message waits, ahead of posted ones, until that thread calls PeekMessageA,
// GetMessageA or SendMessageA, runs there, and its answer is returned; while
// waiting, the caller runs the messages other threads send to it (it takes
// no posted ones). 0 with ERROR_INVALID_WINDOW_HANDLE for an invalid window,
// or when the window is destroyed or its thread ends before the message runs.
WINSTANDIN_API LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// From any thread, FIFO per thread queue. FALSE with
// ERROR_INVALID_WINDOW_HANDLE for an invalid or destroyed window. A NULL
// window posts a thread message to the calling thread, as on Windows.
WINSTANDIN_API BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID for a thread id that has no queue (the
// thread never used one, or has ended), as Windows documents (Wine answers
// ERROR_INVALID_PARAMETER).
WINSTANDIN_API BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Marks the calling thread's queue: a WM_QUIT (wParam nExitCode, no window)
// is taken once no posted message matches the filter, whatever the window and
// range filters are, as on Windows; only once however often this is called
// before it is taken, with the last exit code.
WINSTANDIN_API void WINAPI PostQuitMessage(int nExitCode);
// Runs the messages other threads have sent first, then looks at the posted
// ones. hWnd NULL: any message of the calling thread (its windows' and thread
// messages); (HWND)-1: thread messages only; else that window's. A filter of
// 0, 0 takes every message; otherwise wMsgFilterMin..wMsgFilterMax. Either
// call marks the queued input as seen (see MsgWaitForMultipleObjectsEx).
WINSTANDIN_API BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                        UINT wRemoveMsg);
// Blocks (no processor time) until a matching message, running sent
// messages as they come; 0 for WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE
// when hWnd is not a window of the thread.
WINSTANDIN_API BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// No keyboard: always FALSE.
WINSTANDIN_API BOOL WINAPI TranslateMessage(const MSG* lpMsg);
// Calls the target window's procedure on the calling thread and returns its
// result; a thread message (no window), a destroyed window or another
// thread's window is not dispatched (0).
WINSTANDIN_API LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
// Of the kinds in flags (QS_POSTMESSAGE, QS_ALLPOSTMESSAGE, QS_SENDMESSAGE):
// HIWORD those in the queue now, LOWORD those that arrived since the last
// PeekMessageA, GetMessageA or GetQueueStatus and are still there. Asking
// marks the asked kinds as seen.
WINSTANDIN_API DWORD WINAPI GetQueueStatus(UINT flags);

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// As WaitForMultipleObjects, plus the calling thread's queue. Input is a
// message of the dwWakeMask kinds that arrived since the thread last looked
// at its queue (PeekMessageA, GetMessageA, GetQueueStatus, or a wait that
// returned for input), as on Windows; with MWMO_INPUTAVAILABLE any such
// message still queued counts. Wait-any: an object signaled wins (lowest
// index); else WAIT_OBJECT_0 + nCount for input. MWMO_WAITALL: returns
// WAIT_OBJECT_0 (or WAIT_ABANDONED_0 + i) only when all objects are signaled
// and input is there at one moment, as Windows documents it, taking the
// objects together. nCount may be 0 (a wait for input alone). A sent
// message is input of kind QS_SENDMESSAGE; it runs at the next PeekMessageA
// or GetMessageA, not in the wait. MWMO_ALERTABLE is accepted (no APCs
// exist); other flag bits are ignored.
WINSTANDIN_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                                        DWORD dwWakeMask, DWORD dwFlags);
// MsgWaitForMultipleObjectsEx with MWMO_WAITALL when fWaitAll.
WINSTANDIN_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                                      DWORD dwMilliseconds, DWORD dwWakeMask);

// Installs a hook at the head of the calling thread's chain; returns its
// handle. Differs from Windows: only WH_CBT with dwThreadId the calling
// thread's id (hmod is ignored); other valid types, global hooks and hooks
// of other threads give NULL with ERROR_CALL_NOT_IMPLEMENTED. A type outside
// WH_MIN..WH_MAX gives NULL with ERROR_INVALID_HOOK_FILTER, no procedure
// ERROR_INVALID_FILTER_PROC. A thread's hooks go when it ends.
WINSTANDIN_API HHOOK WINAPI SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
// FALSE with ERROR_INVALID_HOOK_HANDLE for a handle that is not one of the
// calling thread's hooks. A hook removed while the chain runs is not called
// afterwards.
WINSTANDIN_API BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk);
// From inside a hook procedure: calls the next hook of the chain that is
// running (hhk is ignored, as on Windows) and returns its answer; 0 at the
// end of the chain or outside a hook.
WINSTANDIN_API LRESULT WINAPI CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);

#define MAKEINTATOM(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))

// CreateWindowExA without extended styles, a macro as on Windows.
#define CreateWindowA(lpClassName, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, hMenu, hInstance, \
                      lpParam)                                                                                 \
  CreateWindowExA(0L, lpClassName, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, hMenu, hInstance, lpParam)

#ifdef __cplusplus
}  // extern "C"
#endif

// Generic names, as in the Windows headers: the ANSI forms, or the wide
// forms when UNICODE is defined. The layer offers none of these wide
// forms, so a UNICODE program fails to compile at its first use of one.
#ifdef UNICODE
#define RegisterClass RegisterClassW
#define UnregisterClass UnregisterClassW
#define GetClassInfo GetClassInfoW
#define CreateWindowEx CreateWindowExW
#define CreateWindow CreateWindowW
#define DefWindowProc DefWindowProcW
#define CallWindowProc CallWindowProcW
#define SetWindowLongPtr SetWindowLongPtrW
#define GetWindowLongPtr GetWindowLongPtrW
#define SendMessage SendMessageW
#define PostMessage PostMessageW
#define PostThreadMessage PostThreadMessageW
#define PeekMessage PeekMessageW
#define GetMessage GetMessageW
#define DispatchMessage DispatchMessageW
#define WNDCLASS WNDCLASSW
#define PWNDCLASS PWNDCLASSW
#define LPWNDCLASS LPWNDCLASSW
#define CREATESTRUCT CREATESTRUCTW
#define LPCREATESTRUCT LPCREATESTRUCTW
#else
#define RegisterClass RegisterClassA
#define UnregisterClass UnregisterClassA
#define GetClassInfo GetClassInfoA
#define CreateWindowEx CreateWindowExA
#define CreateWindow CreateWindowA
#define DefWindowProc DefWindowProcA
#define CallWindowProc CallWindowProcA
#define SetWindowLongPtr SetWindowLongPtrA
#define GetWindowLongPtr GetWindowLongPtrA
#define SendMessage SendMessageA
#define PostMessage PostMessageA
#define PostThreadMessage PostThreadMessageA
#define PeekMessage PeekMessageA
#define GetMessage GetMessageA
#define DispatchMessage DispatchMessageA
#define WNDCLASS WNDCLASSA
#define PWNDCLASS PWNDCLASSA
#define LPWNDCLASS LPWNDCLASSA
#define CREATESTRUCT CREATESTRUCTA
#define LPCREATESTRUCT LPCREATESTRUCTA
#endif
