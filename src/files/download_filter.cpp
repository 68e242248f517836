#include "files/download_filter.h"

#include <shlobj.h>
#include <shlwapi.h>
#include <cwchar>
#include <new>

#include "host/download_report.h"
#include "files/file_tracker.h"
#include "files/text_fold.h"
#include "hook/framework/caller_module.h"
#include "hook/framework/detour_shape.h"
#include "host/global_info.h"
#include "host/monitor_registry.h"

IDownFileFilter* g_DownFileFilter = nullptr;

namespace {


const wchar_t* const kMediaExtensions[] = {L".png", L".jpg", L".bmp", L".icon", L".wav", L".mp4",
                                           L".mp3", L".txt", L".log", L".pic",  L".dat", L".htm"};
const wchar_t* const kDangerousExtensions[] = {L".bat", L".cmd", L".msi", L".vbs", L".exe", L".zip",
                                               L".rar", L".7z",  L".tar", L".gz",  L".iso"};
const wchar_t* const kRenameTaskExtensions[] = {L".qbm", L".qb1", L".qbl", L".kqb1"};
const wchar_t* const kMoveTaskExtensions[] = {L".qbm", L".qb1", L".qbl", L".kqbl"};
const wchar_t* const kADrivePartitionSkips[] = {L"WebStorage\\", L"Network\\", L"DawnCache\\", L"GPUCache\\",
                                                L"Local Storage\\leveldb\\"};
const wchar_t* const kADriveRoamingSkips[] = {L"ulog\\", L"logs\\", L"unet\\", L"Cache\\Cache_Data\\"};
constexpr wchar_t kADrivePartitions[] = L"\\AppData\\Roaming\\aDrive\\Partitions\\adrive\\";
constexpr wchar_t kADriveRoaming[] = L"\\AppData\\Roaming\\aDrive\\";

template <size_t N>
bool InList(const wchar_t* const (&list)[N], const wchar_t* text) {
  for (const wchar_t* entry : list)
    if (StrCmpIW(text, entry) == 0) return true;
  return false;
}

template <size_t N>
bool StartsWithAnyI(const wchar_t* const (&list)[N], const wchar_t* text) {
  for (const wchar_t* entry : list)
    if (StrCmpNIW(text, entry, static_cast<int>(wcslen(entry))) == 0) return true;
  return false;
}

bool HasText(const wchar_t* s) { return s && s[0]; }

// Case-insensitive over ASCII letters, as _wcsnicmp in the "C" locale.
bool EndsWithI(const wchar_t* text, size_t length, const wchar_t* suffix, size_t suffixLength) {
  return EndsWithAsciiNoCase(text, length, suffix, suffixLength);
}

bool EndsWithI(const wchar_t* text, const wchar_t* suffix) {
  return EndsWithI(text, TextLength(text), suffix, TextLength(suffix));
}

bool ExtensionIs(const wchar_t* path, const wchar_t* extension) {
  return StrCmpIW(PathFindExtensionW(path), extension) == 0;
}

const wchar_t* WithoutLongPrefixI(const wchar_t* path) {
  return EqualAsciiNoCase(path, L"\\\\?\\", 4) ? path + 4 : path;
}

void ReportDownload(const wchar_t* path, uint32_t toolId, const wchar_t* url = nullptr,
                    const wchar_t* referrer = nullptr) {
  NotifyMonitors(path, CGlobalInfo::Get().HostImagePath, MONITOR_EVENT_DOWNLOAD_DONE, url, referrer, toolId);
}

BOOL FrameworkCallerCheck(const void* returnAddress, const wchar_t* moduleName) {
  return IsCalledFromModule(const_cast<void*>(returnAddress), moduleName);
}

CallerModuleCheck g_CallerCheck = FrameworkCallerCheck;


// One file call as the rules see it.
struct tag_FileCall {
  const wchar_t* OldPath;
  const wchar_t* NewPath;
  const void* ReturnAddress;
};

typedef bool (*Veto)(const wchar_t* oldPath, const wchar_t* reportedPath);

bool DownloadServiceVeto(const wchar_t* oldPath, const wchar_t*) {
  return StrStrIW(oldPath, L"\\Download Service\\Files\\") != nullptr;
}

bool PartFileVeto(const wchar_t* oldPath, const wchar_t* reportedPath) {
  return EndsWithI(oldPath, L".part.part") || EndsWithI(reportedPath, L".part");
}

bool RecycleBinVeto(const wchar_t*, const wchar_t* reportedPath) {
  return StrStrIW(reportedPath, L"\\$Recycle.Bin\\") != nullptr;
}

// True when the old path ends with one of the host's temporary extensions.
bool EndsWithTempExtension(const wchar_t* oldPath, const wchar_t* extensions) {
  const size_t oldLength = TextLength(oldPath);
  for (const wchar_t* token = extensions;;) {
    size_t tokenLength = 0;
    while (token[tokenLength] && token[tokenLength] != L'|') ++tokenLength;
    if (tokenLength && EndsWithI(oldPath, oldLength, token, tokenLength)) return true;
    if (!token[tokenLength]) return false;
    token += tokenLength + 1;
  }
}

// The vetoes, in the order of DownloadVeto.
const Veto kVetoes[] = {nullptr, DownloadServiceVeto, PartFileVeto, RecycleBinVeto};

// The ToolId the host's downloads are reported under.
uint32_t ReportedToolId(const CGlobalInfo& info) { return info.Row().ReportAs ? info.Row().ReportAs : info.ToolId; }

void TempExtensionRule(const tag_FileCall& call) {
  const CGlobalInfo& info = CGlobalInfo::Get();
  if (!info.TempExtensions || !HasText(call.OldPath) || !HasText(call.NewPath)) return;
  if (!EndsWithTempExtension(call.OldPath, info.TempExtensions)) return;
  const wchar_t* reported = WithoutLongPrefixI(call.NewPath);
  const Veto veto = kVetoes[static_cast<size_t>(info.Row().Veto)];
  if (veto && veto(call.OldPath, reported)) return;
  ReportDownload(reported, ReportedToolId(info));
}

template <size_t N>
void TaskFileRule(const tag_FileCall& call, const wchar_t* const (&list)[N]) {
  if (!HasText(call.OldPath) || !HasText(call.NewPath)) return;
  const wchar_t* extension = PathFindExtensionW(call.OldPath);
  if (!extension[0] || !InList(list, extension)) return;
  tag_DownloadTask task;
  TakeDownloadTask(call.NewPath, task);
  ReportDownload(call.NewPath, 0, task.address.c_str(), task.referrer.c_str());
}

void RenameTaskRule(const tag_FileCall& call) { TaskFileRule(call, kRenameTaskExtensions); }
void MoveTaskRule(const tag_FileCall& call) { TaskFileRule(call, kMoveTaskExtensions); }

void QQRule(const tag_FileCall& call) {
  if (HasText(call.OldPath) && HasText(call.NewPath) &&
      (EndsWithI(call.OldPath, L".par.temp") || ExtensionIs(call.OldPath, L".FTN")))
    ReportDownload(call.NewPath, 0);
  RenameTaskRule(call);
}

void WeChatTempNameRule(const tag_FileCall& call) {
  if (!HasText(call.OldPath) || !HasText(call.NewPath)) return;
  const wchar_t* name = PathFindFileNameW(call.OldPath);
  if (!name[0]) return;
  const wchar_t* marker = StrStrW(name, L"_file_temp");
  if (marker && marker[10] == 0) {
    ReportDownload(call.NewPath, 0);
    return;
  }
  if (InWeChatAttachFolder(call.NewPath, L"\\Rec\\") && !IsMediaOrTextExtension(PathFindExtensionW(call.NewPath)))
    ReportDownload(call.NewPath, 0);
}

void WeChatStorageMoveRule(const tag_FileCall& call) {
  if (!HasText(call.OldPath) || !HasText(call.NewPath)) return;
  if (!StrStrW(PathFindFileNameW(call.OldPath), PathFindFileNameW(call.NewPath))) return;
  const wchar_t* extension = PathFindExtensionW(call.NewPath);
  if (StrCmpIW(extension, L".gif") == 0) return;
  const wchar_t* files = StrStrIW(call.NewPath, L"\\WeChat Files\\");
  const wchar_t* storage = files ? StrStrIW(files, L"\\FileStorage\\") : nullptr;
  if (!storage) return;
  if (IsDangerousOrArchiveExtension(extension)) {
    ReportDownload(call.NewPath, 0);
    return;
  }
  if (!StrStrIW(storage, L"\\File\\")) return;
  const size_t oldLength = wcslen(call.OldPath);
  if (oldLength > 5 && EndsWithI(call.OldPath, oldLength, L"hlink", 5)) return;
  ReportDownload(call.NewPath, 0);
}

template <size_t N>
bool SkippedAfter(const wchar_t* path, const wchar_t* marker, const wchar_t* const (&skips)[N], bool& found) {
  const wchar_t* at = StrStrIW(path, marker);
  found = at != nullptr;
  if (!at) return false;
  const wchar_t* after = at + wcslen(marker);
  return after[0] && StartsWithAnyI(skips, after);
}

void ADriveRule(const tag_FileCall& call) {
  if (!HasText(call.OldPath) || !HasText(call.NewPath) || !ExtensionIs(call.OldPath, L".part")) return;
  bool inPartitions = false;
  if (SkippedAfter(call.NewPath, kADrivePartitions, kADrivePartitionSkips, inPartitions)) return;
  bool inRoaming = false;
  if (!inPartitions && SkippedAfter(call.NewPath, kADriveRoaming, kADriveRoamingSkips, inRoaming)) return;
  ReportDownload(WithoutLongPrefixI(call.NewPath), ReportedToolId(CGlobalInfo::Get()));
}

void ECloudRule(const tag_FileCall& call) {
  if (!HasText(call.OldPath) || !HasText(call.NewPath)) return;
  if (StrStrIW(call.NewPath, L"\\Temp\\EcloudTemp\\") || !ExtensionIs(call.OldPath, L".ecdl")) return;
  ReportDownload(call.NewPath, ReportedToolId(CGlobalInfo::Get()));
}

void DingTalkFilterStep(const tag_FileCall& call) {
  if (!HasText(call.NewPath) || !g_DownFileFilter) return;
  if (g_DownFileFilter->IsDownFile(call.OldPath, call.NewPath, 0)) ReportDownload(call.NewPath, 0);
}

void DingTalkFolderRename(const tag_FileCall& call) {
  if (HasText(call.OldPath) && ExtensionIs(call.OldPath, L".folderdownload")) DingTalkFilterStep(call);
}

void DingTalkTmpMove(const tag_FileCall& call) {
  if (g_CallerCheck(call.ReturnAddress, L"MainFrame.dll")) DingTalkFilterStep(call);
}

void DingTalkCrdownloadMove(const tag_FileCall& call) {
  const wchar_t* suffix = L".folderdownload.crdownload";
  const size_t oldLength = wcslen(call.OldPath), suffixLength = wcslen(suffix);
  if (HasText(call.NewPath) && ExtensionIs(call.NewPath, L".folderdownload") && oldLength >= suffixLength &&
      wcscmp(call.OldPath + oldLength - suffixLength, suffix) == 0)
    return;
  DingTalkFilterStep(call);
}

typedef void (*FileRule)(const tag_FileCall& call);

struct tag_DingTalkMoveRow {
  const wchar_t* OldExtension;
  FileRule Rule;
};
const tag_DingTalkMoveRow kDingTalkMoveRows[] = {
    {L".tmp", DingTalkTmpMove},
    {L".download", DingTalkFilterStep},
    {L".crdownload", DingTalkCrdownloadMove},
    {L".folderdownload", DingTalkFilterStep},
};

void DingTalkMoveRule(const tag_FileCall& call) {
  if (!HasText(call.OldPath)) return;
  const wchar_t* extension = PathFindExtensionW(call.OldPath);
  if (!extension[0]) return;
  for (const tag_DingTalkMoveRow& row : kDingTalkMoveRows)
    if (StrCmpIW(extension, row.OldExtension) == 0) return row.Rule(call);
}

struct tag_RuleRow {
  DownloadRule Rule;
  FileRule Run;
};

// What each rule is after MoveFileExW and after MoveFileW.
const tag_RuleRow kMoveFileExRules[] = {
    {DownloadRule::TempExtension, TempExtensionRule}, {DownloadRule::QQ, QQRule},
    {DownloadRule::TaskFile, RenameTaskRule},         {DownloadRule::WeChatTempName, WeChatTempNameRule},
    {DownloadRule::ADrive, ADriveRule},               {DownloadRule::ECloud, ECloudRule},
    {DownloadRule::DingTalkFolder, DingTalkFolderRename},
};

const tag_RuleRow kMoveFileRules[] = {
    {DownloadRule::TempExtension, TempExtensionRule},
    {DownloadRule::TaskFile, MoveTaskRule},
    {DownloadRule::WeChatStorage, WeChatStorageMoveRule},
    {DownloadRule::DingTalkMove, DingTalkMoveRule},
};

template <size_t N>
void Dispatch(const tag_RuleRow (&rows)[N], DownloadRule rule, const tag_FileCall& call) {
  for (const tag_RuleRow& row : rows)
    if (row.Rule == rule) return row.Run(call);
}

// Delete rules: the final file is the deleted control file without its last
// `Strip` characters, reported straight to the suite when it exists.
struct tag_DeleteRow {
  DeleteRule Rule;
  const wchar_t* Extension;
  size_t Strip;
  size_t MinRemaining;
};
const tag_DeleteRow kDeleteRules[] = {
    {DeleteRule::Aria2Control, L".aria2", 6, 1},
    {DeleteRule::PanControl, L".tmp", 37, 3},
};

void ReportDeletedControlFile(const tag_DeleteRow& row, const wchar_t* path) {
  if (!ExtensionIs(path, row.Extension)) return;
  const size_t length = wcslen(path);
  if (length < row.Strip + row.MinRemaining) return;
  std::wstring finalPath;
  try {
    finalPath.assign(path, length - row.Strip);
  } catch (...) {
    return;
  }
  if (PathFileExistsW(finalPath.c_str())) SendDownloadReport(finalPath.c_str(), nullptr, nullptr, 0);
}

bool WeChatStoragePath(const wchar_t* path, bool weixin) {
  if (weixin) return StrStrIW(path, L"\\business\\favorite\\temp\\") || StrStrIW(path, L"\\msg\\file\\");
  const wchar_t* favTemp = L"\\Fav\\Temp\\";
  if (const wchar_t* fav = StrStrIW(path, favTemp))
    if (StrStrIW(fav + wcslen(favTemp), L"\\Res\\")) return true;
  return StrStrIW(path, L"\\FileStorage\\Temp\\") && !StrStrIW(path, L"\\FileStorage\\Temp\\Emotion\\");
}

}  // namespace

