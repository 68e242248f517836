#include "files/attachments.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "base/com_ref.h"
#include "files/copied_files.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "files/text_fold.h"
#include "hook/framework/caller_module.h"
#include "host/drag_out_list.h"
#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "runtime/once_guard.h"

namespace {

constexpr wchar_t kQuarantineFromLocal[] = L"..\\Roaming\\VornSafe\\OutlookRiskFile";
constexpr wchar_t kSuiteCopyModule[] = L"DirOzar.dll";
constexpr size_t kEntryChars = 260;
constexpr ULONG kFileCreate = 2;       // FILE_CREATE
constexpr ULONG kFileOverwriteIf = 5;  // FILE_OVERWRITE_IF
// Object names up to this length are copied on the stack.
constexpr size_t kStackNameChars = 1024;

wchar_t g_QuarantineFolder[MAX_PATH + 1];
volatile LONG g_QuarantineOnce = 0;
volatile DWORD g_QuarantineRunner = 0;
// The longest another thread waits for the folder's first look-up.
constexpr DWORD kQuarantineWaitMs = 1000;
const wchar_t kNoFolder[1] = {0};

bool HasNtPrefix(const wchar_t* path) { return _wcsnicmp(path, L"\\??\\", 4) == 0; }

bool IsDragPosition(uint32_t position) {
  return position <= kLastDragFormatPosition && ((kDragFormatPositions >> position) & 1);
}

uint32_t ReadU32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Name i of a descriptor list, terminated, at most 260 characters.
void DescriptorName(const unsigned char* list, size_t i, bool wide, wchar_t (&name)[kEntryChars + 1]) {
  const unsigned char* field =
      list + 4 + i * (wide ? kFileDescriptorWBytes : kFileDescriptorABytes) + kFileDescriptorNameOffset;
  if (wide) {
    memcpy(name, field, kEntryChars * sizeof(wchar_t));
    name[kEntryChars] = 0;
    return;
  }
  const char* narrow = reinterpret_cast<const char*>(field);
  const int length = static_cast<int>(strnlen(narrow, kEntryChars));
  const int n = length ? MultiByteToWideChar(CP_THREAD_ACP, 0, narrow, length, name, kEntryChars) : 0;
  name[n > 0 ? n : 0] = 0;
}

}  // namespace

bool BuildOutlookQuarantineFolder(wchar_t (&out)[MAX_PATH + 1]) {
  out[0] = 0;
  PIDLIST_ABSOLUTE idList = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA, &idList)) || !idList) return false;
  wchar_t local[MAX_PATH + 1] = {};
  const BOOL found = SHGetPathFromIDListW(idList, local);
  CoTaskMemFree(idList);
  if (!found || !local[0]) return false;
  wchar_t longForm[MAX_PATH + 1] = {};
  const DWORD n = GetLongPathNameW(local, longForm, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  if (!PathCombineW(out, longForm, kQuarantineFromLocal)) {
    out[0] = 0;
    return false;
  }
  return true;
}

const wchar_t* OutlookQuarantineFolder() {
  // The look-up is a shell call, which may load modules or come back into
  // the copy detours: a thread that may not wait for it (its own, the loader
  // lock's owner) or that waited too long goes on without the folder.
  if (!RunOnceWithoutCycle(&g_QuarantineOnce, &g_QuarantineRunner, kQuarantineWaitMs,
                           [] { BuildOutlookQuarantineFolder(g_QuarantineFolder); }))
    return kNoFolder;
  return g_QuarantineFolder;
}

BOOL ReportSavedAttachment(const wchar_t* existingPath, const wchar_t* newPath) {
  if (!existingPath || !newPath) return FALSE;
  if (IsExcludedPath(newPath)) return FALSE;
  NotifyMonitors(newPath, CGlobalInfo::Get().HostImagePath, MONITOR_EVENT_FILE_WRITTEN, L"", L"", 0);
  return TRUE;
}

void OnOutlookCopyFile(BOOL result, const wchar_t* existingPath, const wchar_t* newPath, void* returnAddress) {
  if (!result || !existingPath || !newPath) return;
  // Without a quarantine folder there is nothing to leave out.
  const wchar_t* quarantine = OutlookQuarantineFolder();
  if (quarantine[0] && StrStrIW(newPath, quarantine)) return;
  if (IsCalledFromModule(returnAddress, kSuiteCopyModule)) return;
  ReportSavedAttachment(existingPath, newPath);
}

BOOL WriteDragOutNames(const void* descriptor, size_t size, uint32_t position) {
  if (!descriptor || !IsDragPosition(position) || size < 8) return FALSE;
  const unsigned char* list = static_cast<const unsigned char*>(descriptor);
  const uint32_t count = ReadU32(list);
  if (count == 0 || ReadU32(list + 4) != 0) return FALSE;
  const bool wide = position == 0;
  // Only descriptors that lie whole inside the memory are read.
  size_t n = (size - 4) / (wide ? kFileDescriptorWBytes : kFileDescriptorABytes);
  if (n > count) n = count;
  if (n > kDragOutMaxNames) n = kDragOutMaxNames;
  if (n == 0) return FALSE;
  wchar_t names[kDragOutMaxNames][kEntryChars + 1];
  const wchar_t* pointers[kDragOutMaxNames];
  for (size_t i = 0; i < n; ++i) {
    DescriptorName(list, i, wide, names[i]);
    pointers[i] = names[i];
  }
  // Published, busy or without a section: the walk stops either way.
  WriteDragOutList(pointers, static_cast<uint32_t>(n));
  return TRUE;
}

