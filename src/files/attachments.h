// Files brought in through mail and messenger hosts: Outlook's saved and
// dragged attachments, the files explorer creates from an Outlook drag, and
// WhatsApp's downloads. Each rule runs after the real call in its detour.
#pragma once
#include <windows.h>
#include <objidl.h>

#include <cstddef>
#include <cstdint>

// --- Outlook ------------------------------------------------------------------

// Outlook's quarantine folder (the roaming application-data folder +
// "\VornSafe\OutlookRiskFile"), worked out on first use; empty when the
// local application-data folder cannot be determined, and on a thread that
// may not wait for the first use running elsewhere (or waited 1 s).
const wchar_t* OutlookQuarantineFolder();
// The same, worked out now into out; false (and out empty) on failure.
bool BuildOutlookQuarantineFolder(wchar_t (&out)[MAX_PATH + 1]);

// Reports a saved attachment (code 2, the host's path as source) unless the
// new path is excluded; 1 when a report was made.
BOOL ReportSavedAttachment(const wchar_t* existingPath, const wchar_t* newPath);
// After Outlook's CopyFileW: a successful copy is a saved attachment, unless
// it went into the quarantine folder or was made by the suite's own module
// (returnAddress is that of the CopyFileW call).
void OnOutlookCopyFile(BOOL result, const wchar_t* existingPath, const wchar_t* newPath, void* returnAddress);

// File-group descriptors as data objects carry them.
constexpr size_t kFileDescriptorWBytes = 592;
constexpr size_t kFileDescriptorABytes = 332;
constexpr size_t kFileDescriptorNameOffset = 72;
constexpr uint32_t kDragFormatPositions = 0x1B01;  // positions 0, 8, 9, 11 and 12 of the format list
constexpr uint32_t kLastDragFormatPosition = 12;

// Publishes the names of a file-group descriptor (`size` bytes of locked
// memory) found at `position` of a data object's format list: wide at
// position 0, narrow (thread's ANSI code page) at the other positions. At
// most ten names, each at most 260 characters; descriptors that do not lie
// whole inside `size` are not read. 1 stops the enumeration: the names
// were published, or the drag-out list was busy.
BOOL WriteDragOutNames(const void* descriptor, size_t size, uint32_t position);
// Before Outlook's DoDragDrop and OleSetClipboard: walks the data object's
// formats and publishes the first usable file-group descriptor. 1 when
// publishing stopped the walk.
BOOL PublishDragFileNames(IDataObject* data);

// --- explorer -------------------------------------------------------------------

// After NtCreateFile in explorer or the desktop tool: a new file whose name
// Outlook published (within 2000 ms, or any time after an overwriting
// create) is tracked with Outlook's path as its source, so that its close
// reports it. objectName need not be terminated: nameChars characters.
void OnExplorerCreateFile(LONG status, HANDLE handle, ULONG attributes, ACCESS_MASK access, ULONG disposition,
                          const wchar_t* objectName, size_t nameChars);
// After explorer's MoveFileExW: a moved-in file whose name Outlook
// published, at any age, is reported at once with Outlook's path.
void OnExplorerMoveFile(BOOL result, const wchar_t* newPath);

// --- WhatsApp -------------------------------------------------------------------

// The file path of a ":Zone.Identifier" stream path (the text before its
// last ':'), when the stream name is exactly that, the path does not begin
// with "\\?\" and the file path fits 259 characters.
bool ZoneStreamFilePath(const wchar_t* path, wchar_t (&filePath)[MAX_PATH]);
// After WhatsApp's CreateFileW, whatever it returned: the file that gets a
// zone stream is reported from a worker thread, by its full path (a
// relative name is completed at the call).
void OnWhatsAppCreateFile(const wchar_t* path);