bool IsMediaOrTextExtension(const wchar_t* extension) {
  if (!extension) return false;
  for (const wchar_t* entry : kMediaExtensions)
    if (StrCmpNIW(extension, entry, static_cast<int>(wcslen(entry))) == 0) return true;
  return false;
}

bool IsDangerousOrArchiveExtension(const wchar_t* extension) {
  return extension && InList(kDangerousExtensions, extension);
}

uint32_t CDingTalkDownFileFilter::Init() {
  wchar_t folder[MAX_PATH + 1] = {};
  if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_APPDATA, FALSE)) return 1;
  folder[MAX_PATH] = 0;
  return InitWithAppData(folder);
}

uint32_t CDingTalkDownFileFilter::InitWithAppData(const wchar_t* appDataFolder) {
  if (!HasText(appDataFolder) || !PathFileExistsW(appDataFolder)) return 1;
  try {
    m_marker.append(appDataFolder);
    m_marker.append(L"\\DingTalk\\");
  } catch (...) {
    m_marker.clear();
  }
  return 1;
}

uint32_t CDingTalkDownFileFilter::IsDownFile(const wchar_t* oldPath, const wchar_t* newPath, uint32_t flag) {
  if (flag || !newPath) return 0;
  // Without a marker nothing is DingTalk's own, so every file counts.
  if (m_marker.empty()) return 1;
  return StrStrIW(newPath, m_marker.c_str()) ? 0 : 1;
}

