// Drag and drop and clipboard detours of the outbound-file hook set, and
// the drop-target patch: a blocked file is refused the way each interface
// allows (the drop leaves, the clipboard reads as empty or unreadable, the
// file name comes back empty).
#include <map>

#include "dlp/dlp_detours.h"
#include "dlp/dlp_drop_list.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "dlp/dlp_pinned_drop.h"
#include "dlp/dlp_titles.h"
#include "hook/framework/detour_shape.h"

namespace {

constexpr uint32_t kQQ = 1, kWeiyunApp = 8;
constexpr size_t kDataGetData = 3, kDropDragLeave = 5, kDropDrop = 6;
constexpr DWORD kClipBurstMs = 50;
constexpr UINT kCountQuery = 0xFFFFFFFF;
constexpr int kTitleChars = 259, kCursorTitleChars = 63;

typedef HRESULT(STDMETHODCALLTYPE* Drop_t)(IDropTarget*, IDataObject*, DWORD, POINTL, DWORD*);
typedef HANDLE(WINAPI* GetClipboardData_t)(UINT);

template <typename Detour>
void* RealOf(const wchar_t* module, Detour detour) {
  return FindDlpHookReal(module, reinterpret_cast<void*>(detour));
}

// The Drop entry each patched drop-target class had, by method table
// (guarded by the drop lock).
std::map<void*, void*>& SavedDrop() {
  static auto* saved = new std::map<void*, void*>();
  return *saved;
}

class CDropLock {
 public:
  CDropLock() { EnterCriticalSection(DlpDropLock()); }
  ~CDropLock() { LeaveCriticalSection(DlpDropLock()); }
  CDropLock(const CDropLock&) = delete;
  CDropLock& operator=(const CDropLock&) = delete;
};

// The data object whose drop is being forwarded to the client.
std::atomic<IDataObject*> DroppingObject{nullptr};

// The clipboard verdict of the content with sequence number ClipSeq.
std::atomic<DWORD> ClipSeq{0};
std::atomic<DWORD> ClipTime{0};
std::atomic<uint32_t> ClipBlocked{0};

FORMATETC DropListFormat() { return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

// Patches the target's class once (its Drop entry becomes MyDrop).
void PatchDropTarget(IDropTarget* target) {
  void* table = nullptr;
  void* drop = nullptr;
  if (!ReadMethodSlot(target, kDropDrop, &table, &drop)) return;
  void* myDrop = reinterpret_cast<void*>(&MyDrop);
  CDropLock lock;
  std::map<void*, void*>& saved = SavedDrop();
  if (saved.count(table) || drop == myDrop) return;
  // The entry exists before the table changes: a drop arriving meanwhile
  // finds its way on.
  auto it = saved.emplace(table, drop).first;
  void* previous = PatchMethodSlot(target, kDropDrop, myDrop);
  if (previous && previous != myDrop) it->second = previous;
}

void* SavedDropOf(void* table) {
  CDropLock lock;
  auto it = SavedDrop().find(table);
  return it == SavedDrop().end() ? nullptr : it->second;
}

// Hands the drop to the client's own Drop, marked as checked when `marker`.
HRESULT ForwardDrop(void* saved, bool marker, DWORD lastError, IDropTarget* target, IDataObject* data, DWORD keys,
                    POINTL point, DWORD* effect) {
  DropInProgress.store(1);
  if (marker) DroppingObject.store(data);
  threadblock::SetLastErrorValue(lastError);
  HRESULT hr = reinterpret_cast<Drop_t>(saved)(target, data, keys, point, effect);
  if (marker) DroppingObject.store(nullptr);
  DropInProgress.store(0);
  return hr;
}

bool ActiveWindowIsFileDialog() {
  HWND active = GetActiveWindow();
  if (!active) return false;
  wchar_t title[kTitleChars + 1];
  ReadWindowTitle(active, title, kTitleChars);
  AsciiUpper(title);
  return HasTitle(title, kTitleSelectFileOrFolder) || HasTitle(title, kTitleOpen);
}

bool CursorOverChromeWindow() {
  POINT point;
  if (!GetCursorPos(&point)) return false;
  wchar_t title[kCursorTitleChars + 1];
  ReadWindowTitle(WindowFromPoint(point), title, kCursorTitleChars);
  return IsTitle(title, kTitleChromeLegacyWindow);
}

// The name a DragQueryFileW call left in the caller's buffer, when it ends
// inside the buffer.
bool ReturnedName(const wchar_t* buffer, UINT size, UINT result, std::wstring& name) {
  if (!buffer || size == 0 || result == 0) return false;
  size_t length = 0;
  while (length < size && buffer[length]) ++length;
  if (length == 0 || length == size) return false;
  name.assign(buffer, length);
  return true;
}

uint32_t ClipboardHasBlockedFile(GetClipboardData_t getter) {
  if (!IsClipboardFormatAvailable(CF_HDROP)) return 0;
  return GlobalDropListHasBlockedFile(static_cast<HGLOBAL>(getter(CF_HDROP)));
}

}  // namespace

HRESULT WINAPI RegisterDragDropDetour(HWND window, IDropTarget* target) {
  void* real = RealOf(L"ole32.dll", &RegisterDragDropDetour);
  if (!real) return HRESULT(1);
  {
    CSavedLastError saved;
    TlsReentryGuard guard(DlpGuardSlot(kGuardRegisterDragDrop));
    if (!guard.IsNested()) NoThrow([&] { PatchDropTarget(target); });
  }
  return CallReal<decltype(&RegisterDragDrop)>(real, window, target);
}

HRESULT STDMETHODCALLTYPE MyDrop(IDropTarget* target, IDataObject* data, DWORD keys, POINTL point, DWORD* effect) {
  const DWORD lastError = threadblock::LastError();
  void* table = nullptr;
  if (!ReadMethodSlot(target, kDropDrop, &table, nullptr)) return S_FALSE;
  void* saved = NoThrow(static_cast<void*>(nullptr), [&] { return SavedDropOf(table); });
  if (!saved) {
    DroppingObject.store(nullptr);
    return S_OK;
  }
  bool plain = !data || !ReadMethodSlot(data, kDataGetData, nullptr, nullptr);
  if (!plain && data == DroppingObject.load()) {
    DroppingObject.store(nullptr);
    plain = true;
  }
  if (plain) return ForwardDrop(saved, false, lastError, target, data, keys, point, effect);
  // The client gets a data object that serves the very list the check
  // read (or none, when there was none), marked as checked.
  IDataObject* served = nullptr;
  if (NoThrow(true, [&] { return CheckAndPinDropList(data, &served); })) {
    if (ReadMethodSlot(target, kDropDragLeave, nullptr, nullptr)) target->DragLeave();
    DropInProgress.store(0);
    threadblock::SetLastErrorValue(lastError);
    return S_OK;
  }
  const HRESULT result = ForwardDrop(saved, true, lastError, target, served, keys, point, effect);
  CSavedLastError keep;
  served->Release();
  return result;
}

UINT WINAPI DragQueryFileWDetour(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  void* real = RealOf(L"shell32.dll", &DragQueryFileWDetour);
  if (!real) return 0;
  const UINT result = CallReal<decltype(&DragQueryFileW)>(real, drop, index, buffer, size);
  CSavedLastError saved;
  const DWORD now = GetTickCount();
  if (now - QuietSince.load() < kQuietMs) {
    QuietSince.store(now);
    return result;
  }
  TlsReentryGuard guard(DlpGuardSlot(kGuardDragQueryFile));
  if (guard.IsNested()) return result;
  return NoThrow(result, [&]() -> UINT {
    // Count queries and empty names first: they need no window read.
    std::wstring name;
    if (index == kCountQuery || !ReturnedName(buffer, size, result, name)) return result;
    if (ActiveWindowIsFileDialog()) return result;
    if (DlpHostCode == kWeiyunApp && !CursorOverChromeWindow()) return result;
    if (DlpHostCode == kQQ && DropInProgress.load() == 1) return result;
    uint32_t blocked = 0;
    DlpCheckFileViaAnsi(name.c_str(), &blocked);
    if (!blocked) return result;
    buffer[0] = 0;
    return 1;
  });
}

HRESULT WINAPI OleGetClipboardDetour(IDataObject** data) {
  void* real = RealOf(L"ole32.dll", &OleGetClipboardDetour);
  if (!real) return E_INVALIDARG;
  if (!data) return CallReal<decltype(&OleGetClipboard)>(real, data);
  DropInProgress.store(1);
  IDataObject* local = nullptr;
  HRESULT result = CallReal<decltype(&OleGetClipboard)>(real, &local);
  CSavedLastError saved;
  if (result == S_OK && local) {
    TlsReentryGuard guard(DlpGuardSlot(kGuardOleGetClipboard));
    if (!guard.IsNested()) {
      bool blocked = false;
      FORMATETC format = DropListFormat();
      STGMEDIUM medium = {};
      if (local->GetData(&format, &medium) == S_OK) {
        const void* locked = medium.tymed == TYMED_HGLOBAL ? GlobalLock(medium.hGlobal) : nullptr;
        if (locked) {
          NoThrow([&] { blocked = HdropHasBlockedFile(locked, GlobalSize(medium.hGlobal)) != 0; });
          GlobalUnlock(medium.hGlobal);
        }
        ReleaseStgMedium(&medium);
      }
      if (blocked) {
        local->Release();
        local = nullptr;
        DropInProgress.store(0);
        result = E_INVALIDARG;
      }
    }
  }
  *data = local;
  DropInProgress.store(0);
  QuietSince.store(GetTickCount());
  return result;
}

HANDLE WINAPI GetClipboardDataDetour(UINT format) {
  void* real = RealOf(L"user32.dll", &GetClipboardDataDetour);
  if (!real) return nullptr;
  HANDLE handle = CallReal<GetClipboardData_t>(real, format);
  CSavedLastError saved;
  TlsReentryGuard guard(DlpGuardSlot(kGuardGetClipboardData));
  if (guard.IsNested()) return handle;
  const DWORD sequence = GetClipboardSequenceNumber();
  const DWORD seen = ClipSeq.load();
  const bool burst = seen != 0 && sequence == seen && GetTickCount() - ClipTime.load() < kClipBurstMs;
  if (!burst) {
    ClipBlocked.store(
        NoThrow(0u, [&] { return ClipboardHasBlockedFile(reinterpret_cast<GetClipboardData_t>(real)); }));
  }
  ClipSeq.store(sequence);
  ClipTime.store(GetTickCount());
  return ClipBlocked.load() ? nullptr : handle;
}
