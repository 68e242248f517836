// The detours of the outbound-file hook set and the methods and window
// procedures they put in place. Each detour finds its own call-through
// pointer with FindDlpHookReal and returns its row's fallback value when
// there is none; it keeps the real function's result and last-error value
// unless a blocked file makes it refuse the call.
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

// Put into the DragEnter (position 3), DragLeave (5) and Drop (6) entries of
// each drop-target class the client registers: a drag is checked once, at
// DragEnter, and the client is handed the same checked data object at
// DragEnter and at Drop; a drag with a blocked file gets DragLeave instead
// of Drop, and a data object that serves nothing at DragEnter.
HRESULT STDMETHODCALLTYPE MyDragEnter(IDropTarget* target, IDataObject* data, DWORD keys, POINTL point,
                                      DWORD* effect);
HRESULT STDMETHODCALLTYPE MyDragLeave(IDropTarget* target);
HRESULT STDMETHODCALLTYPE MyDrop(IDropTarget* target, IDataObject* data, DWORD keys, POINTL point, DWORD* effect);

// File selection dialogs.
BOOL WINAPI GetOpenFileNameWDetour(OPENFILENAMEW* ofn);
BOOL WINAPI GetOpenFileNameADetour(OPENFILENAMEA* ofn);
HRESULT STDMETHODCALLTYPE FileDialogAdviseDetour(IFileDialog* dialog, IFileDialogEvents* events, DWORD* cookie);
PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderWDetour(BROWSEINFOW* info);
BOOL WINAPI ShowWindowDetour(HWND window, int command);
HRESULT STDMETHODCALLTYPE FileOpenDialogGetResultsDetour(IFileOpenDialog* dialog, IShellItemArray** results);
// The one result of an open dialog (IFileDialog::GetResult); a save dialog's
// is never checked.
HRESULT STDMETHODCALLTYPE FileDialogGetResultDetour(IFileDialog* dialog, IShellItem** result);
HWND WINAPI CreateWindowExWDetour(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                  int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);

// Put into the OnFileOk (position 3) and OnSelectionChange (position 6)
// entries of the common item dialog's events classes.
HRESULT STDMETHODCALLTYPE MyOnFileOk(IFileDialogEvents* events, IFileDialog* dialog);
HRESULT STDMETHODCALLTYPE MyOnSelectionChange(IFileDialogEvents* events, IFileDialog* dialog);
// The procedure of the watched dialog boxes: a blocked selection swallows
// their OK button.
LRESULT CALLBACK DialogWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// aDrive: detour on its main window procedure (the colour under the last
// left-button release).
LRESULT CALLBACK AdriveWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// EnumWindows callback: the first top-level window of this process of class
// "Chrome_WidgetWin_1" into *(HWND*)found.
BOOL CALLBACK FindMainChromeWindow(HWND window, LPARAM found);
