// The file list of a drop, read once: the module checks a copy of its own,
// and the client is handed a data object that serves exactly that copy, so
// a data object cannot answer one list to the check and another to the
// client.
#pragma once
#include <windows.h>
#include <ole2.h>

// Reads the data object's file list (CF_HDROP) once, copies it into memory
// of the module's own and checks the copy. True when the drop must be
// refused: a blocked name, a list that cannot be read soundly, or one that
// could not be copied or wrapped. Otherwise *served is a new data object
// (one reference for the caller) that answers CF_HDROP with that copy (or,
// when the data object gave no list, with the failure it gave) and hands
// everything else to `data`. May throw std::bad_alloc (*served unset).
bool CheckAndPinDropList(IDataObject* data, IDataObject** served);