IDownFileFilter* CreateDownFileFilter(const tag_ProcessEntry& row) {
  // The DingTalk rules ask the filter about their own folder.
  if (row.MoveRule == DownloadRule::DingTalkMove) return new (std::nothrow) CDingTalkDownFileFilter;
  return new (std::nothrow) CDefaultFilter;
}

void SetCallerModuleCheck(CallerModuleCheck check) { g_CallerCheck = check ? check : FrameworkCallerCheck; }

// The rules run inside detours: whatever they call, the thread's last-error
// value is the host call's again when they return.
void OnMoveFileEx(BOOL result, const wchar_t* oldPath, const wchar_t* newPath) {
  if (!result) return;
  CSavedLastError keep;
  Dispatch(kMoveFileExRules, CGlobalInfo::Get().Row().RenameRule, tag_FileCall{oldPath, newPath, nullptr});
}

void OnMoveFile(BOOL result, const void* returnAddress, const wchar_t* oldPath, const wchar_t* newPath) {
  if (!result) return;
  CSavedLastError keep;
  Dispatch(kMoveFileRules, CGlobalInfo::Get().Row().MoveRule, tag_FileCall{oldPath, newPath, returnAddress});
}

void OnDeleteFile(BOOL result, const wchar_t* path) {
  if (!result || !HasText(path)) return;
  CSavedLastError keep;
  const DeleteRule rule = CGlobalInfo::Get().Row().Delete;
  for (const tag_DeleteRow& row : kDeleteRules)
    if (row.Rule == rule) return ReportDeletedControlFile(row, path);
}

