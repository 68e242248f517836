// The detours of the outbound-file hook set. Each finds its own call-through
// pointer with FindDlpHookReal and returns its row's fallback value when
// there is none; today each passes the call through unchanged (result and
// last-error value as the real function left them).
#pragma once
#include <windows.h>
#include <commdlg.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

// Drag and drop and the clipboard.
HRESULT WINAPI RegisterDragDropDetour(HWND window, IDropTarget* target);
UINT WINAPI DragQueryFileWDetour(HDROP drop, UINT index, LPWSTR buffer, UINT size);
HRESULT WINAPI OleGetClipboardDetour(IDataObject** data);
HANDLE WINAPI GetClipboardDataDetour(UINT format);

// File selection dialogs.
BOOL WINAPI GetOpenFileNameWDetour(OPENFILENAMEW* ofn);
HRESULT STDMETHODCALLTYPE FileDialogAdviseDetour(IFileDialog* dialog, IFileDialogEvents* events, DWORD* cookie);
PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderWDetour(BROWSEINFOW* info);
BOOL WINAPI ShowWindowDetour(HWND window, int command);
HRESULT STDMETHODCALLTYPE FileOpenDialogGetResultsDetour(IFileOpenDialog* dialog, IShellItemArray** results);
HWND WINAPI CreateWindowExWDetour(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                  int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
