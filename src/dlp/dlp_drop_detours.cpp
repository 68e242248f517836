// Drag and drop and clipboard detours of the outbound-file hook set.
#include "dlp/dlp_detours.h"
#include "dlp/dlp_hooks.h"
#include "hook/detour_shape.h"

namespace {

template <typename Detour>
void* RealOf(const char* module, Detour detour) {
  return FindDlpHookReal(module, reinterpret_cast<void*>(detour));
}

}  // namespace

HRESULT WINAPI RegisterDragDropDetour(HWND window, IDropTarget* target) {
  return PassThrough<decltype(&RegisterDragDrop)>(RealOf("ole32.dll", &RegisterDragDropDetour), HRESULT(1),
                                                  DlpGuardSlot(kGuardRegisterDragDrop), [](HRESULT) {}, window,
                                                  target);
}

UINT WINAPI DragQueryFileWDetour(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  return PassThrough<decltype(&DragQueryFileW)>(RealOf("shell32.dll", &DragQueryFileWDetour), UINT(0),
                                                DlpGuardSlot(kGuardDragQueryFile), [](UINT) {}, drop, index,
                                                buffer, size);
}

HRESULT WINAPI OleGetClipboardDetour(IDataObject** data) {
  return PassThrough<decltype(&OleGetClipboard)>(RealOf("ole32.dll", &OleGetClipboardDetour), E_INVALIDARG,
                                                 DlpGuardSlot(kGuardOleGetClipboard), [](HRESULT) {}, data);
}

HANDLE WINAPI GetClipboardDataDetour(UINT format) {
  return PassThrough<decltype(&GetClipboardData)>(RealOf("user32.dll", &GetClipboardDataDetour), HANDLE(nullptr),
                                                  DlpGuardSlot(kGuardGetClipboardData), [](HANDLE) {}, format);
}
