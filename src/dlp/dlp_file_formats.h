// The clipboard formats through which a drop or the clipboard hands a
// client files, and the paths each one names: the file drop list, the
// single file names ("FileNameW", "FileName"), the shell's identifier lists
// ("Shell IDList Array") and virtual files ("FileGroupDescriptorW",
// "FileGroupDescriptor" with "FileContents"). All of it is outside input:
// every read is bounded by the memory's size, and memory that does not hold
// a sound instance of its format makes the caller refuse.
#pragma once
#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

enum DlpFileFormat : size_t {
  kFormatDropList,     // CF_HDROP
  kFormatFileNameW,    // one wide path
  kFormatFileName,     // one 8-bit path (CP_ACP, as the shell writes it)
  kFormatIdList,       // CIDA: a parent folder and items relative to it
  kFormatDescriptorW,  // FILEGROUPDESCRIPTORW: names of virtual files
  kFormatDescriptorA,  // FILEGROUPDESCRIPTORA
  kFormatContents,     // the content of virtual file lindex
  kDlpFileFormatCount
};

// The format's clipboard number (registered on first use; 0 when the system
// refused to register it).
CLIPFORMAT DlpFileFormatId(DlpFileFormat format);
// Which of them the clipboard number is; false for every other format.
bool FindDlpFileFormat(CLIPFORMAT id, DlpFileFormat* format);

// The paths the locked memory of `size` bytes of a naming format (all but
// kFormatContents) names, appended to `paths`: a drop list's names, the one
// name, the identifier list's items as file-system paths, a descriptor's
// names as VirtualFilePath. False when the memory is no sound instance of
// its format: a text or list that does not end inside it, an empty name, an
// item without a file-system path, a descriptor name that is not a plain
// relative path. The directory rule of the drop list holds for every format.
// May throw std::bad_alloc.
bool DlpFormatPaths(DlpFileFormat format, const void* locked, SIZE_T size, std::vector<std::wstring>& paths);

// The number of virtual files a descriptor names; false when it is no sound
// descriptor.
bool DescriptorCount(DlpFileFormat format, const void* locked, SIZE_T size, UINT* count);

// What the engine is asked about a virtual file that names no source file:
// its descriptor name under the user's temporary folder, where a client puts
// the file it receives. May throw std::bad_alloc.
std::wstring VirtualFilePath(const std::wstring& name);
