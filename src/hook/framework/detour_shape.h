// The shape every detour of the module follows:
//   1. call the real function through its call-through pointer with the
//      caller's arguments unchanged;
//   2. right after it returns, save the thread's last-error value;
//   3. do the detour's own work (skipped when the thread is already inside
//      that work: the re-entry guard);
//   4. put the saved last-error value back and return the real result.
//
// A detour written with PassThrough:
//
//   BOOL WINAPI DeleteFileWDetour(LPCWSTR path) {
//     return PassThrough<decltype(&DeleteFileW)>(
//         g_FileApiHooks[kDeleteFileW].Real, FALSE, TLS_OUT_OF_INDEXES,
//         [&](BOOL result) { OnDeleteFile(result, path); }, path);
//   }
//
// Work that has to run before the real call, or that changes the call,
// uses the building blocks directly: CSavedLastError, CTlsReentryGuard and
// CallReal.
#pragma once
#include <windows.h>

#include <type_traits>
#include <utility>

#include "hook/framework/no_throw.h"
#include "hook/framework/reentry_guard.h"
#include "base/thread_block.h"

// Saves the thread's last-error value when built and puts it back when it
// goes out of scope, whatever the code in between calls. Both are one move
// to or from the thread's block.
class CSavedLastError {
 public:
  CSavedLastError() : m_value(threadblock::LastError()) {}
  ~CSavedLastError() { threadblock::SetLastErrorValue(m_value); }
  CSavedLastError(const CSavedLastError&) = delete;
  CSavedLastError& operator=(const CSavedLastError&) = delete;
  DWORD Value() const { return m_value; }

 private:
  DWORD m_value;
};

// Calls a call-through pointer as the function type Fn.
template <typename Fn, typename... Args>
auto CallReal(void* real, Args&&... args) {
  return reinterpret_cast<Fn>(real)(std::forward<Args>(args)...);
}

// The whole convention in one call. Fn is the real function's pointer type,
// real the call-through pointer (null: nothing is called, the last-error
// value is left as it was on entry and failResult is returned), guardSlot
// the row's guard slot or TLS_OUT_OF_INDEXES. work receives the real
// result (nothing for void functions); what it does to the last-error value
// is undone, and an exception it throws ends it there.
template <typename Fn, typename Result, typename Work, typename... Args>
auto PassThrough(void* real, Result failResult, DWORD guardSlot, Work&& work, Args... args) {
  using R = decltype(reinterpret_cast<Fn>(real)(args...));
  if constexpr (std::is_void_v<R>) {
    if (!real) return;
    reinterpret_cast<Fn>(real)(args...);
    CSavedLastError saved;
    CTlsReentryGuard guard(guardSlot);
    if (!guard.IsNested()) NoThrow([&] { work(); });
  } else {
    if (!real) return static_cast<R>(failResult);
    R result = reinterpret_cast<Fn>(real)(args...);
    CSavedLastError saved;
    CTlsReentryGuard guard(guardSlot);
    if (!guard.IsNested()) NoThrow([&] { work(result); });
    return result;
  }
}
