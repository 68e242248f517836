#include "files/copied_files.h"

#include "files/download_filter.h"

#include <shlwapi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdlib>

#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "host/suite_registry.h"

namespace {

constexpr DWORD kBusTypeUsb = 7;

HANDLE OpenVolume(const wchar_t* volume, DWORD access) {
  return CreateFileW(volume, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

UINT SystemDriveType(const wchar_t* drive) { return GetDriveTypeW(drive); }

bool SystemBusType(const wchar_t* volume, DWORD* busType) {
  HANDLE h = OpenVolume(volume, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return false;
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_DESCRIPTOR_HEADER header = {};
  DWORD got = 0;
  bool ok = false;
  if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header, &got, nullptr) &&
      header.Size >= sizeof(STORAGE_DEVICE_DESCRIPTOR) && header.Size < 0x10000) {
    auto* desc = static_cast<STORAGE_DEVICE_DESCRIPTOR*>(malloc(header.Size));
    if (desc && DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, desc, header.Size, &got,
                                nullptr) &&
        got >= offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(desc->BusType)) {
      *busType = desc->BusType;
      ok = true;
    }
    free(desc);
  }
  CloseHandle(h);
  return ok;
}

bool SystemDiskNumber(const wchar_t* volume, DWORD* disk) {
  HANDLE h = OpenVolume(volume, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Room for one extent; a volume spanning several disks answers
  // ERROR_MORE_DATA and counts as unknown.
  union {
    VOLUME_DISK_EXTENTS extents;
    unsigned char raw[32];
  } buf = {};
  DWORD got = 0;
  bool ok = DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &buf, sizeof buf, &got, nullptr) &&
            buf.extents.NumberOfDiskExtents >= 1;
  if (ok) *disk = buf.extents.Extents[0].DiskNumber;
  CloseHandle(h);
  return ok;
}

const tag_DriveProbe kSystemProbe = {SystemDriveType, SystemBusType, SystemDiskNumber};
const tag_DriveProbe* g_Probe = &kSystemProbe;

// "E:" of a path, as _wsplitpath gives the drive; false without one.
bool DrivePart(const wchar_t* path, wchar_t (&drive)[_MAX_DRIVE]) {
  drive[0] = 0;
  if (!path || wcsnlen(path, 32768) >= 32768) return false;
  _wsplitpath_s(path, drive, _MAX_DRIVE, nullptr, 0, nullptr, 0, nullptr, 0);
  return drive[0] != 0;
}

bool VolumeName(const wchar_t* path, wchar_t (&volume)[16]) {
  wchar_t drive[_MAX_DRIVE];
  if (!DrivePart(path, drive)) return false;
  wsprintfW(volume, L"\\\\.\\%s", drive);
  return true;
}

}  // namespace

const tag_DriveProbe& SystemDriveProbe() { return kSystemProbe; }
void SetDriveProbe(const tag_DriveProbe* probe) { g_Probe = probe ? probe : &kSystemProbe; }

UINT GetPathDriveType(const wchar_t* path) {
  wchar_t drive[_MAX_DRIVE];
  DrivePart(path, drive);
  return g_Probe->DriveType(drive);
}

uint32_t GetDriveKind(const wchar_t* path) {
  UINT type = GetPathDriveType(path);
  if (type == DRIVE_REMOTE || type == DRIVE_REMOVABLE) return type;
  wchar_t volume[16];
  DWORD bus = 0;
  if (VolumeName(path, volume) && g_Probe->BusType(volume, &bus) && bus == kBusTypeUsb) return kDriveKindRemovable;
  return type;
}

BOOL IsSameDisk(const wchar_t* a, const wchar_t* b) {
  wchar_t va[16], vb[16];
  DWORD da = 0, db = 0;
  if (!VolumeName(a, va) || !VolumeName(b, vb)) return FALSE;
  if (!g_Probe->DiskNumber(va, &da) || !g_Probe->DiskNumber(vb, &db)) return FALSE;
  return da == db;
}

BOOL IsCheckRemovableDrive() { return SuiteSwitchValue(SuiteSwitch::ChkRemoveDriver) == 1; }
BOOL IsCheckNetShare() { return SuiteSwitchValue(SuiteSwitch::ChkNetShare) == 1; }

void ReportCopiedFile(const wchar_t* newPath, uint32_t driveKind) {
  if (!newPath || !newPath[0]) return;
  if (driveKind == kDriveKindRemote && IsCheckNetShare())
    NotifyMonitors(newPath, L"explorer_net_share", MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, kToolIdFromNetShare);
  else if (driveKind == kDriveKindRemovable && IsCheckRemovableDrive())
    NotifyMonitors(newPath, L"explorer_removeable_driver", MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr,
                   kToolIdFromRemovable);
}

void OnExplorerCopyFile2(HRESULT result, const wchar_t* existingPath, const wchar_t* newPath) {
  if (result != S_OK || CGlobalInfo::Get().ToolId != kToolIdExplorer || !existingPath || !newPath) return;
  if (PathIsUNCW(existingPath)) {
    ReportCopiedFile(newPath, kDriveKindRemote);
    return;
  }
  if (IsSameDisk(existingPath, newPath)) return;
  ReportCopiedFile(newPath, GetDriveKind(existingPath));
}

void OnWeChatCopyFile(BOOL result, const wchar_t* source, const wchar_t* target, BOOL failIfExists) {
  if (!result || failIfExists || !source || !target) return;
  if (!InWeChatAttachFolder(source, L"\\F\\") && !InWeChatAttachFolder(target, L"\\F\\")) return;
  const wchar_t* host = CGlobalInfo::Get().HostImagePath;
  NotifyMonitors(source, host, MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
  NotifyMonitors(target, host, MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
}
