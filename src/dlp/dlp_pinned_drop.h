// The files of a drop or of the clipboard, read once: the module checks
// copies of its own, and the client is handed a data object that serves
// exactly those copies, so a data object cannot answer one list to the
// check and another to the client.
//
// The data object handed out answers IUnknown and IDataObject itself and
// no other interface: every other interface of the sender's object would
// lead back to it (its QueryInterface) and so to its data unpinned. The
// file formats (dlp_file_formats.h) come from the copies; the others (text,
// pictures, the shell's drop hints) from the sender's object. Advises on a
// file format are refused, as is GetDataHere of one.
#pragma once
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

// How the names are checked: with DlpAnyBlocked (drops), or through the
// ANSI code page (DlpAllAllowedAnsi; the clipboard, whose object notes the
// drop lists it hands out for IsServedDropList).
enum class DlpCheckVia { Wide, Ansi };

// Reads every file format of `data` once (for virtual files, every file's
// content too), copies each into memory of the module's own and checks the
// files they name: the names of the drop list, "FileNameW"/"FileName" and
// the identifier list; for a virtual file, the source file when its stream
// names an existing one, and always its descriptor name (VirtualFilePath).
// True when the drop or paste must be refused: a blocked file, a format
// that the data object gave but that cannot be read soundly (or copied), a
// virtual file given as a storage. Otherwise *served is a new data object
// (one reference for the caller). May throw std::bad_alloc (*served unset).
bool CheckAndPinData(IDataObject* data, DlpCheckVia via, IDataObject** served);

// A data object that serves nothing (what a client gets for a drag that is
// refused), one reference for the caller; null when none can be had.
IDataObject* NewEmptyData();

// True when the object is one the module handed out (already checked).
bool IsPinnedData(const IDataObject* data);

// True when the drop list is one a pinned clipboard object handed out, with the
// content it had then, and it was handed out or last asked about less than
// kQuietMs before now (then the ask counts as the last). Such a list's
// names were checked; its DragQueryFileW calls need no check of their own.
bool IsServedDropList(HDROP drop, DWORD now);
