#include "url/launch_checks.h"

#include "hook/framework/no_throw.h"
#include "hook/framework/ntdll_export.h"
#include "base/thread_block.h"
#include "base/os_version.h"
#include "url/im_url.h"
#include "url/url_query.h"

namespace {

// x64 layouts of the parts of the process and thread blocks read here.
constexpr size_t kTebSameTebFlagsOffset = 0x17EE;
constexpr USHORT kLoaderWorkerFlag = 0x2000;
constexpr DWORD kFirstLoaderWorkerBuild = 10240;

constexpr ULONG kEventBasicInformation = 0;
constexpr LONG kSynchronizationEvent = 1;

struct tag_EventBasicInformation {
  LONG EventType;
  LONG EventState;
};

const BYTE* ThreadBlock() { return reinterpret_cast<const BYTE*>(threadblock::Self()); }

NtQueryEventFn NtQueryEventOnce() {
  static volatile LONG s_tried;
  static NtQueryEventFn s_function;
  if (InterlockedCompareExchange(&s_tried, 1, 0) == 0) {
    s_function = reinterpret_cast<NtQueryEventFn>(ResolveNtdllExport("NtQueryEvent"));
    InterlockedExchange(&s_tried, 2);
  }
  return s_tried == 2 ? s_function : nullptr;
}

// A stopped call answers success with the outputs of a call that started
// no process: hInstApp above 32, no process handle.
void MarkShellExecuteStopped(SHELLEXECUTEINFOW* info) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(33));
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = nullptr;
}

// 1 when the address was taken over.
bool TakesOver(const wchar_t* argument, uint32_t kind) {
  char url[kImUrlBufferSize];
  if (!ExtractImUrl(argument, url)) return false;
  return ProcessImUrl(url, kind, FALSE) == kUrlTakenOver;
}

}  // namespace

tag_LoaderState CurrentLoaderState() {
  tag_LoaderState state;
  state.LockOwner = threadblock::LoaderLockOwner();
  state.ThreadId = GetCurrentThreadId();
  state.Build = GetOsVersionInfo().dwBuildNumber;
  if (state.Build >= kFirstLoaderWorkerBuild) {
    state.SameTebFlags = *reinterpret_cast<const USHORT*>(ThreadBlock() + kTebSameTebFlagsOffset);
    if (state.SameTebFlags & kLoaderWorkerFlag) {
      state.WorkEvent = FindLoaderEvent();
      state.QueryEvent = NtQueryEventOnce();
    }
  }
  return state;
}

bool IsLoaderBusy(const tag_LoaderState& state) {
  if (state.LockOwner != 0 && state.LockOwner == state.ThreadId) return true;
  if (state.Build < kFirstLoaderWorkerBuild || !(state.SameTebFlags & kLoaderWorkerFlag)) return false;
  if (!state.WorkEvent || !state.QueryEvent) return false;
  tag_EventBasicInformation info = {};
  ULONG returned = 0;
  if (state.QueryEvent(reinterpret_cast<HANDLE>(state.WorkEvent), kEventBasicInformation, &info, sizeof(info),
                       &returned) < 0)
    return false;
  return info.EventType == kSynchronizationEvent && info.EventState == 0;
}

BOOL CheckShellExecuteUrl(SHELLEXECUTEINFOW* info, BOOL* result) {
  if (!info || !info->lpFile) return TRUE;
  return NoThrow(TRUE, [&]() -> BOOL {
    if (!TakesOver(info->lpFile, kImKindQQ)) return TRUE;
    MarkShellExecuteStopped(info);
    if (result) *result = TRUE;
    return FALSE;
  });
}

BOOL CheckCommandLineUrl(const wchar_t* commandLine, BOOL* result) {
  return NoThrow(TRUE, [&]() -> BOOL {
    // Nothing is done while the process loader works on this thread.
    if (IsLoaderBusy(CurrentLoaderState())) return TRUE;
    if (!commandLine || !TakesOver(commandLine, kImKindAli)) return TRUE;
    if (result) *result = TRUE;
    return FALSE;
  });
}
