#include "files/explorer_copy_engine.h"

#include <shlwapi.h>

#include <new>

#include "dlp/first_item_path.h"
#include "files/copied_files.h"
#include "host/global_info.h"

namespace {

enum class CopyHost { None, Explorer, DesktopTool };

CopyHost HostKind() {
  const CGlobalInfo& info = CGlobalInfo::Get();
  if (info.HostHas(kHostExplorer)) return CopyHost::Explorer;
  if (info.HostHas(kHostDesktopTool)) return CopyHost::DesktopTool;
  return CopyHost::None;
}

bool IsCopiedInKind(uint32_t kind) { return kind == kDriveKindRemovable || kind == kDriveKindRemote; }

// The thread's slot value: a tag_FileOpState in explorer, the last attached
// sink in the desktop tool.
void* SlotValue(DWORD slot) { return TlsGetValue(slot); }

void** MethodTable(void* object) { return object ? *static_cast<void***>(object) : nullptr; }

void* SinkPostCopyItem(IFileOperationProgressSink* sink) {
  void** table = MethodTable(sink);
  return table ? table[kSinkSlotPostCopyItem] : nullptr;
}

// True when this sink's class is the patched one, patching it first when no
// class is patched yet.
bool SinkClassIsWatched(IFileOperationProgressSink* sink, IFileOpSinkClasses& classes) {
  void** table = MethodTable(sink);
  if (!table) return false;
  void* patched = classes.PatchedPostCopyItem();
  if (!patched) return classes.PatchSinkClass(table) != FALSE;
  return table[kSinkSlotPostCopyItem] == patched;
}

void ExplorerAdvise(IFileOperation* self, IFileOperationProgressSink* sink, DWORD cookie, DWORD slot,
                    IFileOpSinkClasses& classes) {
  auto* state = static_cast<tag_FileOpState*>(SlotValue(slot));
  if (state) {
    // CopyItems came first: the sink of a qualifying operation is known now.
    void* patched = classes.PatchedPostCopyItem();
    if (IsCopiedInKind(state->DriveKind) && state->Operation == self && !state->Sink && patched &&
        SinkPostCopyItem(sink) == patched) {
      state->Sink = sink;
      state->Cookie = cookie;
    }
    return;
  }
  state = new (std::nothrow) tag_FileOpState{self, sink, cookie, 0};
  if (!state) return;
  if (!SinkClassIsWatched(sink, classes) || !TlsSetValue(slot, state)) delete state;
}

// The desktop tool keeps the last attached sink of the watched class.
void DesktopToolAdvise(IFileOperationProgressSink* sink, DWORD slot, IFileOpSinkClasses& classes) {
  if (SinkClassIsWatched(sink, classes)) TlsSetValue(slot, sink);
}

// The drive kind to report a sink's item with, or 0.
uint32_t SinkDecision(CopyHost host, IFileOperationProgressSink* sink, IShellItem* item, const std::wstring& folder,
                      DWORD slot) {
  void* value = SlotValue(slot);
  if (host == CopyHost::Explorer) {
    auto* state = static_cast<tag_FileOpState*>(value);
    return state && state->Sink == sink && IsCopiedInKind(state->DriveKind) ? state->DriveKind : 0;
  }
  if (value != sink) return 0;
  std::wstring itemPath = ShellItemPath(item);
  if (itemPath.empty()) return 0;
  if (PathIsUNCW(itemPath.c_str())) return kDriveKindRemote;
  const uint32_t kind = GetDriveKind(itemPath.c_str());
  return IsCopiedInKind(kind) && !IsSameDisk(itemPath.c_str(), folder.c_str()) ? kind : 0;
}

}  // namespace

void OnFileOperationAdvise(HRESULT result, IFileOperation* self, IFileOperationProgressSink* sink,
                           const DWORD* cookie, DWORD stateSlot, IFileOpSinkClasses& classes) {
  if (FAILED(result) || !sink || !cookie || stateSlot == TLS_OUT_OF_INDEXES) return;
  switch (HostKind()) {
    case CopyHost::Explorer: ExplorerAdvise(self, sink, *cookie, stateSlot, classes); break;
    case CopyHost::DesktopTool: DesktopToolAdvise(sink, stateSlot, classes); break;
    case CopyHost::None: break;
  }
}

void OnFileOperationUnadvise(HRESULT result, IFileOperation* self, DWORD stateSlot) {
  if (FAILED(result) || stateSlot == TLS_OUT_OF_INDEXES || HostKind() != CopyHost::Explorer) return;
  auto* state = static_cast<tag_FileOpState*>(SlotValue(stateSlot));
  if (!state || state->Operation != self) return;
  TlsSetValue(stateSlot, nullptr);
  delete state;
}

void OnFileOperationItems(HRESULT result, IFileOperation* self, IUnknown* items, IShellItem* folder,
                          DWORD stateSlot) {
  if (FAILED(result) || stateSlot == TLS_OUT_OF_INDEXES || HostKind() != CopyHost::Explorer) return;
  auto* state = static_cast<tag_FileOpState*>(SlotValue(stateSlot));
  if (!state) {
    state = new (std::nothrow) tag_FileOpState{self, nullptr, 0, 0};
    if (!state) return;
    if (!TlsSetValue(stateSlot, state)) {
      delete state;
      return;
    }
  }
  if (state->Operation != self) return;
  const std::wstring path = GetFirstItemPath(items);
  if (path.empty()) return;
  if (PathIsUNCW(path.c_str())) {
    state->DriveKind = kDriveKindRemote;
    return;
  }
  const uint32_t kind = GetDriveKind(path.c_str());
  if (!IsCopiedInKind(kind)) return;
  const std::wstring destination = ShellItemPath(folder);
  if (!destination.empty() && !IsSameDisk(path.c_str(), destination.c_str())) state->DriveKind = kind;
}

void OnSinkPostItem(HRESULT result, IFileOperationProgressSink* sink, IShellItem* item, IShellItem* folder,
                    const wchar_t* newName, HRESULT itemResult, HRESULT expectedItemResult, DWORD stateSlot) {
  if (FAILED(result) || itemResult != expectedItemResult || !item || !folder || !newName) return;
  const CopyHost host = HostKind();
  if (host == CopyHost::None || stateSlot == TLS_OUT_OF_INDEXES) return;
  // Explorer decides from the thread's state alone: no path is read for a
  // sink whose operation does not qualify.
  if (host == CopyHost::Explorer && !SinkDecision(host, sink, item, std::wstring(), stateSlot)) return;
  std::wstring newPath = ShellItemPath(folder);
  if (newPath.empty()) return;
  const uint32_t kind = SinkDecision(host, sink, item, newPath, stateSlot);
  if (!kind) return;
  if (newPath.back() != L'\\') newPath += L'\\';
  newPath += newName;
  if (!PathIsDirectoryW(newPath.c_str())) ReportCopiedFile(newPath.c_str(), kind);
}
