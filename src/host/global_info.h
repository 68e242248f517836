// The profile of the host process: which application the module is in.
#pragma once
#include <windows.h>
#include <cstdint>

struct tag_ProcessEntry {
  const wchar_t* ExeName;
  uint32_t HostCategory;
  uint32_t ToolId;
  const wchar_t* TempExtensions;  // vertical-bar separated, or null
};

enum HostCategoryKind : uint32_t {
  kCategoryDownloader = 1,
  kCategoryMessenger = 2,
  kCategoryShellMailTool = 4,
};

// The ToolId values that the module's rules name.
constexpr uint32_t kToolIdQQ = 7;
constexpr uint32_t kToolIdFirefox = 18;
constexpr uint32_t kToolIdQQBrowser = 34;
constexpr uint32_t kToolIdExplorer = 37;
constexpr uint32_t kToolIdFromRemovable = 38;  // a file explorer copied in from a removable drive
constexpr uint32_t kToolIdFromNetShare = 39;   // ... from a network share
constexpr uint32_t kToolIdWeChat = 50;
constexpr uint32_t kToolIdADrive = 72;
constexpr uint32_t kToolIdECloud = 75;
constexpr uint32_t kToolIdDingTalk = 1001;
constexpr uint32_t kToolIdAppEx = 2003;
constexpr uint32_t kToolIdTorBrowser = 2004;

extern const tag_ProcessEntry g_ProcessTable[33];

// First row whose executable name equals fileName (case-insensitive), or null.
const tag_ProcessEntry* FindProcessEntry(const wchar_t* fileName);

// What the profile is built from; in the module it comes from the process.
struct HostIdentity {
  const wchar_t* HostImagePath;  // full path of the host executable
  const wchar_t* ModulePath;     // full path of this module
  const wchar_t* CommandLine;    // the process's command line
};

class CGlobalInfo {
 public:
  virtual ~CGlobalInfo() = default;

  wchar_t HostImagePath[261] = {};
  wchar_t ModuleDir[261] = {};
  wchar_t RuleTag[64] = {};
  wchar_t ExtraExcludeFragment[261] = {};
  uint32_t IsHxTsr = 0;
  uint32_t IsExplorer = 0;
  uint32_t IsDesktopTool = 0;
  uint32_t IsOutlook = 0;
  uint32_t IsWhatsApp = 0;
  uint32_t FileVersionMS = 0;
  uint32_t FileVersionLS = 0;
  uint32_t ToolId = 0;
  uint32_t HostCategory = 0;
  const wchar_t* TempExtensions = nullptr;
  uint32_t IsEnterpriseSuite = 0;
  uint32_t IsWeixin = 0;
  uint32_t IsAppExMain = 0;

  // The process-wide instance.
  static CGlobalInfo& Get();

  // Fills the profile from the running process.
  void Init();
  // The one seam: fills the profile from explicit inputs. enterpriseSuite is
  // the IsEnterpriseSuite value to record.
  void InitFrom(const HostIdentity& id, uint32_t enterpriseSuite);
  // Back to all zero (tests only).
  void Reset();
};

// Case-insensitive substring test of a command line.
bool CommandLineHas(const wchar_t* commandLine, const wchar_t* needle);

// True when a host with this ToolId and command line is a browser's child
// process (renderer, content process, ...); isAppExMain for ToolId 2003.
bool IsBrowserChildProcess(uint32_t toolId, const wchar_t* commandLine, uint32_t isAppExMain);

// Reads the fixed file version of a file's version resource (root block).
bool ReadFileVersion(const wchar_t* path, uint32_t* ms, uint32_t* ls);

// Tor Browser test for a "firefox.exe" at hostImagePath.
BOOL IsTorBrowser(const wchar_t* hostImagePath);
