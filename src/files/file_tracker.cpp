#include "files/file_tracker.h"

#include <shlwapi.h>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>

#include "host/download_report.h"
#include "hook/framework/no_throw.h"
#include "host/global_info.h"
#include "base/module.h"
#include "host/monitor_registry.h"
#include "host/suite_sender.h"

CMonitorFiles* g_FileTracker = nullptr;
DWORD g_WeChatTlsSlot = TLS_OUT_OF_INDEXES;

namespace {

constexpr size_t kPathBlockChars = 261;
constexpr size_t kPopChars = 260;

bool IsUsableHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool HasNtPrefix(const wchar_t* path) { return path && _wcsnicmp(path, L"\\??\\", 4) == 0; }

// Copies src into out: at most count - 1 characters, the rest of the count
// positions zero-filled, so the result is always terminated.
void CopyTerminated(wchar_t* out, size_t count, const std::wstring& src) {
  size_t n = src.size() < count - 1 ? src.size() : count - 1;
  wmemcpy(out, src.data(), n);
  wmemset(out + n, 0, count - n);
}

struct tag_FilePairBlock {
  std::wstring Path;
  std::wstring Second;
};

class CTrackerLock {
 public:
  explicit CTrackerLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~CTrackerLock() { LeaveCriticalSection(&m_cs); }

