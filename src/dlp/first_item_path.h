// The file-system path of the first item that a shell object carries: an
// identifier list (IPersistIDList), a shell item array, or a data object
// with a file drop list (CF_HDROP).
#pragma once
#include <windows.h>
#include <shobjidl.h>
#include <unknwn.h>

#include <cstddef>
#include <string>

// The first item's path, empty when none was found. The first interface the
// object offers decides: IPersistIDList, then IShellItemArray, then
// IDataObject; no other way is tried once one is offered. May throw
// std::bad_alloc (callers run it under NoThrow).
std::wstring GetFirstItemPath(IUnknown* object);

// The file-system path of a shell item, empty when it has none. May throw
// std::bad_alloc.
std::wstring ShellItemPath(IShellItem* item);
// The item's name of that kind; false when it cannot be had (a null item
// included). May throw std::bad_alloc (the name is freed in any case).
bool ShellItemName(IShellItem* item, SIGDN kind, std::wstring& name);

// True when `size` bytes of drop-list memory (a DROPFILES header and its
// name list) hold a name list that ends inside them, so that DragQueryFileW
// reads nothing beyond. Drop lists come from other code and are checked
// before any name is read.
bool IsDropListInBounds(const void* memory, size_t size);
