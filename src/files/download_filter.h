// Recognition of finished downloads from the file calls of browsers,
// download managers and messengers, chosen by the host's ToolId.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

// The per-process filter that decides whether a renamed file is a user's
// download (DingTalk rules).
class IDownFileFilter {
 public:
  virtual uint32_t Init() = 0;
  virtual uint32_t IsDownFile(const wchar_t* oldPath, const wchar_t* newPath, uint32_t flag) = 0;
};

class CDefaultFilter : public IDownFileFilter {
 public:
  uint32_t Init() override { return 1; }
  uint32_t IsDownFile(const wchar_t*, const wchar_t*, uint32_t) override { return 1; }
};

// Rejects files that DingTalk keeps in its own application-data folder.
class CDingTalkDownFileFilter : public IDownFileFilter {
 public:
  uint32_t Init() override;
  uint32_t IsDownFile(const wchar_t* oldPath, const wchar_t* newPath, uint32_t flag) override;
  // Init with an explicit roaming application-data folder (tests).
  uint32_t InitWithAppData(const wchar_t* appDataFolder);
  const std::wstring& Marker() const { return m_marker; }

 private:
  std::wstring m_marker;
};

struct tag_ProcessEntry;

// Created by the start-up in hosts that get the hook set; null elsewhere.
extern IDownFileFilter* g_DownFileFilter;
// A new filter for the host's row (CDingTalkDownFileFilter for the host
// whose rules are DingTalk's), not yet initialised; null when memory runs
// out.
IDownFileFilter* CreateDownFileFilter(const tag_ProcessEntry& row);

// Whether a call came from the named module; the DingTalk ".tmp" rule asks
// it. By default the hook framework's IsCalledFromModule.
typedef BOOL (*CallerModuleCheck)(const void* returnAddress, const wchar_t* moduleName);
// Replaces the check (null restores the default; tests).
void SetCallerModuleCheck(CallerModuleCheck check);

// Entry points of the detours, called after the real function returned.
// None changes the caller's result; a zero result does nothing.
void OnMoveFileEx(BOOL result, const wchar_t* oldPath, const wchar_t* newPath);
void OnMoveFile(BOOL result, const void* returnAddress, const wchar_t* oldPath, const wchar_t* newPath);
void OnDeleteFile(BOOL result, const wchar_t* path);
// WeChat (ToolId 50): a file created for writing in a storage folder is
// recorded for the thread and reported at its CloseHandle.
void OnWeChatCreateFile(HANDLE handle, const wchar_t* path, DWORD desiredAccess, DWORD creationDisposition,
                        DWORD flagsAndAttributes);

// The WeChat client's attachment folders: the shell pattern
// "*\msg\attach\*" + subfolder + "*" (case-insensitive), e.g. "\Rec\",
// searched directly, as the pattern matcher backtracks over long paths.
bool InWeChatAttachFolder(const wchar_t* path, const wchar_t* subfolder);

// Extension lists of the WeChat rules (tests).
bool IsMediaOrTextExtension(const wchar_t* extension);
bool IsDangerousOrArchiveExtension(const wchar_t* extension);