BOOL PublishDragFileNames(IDataObject* data) {
  if (!data) return FALSE;
  CComRef<IEnumFORMATETC> formats;
  if (FAILED(data->EnumFormatEtc(DATADIR_GET, formats.Out())) || !formats) return FALSE;
  formats->Reset();
  BOOL result = FALSE;
  // Positions after the last one that counts are not fetched.
  for (uint32_t position = 0; position <= kLastDragFormatPosition && !result; ++position) {
    FORMATETC format;
    memset(&format, 0, sizeof format);
    if (formats->Next(1, &format, nullptr) != S_OK) break;
    STGMEDIUM medium = {};
    if (IsDragPosition(position) && SUCCEEDED(data->GetData(&format, &medium))) {
      const SIZE_T size = medium.tymed == TYMED_HGLOBAL && medium.hGlobal ? GlobalSize(medium.hGlobal) : 0;
      if (const void* locked = size ? GlobalLock(medium.hGlobal) : nullptr) {
        result = WriteDragOutNames(locked, size, position);
        GlobalUnlock(medium.hGlobal);
      }
      ReleaseStgMedium(&medium);
    }
    CoTaskMemFree(format.ptd);
  }
  return result;
}

void OnExplorerCreateFile(LONG status, HANDLE handle, ULONG attributes, ACCESS_MASK access, ULONG disposition,
                          const wchar_t* objectName, size_t nameChars) {
  // The cheap tests first: this runs inside every create of explorer.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !(access & GENERIC_WRITE) ||
      (disposition != kFileCreate && disposition != kFileOverwriteIf) || status < 0 || !objectName ||
      !g_FileTracker)
    return;
  wchar_t stackName[kStackNameChars];
  std::wstring heapName;
  const wchar_t* name = stackName;
  if (nameChars < kStackNameChars) {
    wmemcpy(stackName, objectName, nameChars);
    stackName[nameChars] = 0;
  } else {
    heapName.assign(objectName, nameChars);
    name = heapName.c_str();
  }
  const bool overwrite = disposition == kFileOverwriteIf;
  // Nothing below can change anything for a name that is not listed (unless
  // this create lifts the age limit).
  if (!DragOutListMayMatch(name, overwrite)) return;
  const wchar_t* path = HasNtPrefix(name) ? name + 4 : name;
  if (IsExcludedPath(path)) return;
  if (overwrite) ResetDragOutStamp();
  wchar_t source[MAX_PATH + 1];
  if (!MatchDragOutList(name, TRUE, source)) return;
  if (!HasNtPrefix(name)) return;
  if (GetPathDriveType(path) == DRIVE_REMOVABLE) return;
  g_FileTracker->TrackFile(name, handle, source);
}

void OnExplorerMoveFile(BOOL result, const wchar_t* newPath) {
  if (!result || !newPath || !g_FileTracker) return;
  wchar_t source[MAX_PATH + 1];
  if (MatchDragOutList(newPath, FALSE, source)) g_FileTracker->RunFilePairWorker(newPath, source, FilePairWorker);
}

bool ZoneStreamFilePath(const wchar_t* path, wchar_t (&filePath)[MAX_PATH]) {
  static const wchar_t kStream[] = L":Zone.Identifier";
  filePath[0] = 0;
  if (!path) return false;
  const size_t length = BoundedLength(path, 32768);
  if (length >= 32768) return false;
  size_t colon = length;
  while (colon > 0 && path[colon - 1] != L':') --colon;
  if (colon == 0) return false;
  --colon;  // the last ':'
  if (wcscmp(path + colon, kStream) != 0) return false;
  if (_wcsnicmp(path, L"\\\\?\\", 4) == 0) return false;
  // A file path that does not fit the buffer would be reported cut.
  if (colon == 0 || colon >= MAX_PATH) return false;
  wmemcpy(filePath, path, colon);
  filePath[colon] = 0;
  return true;
}

void OnWhatsAppCreateFile(const wchar_t* path) {
  wchar_t filePath[MAX_PATH];
  if (!g_FileTracker || !ZoneStreamFilePath(path, filePath)) return;
  // A relative name means the host's current folder now, on this thread:
  // the worker runs later, and the suite needs a path it can open.
  // An object-manager name ("\??\C:\...") is already whole: only its
  // prefix goes (GetFullPathNameW would take it for a folder of the drive).
  const wchar_t* name = wcsncmp(filePath, L"\\??\\", 4) == 0 ? filePath + 4 : filePath;
  wchar_t fullPath[MAX_PATH];
  const DWORD n = GetFullPathNameW(name, MAX_PATH, fullPath, nullptr);
  if (n == 0 || n >= MAX_PATH) return;
  g_FileTracker->RunFileWorker(fullPath, FileClosedWorker);
}
