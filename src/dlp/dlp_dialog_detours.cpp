// File-dialog detours of the outbound-file hook set.
#include "dlp/dlp_detours.h"
#include "dlp/dlp_hooks.h"
#include "hook/detour_shape.h"

namespace {

typedef HRESULT(STDMETHODCALLTYPE* Advise_t)(IFileDialog*, IFileDialogEvents*, DWORD*);
typedef HRESULT(STDMETHODCALLTYPE* GetResults_t)(IFileOpenDialog*, IShellItemArray**);

template <typename Detour>
void* RealOf(const char* module, Detour detour) {
  return FindDlpHookReal(module, reinterpret_cast<void*>(detour));
}

}  // namespace

BOOL WINAPI GetOpenFileNameWDetour(OPENFILENAMEW* ofn) {
  return PassThrough<decltype(&GetOpenFileNameW)>(RealOf("Comdlg32.dll", &GetOpenFileNameWDetour), FALSE,
                                                  TLS_OUT_OF_INDEXES, [](BOOL) {}, ofn);
}

HRESULT STDMETHODCALLTYPE FileDialogAdviseDetour(IFileDialog* dialog, IFileDialogEvents* events, DWORD* cookie) {
  return PassThrough<Advise_t>(RealOf("IFileDialog", &FileDialogAdviseDetour), HRESULT(1), TLS_OUT_OF_INDEXES,
                               [](HRESULT) {}, dialog, events, cookie);
}

PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderWDetour(BROWSEINFOW* info) {
  return PassThrough<decltype(&SHBrowseForFolderW)>(RealOf("shell32.dll", &SHBrowseForFolderWDetour),
                                                    PIDLIST_ABSOLUTE(nullptr), DlpGuardSlot(kGuardBrowseForFolder),
                                                    [](PIDLIST_ABSOLUTE) {}, info);
}

BOOL WINAPI ShowWindowDetour(HWND window, int command) {
  return PassThrough<decltype(&ShowWindow)>(RealOf("User32.dll", &ShowWindowDetour), FALSE,
                                            DlpGuardSlot(kGuardShowWindow), [](BOOL) {}, window, command);
}

HRESULT STDMETHODCALLTYPE FileOpenDialogGetResultsDetour(IFileOpenDialog* dialog, IShellItemArray** results) {
  return PassThrough<GetResults_t>(RealOf("IFileOpenDialog", &FileOpenDialogGetResultsDetour), HRESULT(1),
                                   TLS_OUT_OF_INDEXES, [](HRESULT) {}, dialog, results);
}

HWND WINAPI CreateWindowExWDetour(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                  int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  return PassThrough<decltype(&CreateWindowExW)>(RealOf("User32.dll", &CreateWindowExWDetour), HWND(nullptr),
                                                 DlpGuardSlot(kGuardCreateWindow), [](HWND) {}, exStyle, className,
                                                 windowName, style, x, y, width, height, parent, menu, instance,
                                                 param);
}
