// Internal handle table of the Win32 stand-in (not installed).
//
// A HANDLE is an opaque value that names an entry of one process-wide table;
// the entry holds a reference to a kernel object. Looking a handle up hands
// out another reference, so an object stays alive while any call still uses
// it, even if another thread closes the handle meanwhile. Closing removes the
// entry; the object dies with its last reference. Handle values are never
// reused while the process runs, so a stale handle never names a new object.
#pragma once

#include <windows.h>

#include <memory>

namespace winstandin {


// Base of every object a handle can name (events, mutexes, threads, devices).
// The waitable machinery is virtual with defaults that mean "not waitable",
// so device objects only derive and add nothing. Waitable objects derive from
// Waitable (kernel_internal.h), which adds the wait list.
//
// Invariant: the signal state of every waitable object is guarded by the one
// process-wide kernel lock (KernelLock() in kernel_internal.h); the virtuals
// below are called with that lock held, never without it.
struct KernelObject {
  virtual ~KernelObject() = default;

  // True when the object can be waited on at all.
  virtual bool IsWaitable() const { return false; }
  // True when a wait by thread `tid` would be satisfied now.
  virtual bool IsSignaled(DWORD tid) const { (void)tid; return false; }
  // Takes the object for thread `tid` after IsSignaled answered true
  // (auto-reset events reset, mutexes become owned). Returns true when the
  // object was abandoned (a mutex whose owner ended holding it).
  virtual bool Acquire(DWORD tid) { (void)tid; return false; }
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);  // new handle value, never NULL or INVALID_HANDLE_VALUE
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);       // nullptr for unknown/closed/pseudo handles
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
bool RemoveHandle(HANDLE h);  // what CloseHandle does; false for unknown
size_t HandleCount();         // entries in the table now

}  // namespace winstandin
