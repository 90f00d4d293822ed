// Hooks: the calling thread's WH_CBT chain (SetWindowsHookExA,
// UnhookWindowsHookEx, CallNextHookEx) and its call for HCBT_CREATEWND.
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "user_internal.h"

namespace winstandin {
namespace {

// Hook handles are process-unique and never reused.
HHOOK NewHookHandle() {
  static std::atomic<uintptr_t> next{0x20010};
  return reinterpret_cast<HHOOK>(next.fetch_add(4));
}

// Calls the first hook of the innermost running chain at or after `from`
// that has not been removed meanwhile; 0 when there is none.
LRESULT CallFrom(UserThreadData& data, size_t from, int code, WPARAM wParam, LPARAM lParam) {
  UserThreadData::RunningChain& chain = data.runningChains.back();
  for (size_t i = from; i < chain.hooks.size(); ++i) {
    if (chain.hooks[i]->removed) continue;
    const size_t before = chain.position;
    chain.position = i;
    const HOOKPROC proc = chain.hooks[i]->proc;
    const LRESULT result = proc(code, wParam, lParam);
    // A nested CallNextHookEx has moved on; this call is done with its hook.
    data.runningChains.back().position = before;
    return result;
  }
  return 0;
}

}  // namespace

LRESULT CallCbtHooks(int code, WPARAM wParam, LPARAM lParam) {
  UserThreadData& data = CurrentUserData();
  if (data.cbtHooks.empty()) return 0;
  // The chain as it stands now: hooks added meanwhile wait for the next
  // chain, hooks removed meanwhile are passed over.
  data.runningChains.push_back(UserThreadData::RunningChain{data.cbtHooks, 0});
  // Ends this chain's entry on every way out, a hook's exception included.
  struct Pop {
    UserThreadData& data;
    ~Pop() { data.runningChains.pop_back(); }
  } pop{data};
  return CallFrom(data, 0, code, wParam, lParam);
}

}  // namespace winstandin

using namespace winstandin;

HHOOK WINAPI SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId) {
  if (idHook < WH_MIN || idHook > WH_MAX) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return NULL;
  }
  if (lpfn == NULL) {
    SetLastError(ERROR_INVALID_FILTER_PROC);
    return NULL;
  }
  if (idHook != WH_CBT || dwThreadId != GetCurrentThreadId()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return NULL;
  }
  return NoThrow<HHOOK>(static_cast<HHOOK>(NULL), [&]() -> HHOOK {
    auto hook = std::make_shared<Hook>();
    hook->handle = NewHookHandle();
    hook->proc = lpfn;
    auto& chain = CurrentUserData().cbtHooks;
    chain.insert(chain.begin(), hook);
    return hook->handle;
  });
}

BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk) {
  auto& chain = CurrentUserData().cbtHooks;
  auto it = std::find_if(chain.begin(), chain.end(),
                         [&](const std::shared_ptr<Hook>& h) { return hhk != NULL && h->handle == hhk; });
  if (it == chain.end()) {
    SetLastError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  (*it)->removed = true;
  chain.erase(it);
  return TRUE;
}

LRESULT WINAPI CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam) {
  UserThreadData& data = CurrentUserData();
  if (data.runningChains.empty()) return 0;
  return CallFrom(data, data.runningChains.back().position + 1, nCode, wParam, lParam);
}
