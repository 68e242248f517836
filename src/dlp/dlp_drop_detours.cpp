// Drag and drop and clipboard detours of the outbound-file hook set, and
// the drop-target patch: a blocked file is refused the way each interface
// allows (the drop leaves, the clipboard reads as empty or unreadable, the
// file name comes back empty).
#include <map>

#include "dlp/dlp_clients.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_drop_list.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_file_formats.h"
#include "dlp/dlp_hooks.h"
#include "dlp/dlp_pinned_drop.h"
#include "dlp/dlp_titles.h"
#include "hook/framework/detour_shape.h"

namespace {

constexpr size_t kDataGetData = 3, kDropDragEnter = 3, kDropDragLeave = 5, kDropDrop = 6;
constexpr DWORD kClipBurstMs = 50;
constexpr UINT kCountQuery = 0xFFFFFFFF;
constexpr int kTitleChars = 259, kCursorTitleChars = 63;

typedef HRESULT(STDMETHODCALLTYPE* DragEnter_t)(IDropTarget*, IDataObject*, DWORD, POINTL, DWORD*);
typedef HRESULT(STDMETHODCALLTYPE* DragLeave_t)(IDropTarget*);
typedef HRESULT(STDMETHODCALLTYPE* Drop_t)(IDropTarget*, IDataObject*, DWORD, POINTL, DWORD*);
typedef HANDLE(WINAPI* GetClipboardData_t)(UINT);

template <typename Detour>
void* RealOf(const wchar_t* module, Detour detour) {
  return FindDlpHookReal(module, reinterpret_cast<void*>(detour));
}

// The entries a patched drop-target class had (null: that entry was not
// patched).
struct tag_SavedMethods {
  void* DragEnter;
  void* DragLeave;
  void* Drop;
};

// By method table (guarded by the drop lock).
std::map<void*, tag_SavedMethods>& SavedDrop() {
  static auto* saved = new std::map<void*, tag_SavedMethods>();
  return *saved;
}

// The drag that entered a target: the sender's data object and the one the
// client was handed (both referenced), and whether the drag is refused.
struct tag_DragState {
  IDataObject* Given = nullptr;
  IDataObject* Served = nullptr;
  bool Refused = false;
  void Release() {
    if (Given) Given->Release();
    if (Served) Served->Release();
    Given = Served = nullptr;
  }
};

// By target object (guarded by the drop lock).
std::map<void*, tag_DragState>& Drags() {
  static auto* drags = new std::map<void*, tag_DragState>();
  return *drags;
}

class CDropLock {
 public:
  CDropLock() { EnterCriticalSection(DlpDropLock()); }
  ~CDropLock() { LeaveCriticalSection(DlpDropLock()); }
  CDropLock(const CDropLock&) = delete;
  CDropLock& operator=(const CDropLock&) = delete;
};

// The clipboard verdict of the content with sequence number g_ClipSeq.
std::atomic<DWORD> g_ClipSeq{0};
std::atomic<DWORD> g_ClipTime{0};
std::atomic<uint32_t> g_ClipBlocked{0};

// Puts `mine` into entry `index` when it can be read; the entry it had, or
// null.
void* PatchEntry(IDropTarget* target, size_t index, void* mine) {
  void* current = nullptr;
  if (!ReadMethodSlot(target, index, nullptr, &current) || current == mine) return nullptr;
  void* previous = PatchMethodSlot(target, index, mine);
  return previous && previous != mine ? previous : current;
}

// Patches the target's class once (its DragEnter, DragLeave and Drop
// entries).
void PatchDropTarget(IDropTarget* target) {
  void* table = nullptr;
  void* drop = nullptr;
  if (!ReadMethodSlot(target, kDropDrop, &table, &drop)) return;
  void* myDrop = reinterpret_cast<void*>(&MyDrop);
  CDropLock lock;
  std::map<void*, tag_SavedMethods>& saved = SavedDrop();
  if (saved.count(table) || drop == myDrop) return;
  // The entries exist before the table changes: a call arriving meanwhile
  // finds its way on. DragLeave goes first, so a patched DragEnter always
  // has its DragLeave.
  tag_SavedMethods& methods = saved.emplace(table, tag_SavedMethods{nullptr, nullptr, drop}).first->second;
  methods.DragLeave = PatchEntry(target, kDropDragLeave, reinterpret_cast<void*>(&MyDragLeave));
  if (methods.DragLeave) methods.DragEnter = PatchEntry(target, kDropDragEnter, reinterpret_cast<void*>(&MyDragEnter));
  if (void* previous = PatchEntry(target, kDropDrop, myDrop)) methods.Drop = previous;
}

tag_SavedMethods SavedMethodsOf(const void* target, size_t index) {
  void* table = nullptr;
  if (!ReadMethodSlot(target, index, &table, nullptr)) return tag_SavedMethods{};
  CDropLock lock;
  auto it = SavedDrop().find(table);
  return it == SavedDrop().end() ? tag_SavedMethods{} : it->second;
}

// Keeps the drag that entered the target (its references), ending the one
// kept before.
void RememberDrag(IDropTarget* target, const tag_DragState& state) {
  tag_DragState before;
  {
    CDropLock lock;
    tag_DragState& kept = Drags()[target];
    before = kept;
    kept = state;
  }
  before.Release();
}

// The drag kept for the target, taken out (empty when none).
tag_DragState TakeDrag(IDropTarget* target) {
  CDropLock lock;
  tag_DragState state;
  auto it = Drags().find(target);
  if (it == Drags().end()) return state;
  state = it->second;
  Drags().erase(it);
  return state;
}

bool CanGetData(IDataObject* data) { return data && ReadMethodSlot(data, kDataGetData, nullptr, nullptr); }

// The data object the client is handed for the sender's: a pinned one, or,
// when the drag is refused, one that serves nothing.
tag_DragState CheckDrag(IDataObject* data) {
  tag_DragState state;
  IDataObject* served = nullptr;
  state.Refused = NoThrow(true, [&] { return CheckAndPinData(data, DlpCheckVia::Wide, &served); });
  state.Served = state.Refused ? NewEmptyData() : served;
  state.Given = data;
  data->AddRef();
  return state;
}

// Hands the drop to the client's own Drop (a checked one is a pinned
// object, which a nested Drop recognises by IsPinnedData).
HRESULT ForwardDrop(void* saved, DWORD lastError, IDropTarget* target, IDataObject* data, DWORD keys, POINTL point,
                    DWORD* effect) {
  g_DropInProgress.store(1);
  threadblock::SetLastErrorValue(lastError);
  HRESULT hr = reinterpret_cast<Drop_t>(saved)(target, data, keys, point, effect);
  g_DropInProgress.store(0);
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

// The name a DragQueryFileW call left in the caller's buffer (not null, of
// `size` characters, at least one), when it ends inside the buffer.
bool ReturnedName(const wchar_t* buffer, UINT size, std::wstring& name) {
  size_t length = 0;
  while (length < size && buffer[length]) ++length;
  if (length == 0 || length == size) return false;
  name.assign(buffer, length);
  return true;
}

// 1 when a file that the clipboard names in any of the file formats is
// blocked, or a format that can be read holds no sound instance of itself.
// Memory that cannot be had or locked is read by nobody.
uint32_t ClipboardHasBlockedFile(GetClipboardData_t getter) {
  std::vector<std::wstring> paths;
  for (size_t kind = 0; kind < kFormatContents; ++kind) {
    const CLIPFORMAT id = DlpFileFormatId(DlpFileFormat(kind));
    if (id == 0 || !IsClipboardFormatAvailable(id)) continue;
    HGLOBAL memory = static_cast<HGLOBAL>(getter(id));
    const void* locked = memory ? GlobalLock(memory) : nullptr;
    if (!locked) continue;
    bool sound = false;
    try {
      sound = DlpFormatPaths(DlpFileFormat(kind), locked, GlobalSize(memory), paths);
    } catch (...) {
      GlobalUnlock(memory);
      throw;
    }
    GlobalUnlock(memory);
    if (!sound) return 1;
  }
  return DlpAnyBlocked(paths);
}

}  // namespace

HRESULT WINAPI RegisterDragDropDetour(HWND window, IDropTarget* target) {
  void* real = RealOf(L"ole32.dll", &RegisterDragDropDetour);
  if (!real) return HRESULT(1);
  {
    CSavedLastError saved;
    CTlsReentryGuard guard(DlpGuardSlot(kGuardRegisterDragDrop));
    if (!guard.IsNested()) NoThrow([&] { PatchDropTarget(target); });
  }
  return CallReal<decltype(&RegisterDragDrop)>(real, window, target);
}

HRESULT STDMETHODCALLTYPE MyDragEnter(IDropTarget* target, IDataObject* data, DWORD keys, POINTL point,
                                      DWORD* effect) {
  const DWORD lastError = threadblock::LastError();
  void* saved = SavedMethodsOf(target, kDropDragEnter).DragEnter;
  if (!saved) return E_UNEXPECTED;
  if (!CanGetData(data) || IsPinnedData(data)) {
    threadblock::SetLastErrorValue(lastError);
    return reinterpret_cast<DragEnter_t>(saved)(target, data, keys, point, effect);
  }
  tag_DragState state = CheckDrag(data);
  // The call's own reference; a drag that cannot be kept is checked again
  // at its Drop.
  IDataObject* handed = state.Served;
  if (handed) handed->AddRef();
  if (!NoThrow(false, [&] {
        RememberDrag(target, state);
        return true;
      }))
    state.Release();
  if (!handed) {
    // Not even an empty object could be had: the client sees no drag.
    if (effect) *effect = DROPEFFECT_NONE;
    threadblock::SetLastErrorValue(lastError);
    return E_OUTOFMEMORY;
  }
  threadblock::SetLastErrorValue(lastError);
  const HRESULT hr = reinterpret_cast<DragEnter_t>(saved)(target, handed, keys, point, effect);
  CSavedLastError keep;
  handed->Release();
  // A target that refuses the drag gets neither DragLeave nor Drop.
  if (FAILED(hr)) NoThrow([&] { TakeDrag(target).Release(); });
  return hr;
}

HRESULT STDMETHODCALLTYPE MyDragLeave(IDropTarget* target) {
  const DWORD lastError = threadblock::LastError();
  void* saved = SavedMethodsOf(target, kDropDragLeave).DragLeave;
  if (!saved) return S_OK;
  threadblock::SetLastErrorValue(lastError);
  const HRESULT hr = reinterpret_cast<DragLeave_t>(saved)(target);
  CSavedLastError keep;
  NoThrow([&] { TakeDrag(target).Release(); });
  return hr;
}

HRESULT STDMETHODCALLTYPE MyDrop(IDropTarget* target, IDataObject* data, DWORD keys, POINTL point, DWORD* effect) {
  const DWORD lastError = threadblock::LastError();
  if (!ReadMethodSlot(target, kDropDrop, nullptr, nullptr)) return S_FALSE;
  void* saved = SavedMethodsOf(target, kDropDrop).Drop;
  if (!saved) return S_OK;
  tag_DragState drag = NoThrow(tag_DragState{}, [&] { return TakeDrag(target); });
  if (!CanGetData(data) || IsPinnedData(data)) {
    const HRESULT result = ForwardDrop(saved, lastError, target, data, keys, point, effect);
    CSavedLastError keep;
    drag.Release();
    return result;
  }
  // The drag checked at DragEnter, or, for a drop without one, this drop's
  // object checked now.
  if (drag.Given != data) {
    drag.Release();
    drag = CheckDrag(data);
  }
  if (drag.Refused || !drag.Served) {
    drag.Release();
    if (ReadMethodSlot(target, kDropDragLeave, nullptr, nullptr)) target->DragLeave();
    g_DropInProgress.store(0);
    threadblock::SetLastErrorValue(lastError);
    return S_OK;
  }
  const HRESULT result = ForwardDrop(saved, lastError, target, drag.Served, keys, point, effect);
  CSavedLastError keep;
  drag.Release();
  return result;
}

UINT WINAPI DragQueryFileWDetour(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  void* real = RealOf(L"shell32.dll", &DragQueryFileWDetour);
  if (!real) return 0;
  const UINT result = CallReal<decltype(&DragQueryFileW)>(real, drop, index, buffer, size);
  CSavedLastError saved;
  // Count queries and empty names first: they need no lock and no window read.
  if (index == kCountQuery || !buffer || size == 0 || result == 0) return result;
  // A list a checked data object handed out was checked with it.
  if (NoThrow(false, [&] { return IsServedDropList(drop, GetTickCount()); })) return result;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardDragQueryFile));
  if (guard.IsNested()) return result;
  return NoThrow(result, [&]() -> UINT {
    std::wstring name;
    if (!ReturnedName(buffer, size, name)) return result;
    if (ActiveWindowIsFileDialog()) return result;
    if (DlpClientHas(kDlpDropOverChrome) && !CursorOverChromeWindow()) return result;
    if (DlpClientHas(kDlpDropOnce) && g_DropInProgress.load() == 1) return result;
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
  g_DropInProgress.store(1);
  IDataObject* local = nullptr;
  HRESULT result = CallReal<decltype(&OleGetClipboard)>(real, &local);
  CSavedLastError saved;
  if (result == S_OK && local) {
    CTlsReentryGuard guard(DlpGuardSlot(kGuardOleGetClipboard));
    if (!guard.IsNested()) {
      // The module's own reads of the clipboard pass its GetClipboardData
      // detour as nested calls.
      CTlsReentryGuard reads(DlpGuardSlot(kGuardGetClipboardData));
      IDataObject* served = nullptr;
      const bool refused = NoThrow(true, [&] { return CheckAndPinData(local, DlpCheckVia::Ansi, &served); });
      local->Release();
      local = refused ? nullptr : served;
      if (refused) result = E_INVALIDARG;
    }
  }
  *data = local;
  g_DropInProgress.store(0);
  return result;
}

HANDLE WINAPI GetClipboardDataDetour(UINT format) {
  void* real = RealOf(L"user32.dll", &GetClipboardDataDetour);
  if (!real) return nullptr;
  HANDLE handle = CallReal<GetClipboardData_t>(real, format);
  CSavedLastError saved;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardGetClipboardData));
  if (guard.IsNested()) return handle;
  const DWORD sequence = GetClipboardSequenceNumber();
  const DWORD seen = g_ClipSeq.load();
  const bool burst = seen != 0 && sequence == seen && GetTickCount() - g_ClipTime.load() < kClipBurstMs;
  if (!burst) {
    g_ClipBlocked.store(
        NoThrow(1u, [&] { return ClipboardHasBlockedFile(reinterpret_cast<GetClipboardData_t>(real)); }));
  }
  g_ClipSeq.store(sequence);
  g_ClipTime.store(GetTickCount());
  return g_ClipBlocked.load() ? nullptr : handle;
}
