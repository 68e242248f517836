// Files copied in from a removable drive or a network share: how the source
// is classified and how the new copy is reported.
#pragma once
#include <windows.h>
#include <cstdint>

#include "host/global_info.h"

constexpr uint32_t kDriveKindRemovable = DRIVE_REMOVABLE;  // 2
constexpr uint32_t kDriveKindRemote = DRIVE_REMOTE;        // 4

// What the classification asks of the system, one seam for tests (there is
// no USB bus and no second disk under test).
struct tag_DriveProbe {
  // GetDriveTypeW of a drive root such as "E:".
  UINT (*DriveType)(const wchar_t* drive);
  // Bus type of the volume "\\.\E:" (STORAGE_BUS_TYPE); false when unknown.
  bool (*BusType)(const wchar_t* volume, DWORD* busType);
  // Physical disk number of the volume's first extent; false when unknown.
  bool (*DiskNumber)(const wchar_t* volume, DWORD* disk);
};
const tag_DriveProbe& SystemDriveProbe();
// Replaces the probe (null: the system's again). Tests only.
void SetDriveProbe(const tag_DriveProbe* probe);

// GetDriveTypeW of the path's drive (as _wsplitpath gives it), through the probe.
UINT GetPathDriveType(const wchar_t* path);
// 4 network, 2 removable (a fixed disk on the USB bus counts as removable),
// or another GetDriveTypeW value.
uint32_t GetDriveKind(const wchar_t* path);
// True when both volumes resolve to the same physical disk.
BOOL IsSameDisk(const wchar_t* a, const wchar_t* b);
BOOL IsCheckRemovableDrive();
BOOL IsCheckNetShare();
// Reports newPath when the kind is 2 or 4 and its switch is on.
void ReportCopiedFile(const wchar_t* newPath, uint32_t driveKind);
// What a successful CopyFile2 in explorer means.
void OnExplorerCopyFile2(HRESULT result, const wchar_t* existingPath, const wchar_t* newPath);

// What a successful CopyFileW in the WeChat client means: a copy into or out
// of its attachment folders reports both files, source first.
void OnWeChatCopyFile(BOOL result, const wchar_t* source, const wchar_t* target, BOOL failIfExists);