void OnWeChatCreateFile(HANDLE handle, const wchar_t* path, DWORD desiredAccess, DWORD creationDisposition,
                        DWORD flagsAndAttributes) {
  const CGlobalInfo& info = CGlobalInfo::Get();
  if (info.ToolId != kToolIdWeChat || !HasText(path)) return;
  // A failed create has no handle whose close could finish a download.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const bool weixin = info.HostHas(kHostWeixin);
  if (flagsAndAttributes != FILE_ATTRIBUTE_NORMAL && !(weixin && flagsAndAttributes == 0)) return;
  if (!(desiredAccess & GENERIC_WRITE)) return;
  if (creationDisposition != CREATE_ALWAYS && creationDisposition != OPEN_ALWAYS) return;
  if (!WeChatStoragePath(path, weixin)) return;
  if (IsMediaOrTextExtension(PathFindExtensionW(path))) return;
  CSavedLastError keep;
  ThreadWriteMapInsert(handle, path);
}

bool InWeChatAttachFolder(const wchar_t* path, const wchar_t* subfolder) {
  static const wchar_t kAttach[] = L"\\msg\\attach\\";
  const wchar_t* attach = path && subfolder ? StrStrIW(path, kAttach) : nullptr;
  return attach && StrStrIW(attach + (sizeof(kAttach) / sizeof(wchar_t) - 1), subfolder) != nullptr;
}
