// The generic (TCHAR) names of a program built without UNICODE (the ANSI
// functions, TCHAR strings, the _T()/TEXT() literals), and the calling
// conventions and __declspec decorations of Windows source.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <tchar.h>

#include <string>
#include <type_traits>

// Microsoft's decorations, as Windows headers and programs write them:
// declarations with external linkage, outside the test's own namespace.
extern "C" const int __declspec(selectany) g_selectAnyBound = 7;

// The novtable decoration lets the compiler skip setting the vtable pointer in this type's own
// constructor. That works because the method is pure, so calls go through a derived object such as
// CCounter.
struct DECLSPEC_NOVTABLE ICounter {
  STDMETHOD_(LONG, Next)() PURE;
};

class CCounter : public ICounter {
 public:
  // Return type and calling convention must match the STDMETHOD_ declaration, or this would not
  // override it. The count is raised first, so the first call gives 1.
  STDMETHODIMP_(LONG) Next() { return ++m_count; }
  LONG m_count = 0;
};

int __fastcall Twice(int x) { return 2 * x; }
int __cdecl Thrice(int x) { return 3 * x; }
// S_FALSE is a success code, so SUCCEEDED() could not tell it from S_OK; the test compares the
// value itself.
STDAPI GiveS_FALSE() { return S_FALSE; }
extern "C" __declspec(dllexport) int APIENTRY Exported() { return 5; }

namespace {

// These checks run at compile time: a build with UNICODE or _UNICODE stops here.
static_assert(std::is_same<TCHAR, char>::value, "TCHAR is CHAR without UNICODE");
static_assert(std::is_same<LPCTSTR, LPCSTR>::value && std::is_same<LPTSTR, LPSTR>::value, "LP(C)TSTR");
static_assert(std::is_same<_TCHAR, char>::value, "_TCHAR is char without _UNICODE");
static_assert(std::is_same<std::decay_t<decltype(TEXT("x"))>, const char*>::value, "TEXT gives a narrow literal");
static_assert(std::is_same<std::decay_t<decltype(_T("x"))>, const char*>::value, "_T gives a narrow literal");

// Everything but WM_APP must reach DefWindowProc: a 0 in answer to WM_NCCREATE would make
// CreateWindow fail.
LRESULT CALLBACK DoubleProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_APP) return static_cast<LRESULT>(wParam * 2);
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// A program without UNICODE calls the ANSI functions by their generic names
// with TCHAR strings.
TEST(GenericNames, TcharProgramRunsOnTheAnsiFunctions) {
  TCHAR path[MAX_PATH];
  const DWORD len = GetModuleFileName(NULL, path, MAX_PATH);
  ASSERT_GT(len, 0u);
  // The returned length leaves out the NUL. A truncated path would return MAX_PATH and fail this
  // comparison.
  EXPECT_EQ(static_cast<DWORD>(lstrlen(path)), len);
  EXPECT_EQ(static_cast<DWORD>(_tcslen(path)), len);
  EXPECT_NE(GetModuleHandle(NULL), static_cast<HMODULE>(NULL));

  HANDLE event = CreateEvent(NULL, TRUE, FALSE, NULL);
  HANDLE mutex = CreateMutex(NULL, FALSE, NULL);
  ASSERT_NE(event, static_cast<HANDLE>(NULL));
  ASSERT_NE(mutex, static_cast<HANDLE>(NULL));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(event);

  WNDCLASS wc = {};
  wc.lpfnWndProc = DoubleProc;
  wc.hInstance = GetModuleHandle(NULL);
  wc.lpszClassName = _T("GenericNamesTestWindow");
  ASSERT_NE(RegisterClass(&wc), 0);
  // A child of HWND_MESSAGE is a message-only window: it is never shown and still receives sent
  // and posted messages.
  HWND hwnd = CreateWindow(_T("GenericNamesTestWindow"), TEXT(""), 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                           wc.hInstance, NULL);
  ASSERT_NE(hwnd, static_cast<HWND>(NULL));
  // Within one thread SendMessage calls DoubleProc directly: 21 * 2 = 42.
  EXPECT_EQ(SendMessage(hwnd, WM_APP, 21, 0), 42);
  ASSERT_TRUE(PostMessage(hwnd, WM_APP, 4, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, hwnd, 0, 0, PM_REMOVE));
  // The posted message comes back through the queue, and DispatchMessage returns what DoubleProc
  // answered: 4 * 2 = 8.
  EXPECT_EQ(DispatchMessage(&msg), 8);
  EXPECT_TRUE(DestroyWindow(hwnd));
  // The window has to be destroyed first, since a class with a live window cannot be unregistered.
  EXPECT_TRUE(UnregisterClass(_T("GenericNamesTestWindow"), wc.hInstance));

  // The process id keeps test runs at the same time out of each other's key.
  const std::string sub = "Software\\ZorKeylockTests\\GenericNames." + std::to_string(GetCurrentProcessId());
  HKEY key = NULL;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, sub.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL,
                           &key, NULL),
            ERROR_SUCCESS);
  const TCHAR model[] = _T("Both");
  // The size of a REG_SZ value includes its NUL, so sizeof passes 5 bytes for "Both".
  EXPECT_EQ(RegSetValueEx(key, _T("ThreadingModel"), 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  TCHAR value[16] = {};
  // size goes in as the buffer's capacity and comes out as the bytes stored.
  DWORD size = sizeof value, type = 0;
  EXPECT_EQ(RegQueryValueEx(key, _T("ThreadingModel"), NULL, &type, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(lstrcmpi(value, _T("BOTH")), 0);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, sub.c_str()), ERROR_SUCCESS);
}

TEST(Decorations, DecoratedDeclarationsBuildAndRun) {
  CCounter counter;
  // Calling through the interface pointer makes the call go through the vtable.
  ICounter* p = &counter;
  EXPECT_EQ(p->Next(), 1);
  EXPECT_EQ(p->Next(), 2);
  // 2 * 7 + 3 * 1 = 17.
  EXPECT_EQ(Twice(g_selectAnyBound) + Thrice(1), 17);
  EXPECT_EQ(GiveS_FALSE(), S_FALSE);
  EXPECT_EQ(Exported(), 5);
}

}  // namespace