 private:
  CRITICAL_SECTION& m_cs;
};

// Each report handed to a worker is kept in the module's outbox until the
// worker is done: ExitProcess ends the workers at once, and process exit
// sends what they left. What is kept is the download report of the file as
// the suite's window gets it (path, host, ToolId): the monitor callbacks
// cannot be called at exit (their modules may be gone), and the report has
// no field for explorer's source application. The worker's own report takes
// the kept one's place in one step, so it is sent once.
struct tag_WorkerStart {
  LPTHREAD_START_ROUTINE Routine;
  void* Block;
  tag_KeptMessage* Kept;
};

tag_KeptMessage* KeepReport(const wchar_t* path) {
  tag_SuiteMessage report;
  if (!BuildDownloadReportMessage(path, nullptr, nullptr, 0, report)) return nullptr;
  return KeepSuiteMessage(report.Bytes.data(), static_cast<DWORD>(report.Bytes.size()), report.Data,
                          report.WindowClass);
}

volatile LONG g_WorkersRunning = 0;

DWORD WINAPI KeptWorker(LPVOID param) {
  tag_WorkerStart start = *static_cast<tag_WorkerStart*>(param);
  delete static_cast<tag_WorkerStart*>(param);
  SetThreadKeptMessage(start.Kept);
  DWORD result = start.Routine(start.Block);
  ReleaseKeptMessage(start.Kept);
  InterlockedDecrement(&g_WorkersRunning);
  return result;
}

// Starts routine(block) on a worker; the report of path stays kept until
// the routine has returned.
bool StartWorker(LPTHREAD_START_ROUTINE routine, void* block, const wchar_t* path) {
  tag_WorkerStart* start = new (std::nothrow) tag_WorkerStart{routine, block, nullptr};
  if (!start) return false;
  start->Kept = KeepReport(path);
  InterlockedIncrement(&g_WorkersRunning);
  HANDLE thread = StartModuleThread(KeptWorker, start);
  if (!thread) {
    InterlockedDecrement(&g_WorkersRunning);
    DropKeptMessage(start->Kept);
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

}  // namespace

CMonitorFiles::CMonitorFiles() { InitializeCriticalSection(&m_lock); }

bool CMonitorFiles::HoldsLocked(HANDLE handle) const {
  for (const tag_TrackedFile& file : m_files)
    if (file.Handle == handle) return true;
  return false;
}

BOOL CMonitorFiles::AddLocked(HANDLE handle, const wchar_t* path, const wchar_t* second) {
  try {
    m_files.push_back(tag_TrackedFile{handle, path, second ? second : L""});
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

bool CMonitorFiles::TakeLocked(HANDLE handle, tag_TrackedFile& out) {
  for (auto it = m_files.begin(); it != m_files.end(); ++it) {
    if (it->Handle != handle) continue;
    out = std::move(*it);
    m_files.erase(it);
    return true;
  }
  return false;
}

BOOL CMonitorFiles::TrackFile(const wchar_t* ntPath, HANDLE handle, const wchar_t* second) {
  if (!IsUsableHandle(handle) || !HasNtPrefix(ntPath)) return FALSE;
  CTrackerLock lock(m_lock);
  if (HoldsLocked(handle)) return FALSE;
  return AddLocked(handle, ntPath + 4, second);
}

BOOL CMonitorFiles::TrackFileIf(const wchar_t* ntPath, HANDLE handle, TrackAcceptFn accept) {
  if (!IsUsableHandle(handle) || !HasNtPrefix(ntPath) || !accept) return FALSE;
  CTrackerLock lock(m_lock);
  if (HoldsLocked(handle)) return FALSE;
  if (!accept(ntPath + 4, handle)) return FALSE;
  return AddLocked(handle, ntPath + 4, nullptr);
}

BOOL CMonitorFiles::PopFile(HANDLE handle, wchar_t* out, size_t outChars) {
  if (!out || outChars < kPopChars || !IsUsableHandle(handle)) return FALSE;
  tag_TrackedFile file;
  {
    CTrackerLock lock(m_lock);
    if (!TakeLocked(handle, file)) return FALSE;
  }
  CopyTerminated(out, kPopChars, file.Path);
  return TRUE;
}

BOOL CMonitorFiles::PopFilePair(HANDLE handle, wchar_t* path, size_t pathChars, wchar_t* second, size_t secondChars) {
  if (!path || !second || pathChars < kPopChars || secondChars < kPopChars || !IsUsableHandle(handle)) return FALSE;
  tag_TrackedFile file;
  {
    CTrackerLock lock(m_lock);
    if (!TakeLocked(handle, file)) return FALSE;
  }
  CopyTerminated(path, pathChars, file.Path);
  CopyTerminated(second, secondChars, file.SecondPath);
  return TRUE;
}

BOOL CMonitorFiles::RunFileWorker(const wchar_t* path, LPTHREAD_START_ROUTINE routine) {
  if (!path || !routine) return FALSE;
  wchar_t* block = new (std::nothrow) wchar_t[kPathBlockChars];
  if (!block) return FALSE;
  wmemset(block, 0, kPathBlockChars);
  wcsncpy(block, path, kPathBlockChars - 1);
  if (StartWorker(routine, block, path)) return TRUE;
  delete[] block;
  return FALSE;
}

BOOL CMonitorFiles::RunFilePairWorker(const wchar_t* path, const wchar_t* second, LPTHREAD_START_ROUTINE routine) {
  if (!path || !second || !routine) return FALSE;
  tag_FilePairBlock* block = nullptr;
  try {
    block = new tag_FilePairBlock{path, second};
  } catch (...) {
    return FALSE;
  }
  if (StartWorker(routine, block, path)) return TRUE;
  delete block;
  return FALSE;
}

std::vector<HANDLE> CMonitorFiles::TrackedHandles() {
  std::vector<HANDLE> handles;
  CTrackerLock lock(m_lock);
  for (const tag_TrackedFile& file : m_files) handles.push_back(file.Handle);
  return handles;
}

size_t FileWorkersRunning() { return static_cast<size_t>(g_WorkersRunning); }

CMonitorFiles* CreateFileTracker() {
  if (!g_FileTracker) g_FileTracker = new (std::nothrow) CMonitorFiles;
  return g_FileTracker;
}

DWORD WINAPI FileClosedWorker(LPVOID param) {
  std::unique_ptr<wchar_t[]> block(static_cast<wchar_t*>(param));
  if (!block) return 0;
  NoThrow([&] {
    NotifyMonitors(block.get(), CGlobalInfo::Get().HostImagePath, MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
  });
  return 0;
}

DWORD WINAPI FilePairWorker(LPVOID param) {
  std::unique_ptr<tag_FilePairBlock> block(static_cast<tag_FilePairBlock*>(param));
  if (!block) return 0;
  NoThrow([&] {
    NotifyMonitors(block->Path.c_str(), block->Second.c_str(), MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
  });
  return 0;
}

void AllocateWeChatTlsSlot() {
  if (g_WeChatTlsSlot == TLS_OUT_OF_INDEXES) g_WeChatTlsSlot = TlsAlloc();
}

namespace {

// The calling thread's map, or null when it has none yet.
ThreadWriteMap* FindThreadWriteMap() {
  if (g_WeChatTlsSlot == TLS_OUT_OF_INDEXES) return nullptr;
  DWORD lastError = GetLastError();  // TlsGetValue clears it on success
  ThreadWriteMap* map = static_cast<ThreadWriteMap*>(TlsGetValue(g_WeChatTlsSlot));
  SetLastError(lastError);
  return map;
}

}  // namespace

ThreadWriteMap* GetThreadWriteMap() {
  if (g_WeChatTlsSlot == TLS_OUT_OF_INDEXES) return nullptr;
  ThreadWriteMap* map = FindThreadWriteMap();
  if (!map) {
    DWORD lastError = GetLastError();
    map = new (std::nothrow) ThreadWriteMap;
    if (map && !TlsSetValue(g_WeChatTlsSlot, map)) {
      delete map;
      map = nullptr;
    }
    SetLastError(lastError);
  }
  return map;
}

void ThreadWriteMapInsert(HANDLE handle, const wchar_t* path) {
  if (!path) return;
  ThreadWriteMap* map = GetThreadWriteMap();
  if (!map) return;
  try {
    std::wstring lowered(path);
    for (wchar_t& c : lowered) c = static_cast<wchar_t>(towlower(c));
    map->emplace(reinterpret_cast<uintptr_t>(handle), std::move(lowered));
  } catch (...) {
  }
}

bool ThreadWriteMapTake(HANDLE handle, std::wstring& path) {
  ThreadWriteMap* map = FindThreadWriteMap();
  if (!map) return false;
  auto it = map->find(reinterpret_cast<uintptr_t>(handle));
  if (it == map->end()) return false;
  path = std::move(it->second);
  map->erase(it);
  return true;
}

void OnWeChatCloseHandle(HANDLE handle) {
  const DWORD lastError = GetLastError();
  std::wstring path;
  if (ThreadWriteMapTake(handle, path))
    NotifyMonitors(path.c_str(), CGlobalInfo::Get().HostImagePath, MONITOR_EVENT_DOWNLOAD_DONE, nullptr, nullptr, 0);
  SetLastError(lastError);
}

namespace {

constexpr ULONG kFileCreate = 2;       // FILE_CREATE
constexpr ULONG kFileOpenIf = 3;       // FILE_OPEN_IF
constexpr ULONG kFileOverwriteIf = 5;  // FILE_OVERWRITE_IF
constexpr ULONG kFileDirectoryFile = 0x1;

bool IsMailWriteCreate(ACCESS_MASK access, ULONG disposition, ULONG options) {
  if (!(access & GENERIC_WRITE) || (access & DELETE)) return false;
  if (disposition != kFileCreate && disposition != kFileOpenIf && disposition != kFileOverwriteIf) return false;
  return (options & kFileDirectoryFile) == 0;
}

}  // namespace

BOOL IsMailAttachmentPath(const wchar_t* path, HANDLE) {
  return path && StrStrIW(path, L"Packages\\microsoft.windowscommunicationsapps_8wekyb3d8bbwe\\LocalState\\Files")
             ? TRUE
             : FALSE;
}

void OnMailCreateFile(LONG status, HANDLE handle, const wchar_t* objectName, size_t nameChars, ACCESS_MASK access,
                      ULONG disposition, ULONG options) {
  if (status < 0 || !g_FileTracker || !objectName || !IsMailWriteCreate(access, disposition, options)) return;
  const DWORD lastError = GetLastError();
  try {
    std::wstring name(objectName, nameChars);
    g_FileTracker->TrackFileIf(name.c_str(), handle, IsMailAttachmentPath);
  } catch (...) {
  }
  SetLastError(lastError);
}

namespace {

// Puts a record back after a failed close; its path was cut to 259
// characters when it was taken, as its report would have been.
void PutBack(const tag_ClosingFile& closing, bool withSource) {
  wchar_t ntPath[4 + kPopChars] = L"\\??\\";
  wmemcpy(ntPath + 4, closing.Path, kPopChars);
  ntPath[4 + kPopChars - 1] = 0;
  g_FileTracker->TrackFile(ntPath, closing.Handle, withSource ? closing.Source : nullptr);
}

}  // namespace

void BeginMailClose(HANDLE handle, tag_ClosingFile& closing) {
  closing.Found = FALSE;
  closing.Handle = handle;
  if (g_FileTracker) closing.Found = g_FileTracker->PopFile(handle, closing.Path, kPopChars);
}

void EndMailClose(LONG status, tag_ClosingFile& closing) {
  if (!closing.Found || !g_FileTracker) return;
  if (status < 0) PutBack(closing, false);
  else g_FileTracker->RunFileWorker(closing.Path, FileClosedWorker);
}

void BeginExplorerClose(HANDLE handle, tag_ClosingFile& closing) {
  closing.Found = FALSE;
  closing.Handle = handle;
  if (g_FileTracker)
    closing.Found = g_FileTracker->PopFilePair(handle, closing.Path, kPopChars, closing.Source, kPopChars);
}

void EndExplorerClose(LONG status, tag_ClosingFile& closing) {
  if (!closing.Found || !g_FileTracker) return;
  if (status < 0) PutBack(closing, true);
  else g_FileTracker->RunFilePairWorker(closing.Path, closing.Source, FilePairWorker);
}
