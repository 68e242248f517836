// The profile of the host process: which application the module is in.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

#include "host/dlp_client.h"

enum HostCategoryKind : uint32_t {
  kCategoryNone = 0,
  kCategoryDownloader = 1,
  kCategoryMessenger = 2,
  kCategoryShellMailTool = 4,
};

// The ToolId values of the hosts; the suite knows each host by its number.
constexpr uint32_t kToolIdNone = 0;
constexpr uint32_t kToolIdIE = 1;
constexpr uint32_t kToolIdQQ = 7;
constexpr uint32_t kToolIdChrome = 15;
constexpr uint32_t kToolIdFirefox = 18;
constexpr uint32_t kToolIdOpera = 28;
constexpr uint32_t kToolIdOutlook = 29;
constexpr uint32_t kToolIdMaxthon = 33;
constexpr uint32_t kToolIdQQBrowser = 34;
constexpr uint32_t kToolIdExplorer = 37;
constexpr uint32_t kToolIdFromRemovable = 38;  // a file explorer copied in from a removable drive
constexpr uint32_t kToolIdFromNetShare = 39;   // ... from a network share
constexpr uint32_t kToolIdEdge = 49;
constexpr uint32_t kToolIdWeChat = 50;
constexpr uint32_t kToolId2345Explorer = 52;
constexpr uint32_t kToolIdQiyu = 54;
constexpr uint32_t kToolIdHxTsr = 58;
constexpr uint32_t kToolIdFdm = 60;
constexpr uint32_t kToolIdAntDm = 61;
constexpr uint32_t kToolIdWeiyun = 62;
constexpr uint32_t kToolIdTwinkstar = 70;
constexpr uint32_t kToolIdHuaweiBrowser = 71;
constexpr uint32_t kToolIdADrive = 72;
constexpr uint32_t kToolIdAria2 = 73;
constexpr uint32_t kToolIdECloud = 75;
constexpr uint32_t kToolId123Pan = 77;
constexpr uint32_t kToolIdDingTalk = 1001;
constexpr uint32_t kToolIdWhatsApp = 1005;
constexpr uint32_t kToolIdFeishu = 1008;
constexpr uint32_t kToolIdQuark = 2001;
constexpr uint32_t kToolIdBrowserExe = 2002;
constexpr uint32_t kToolIdAppEx = 2003;
constexpr uint32_t kToolIdTorBrowser = 2004;

// When the start-up installs the host's per-function hook set.
enum class StartupGate : uint8_t {
  None,               // never
  Always,             // whatever the version file says
  AlwaysMainProcess,  // at once in the main process, never in a child process
  Gated,              // once the version file is new enough (or the suite is the enterprise one)
  GatedMainProcess,   // the same, in the main process only (browsers)
};

// Which processes of a host are its child processes (renderers and such).
enum class ChildKind : uint8_t {
  None,         // every process is a main process
  TypeSwitch,   // the command line has " --type="
  ContentProc,  // the command line has " -contentproc "
  NotAppExMain, // every process but the one the profile found to be the main one
};

// The hook group of a host, at most one.
enum class StartupHookGroup { None, HxOutlook, Explorer, OutlookX64, WhatsApp };

// The per-function hook sets; install.cpp says what each attaches.
enum class HookSetKind : uint8_t { None, DeleteOnly, WeChat, QQ, Explorer, QQBrowser, DingTalk, MoveExOnly, AppEx, MoveOnly };

// What a successful MoveFileExW or MoveFileW means in the host; the rules
// live in download_filter.cpp.
enum class DownloadRule : uint8_t {
  None,
  TempExtension,   // from a name with one of the row's temporary extensions
  QQ,              // ".par.temp" and ".FTN" files, then the task-file rule
  TaskFile,        // a task file of the download manager, with its addresses
  WeChatTempName,  // "..._file_temp", or into the received-files folder
  WeChatStorage,   // into WeChat's file storage
  ADrive,          // ".part" outside the client's own folders
  ECloud,          // ".ecdl" outside the client's temporary folder
  DingTalkFolder,  // a finished folder download (rename)
  DingTalkMove,    // DingTalk's moves, by the old name's extension
};
// What keeps a temporary-extension rename from counting.
enum class DownloadVeto : uint8_t { None, DownloadService, PartFile, RecycleBin };
// What a deleted control file of a download manager means.
enum class DeleteRule : uint8_t { None, Aria2Control, PanControl };

// Facts about a host beyond its kind.
constexpr uint32_t kHostHxTsr = 0x1;
constexpr uint32_t kHostExplorer = 0x2;
constexpr uint32_t kHostDesktopTool = 0x4;
constexpr uint32_t kHostOutlook = 0x8;
constexpr uint32_t kHostWhatsApp = 0x10;
constexpr uint32_t kHostReadsVersion = 0x20;  // the host's file version is read
constexpr uint32_t kHostWeixin = 0x40;
constexpr uint32_t kHostAppEx = 0x80;  // main process: no " --type="; it reads the version

// One host: everything the module does differently in it.
struct tag_ProcessEntry {
  const wchar_t* ExeName;
  uint32_t HostCategory;          // kCategory*
  uint32_t ToolId;                // kToolId*
  const wchar_t* TempExtensions;  // vertical-bar separated, or null
  StartupGate Gate;
  ChildKind Child;
  StartupHookGroup HookGroup;
  HookSetKind HookSet;
  DownloadRule RenameRule;  // after MoveFileExW
  DownloadRule MoveRule;    // after MoveFileW
  DownloadVeto Veto;        // of the temporary-extension rule
  DeleteRule Delete;        // after DeleteFileW
  uint32_t Flags;           // kHost*
  const wchar_t* DownloadModule;  // MoveFileW is patched in its import table, not in kernel32.dll
  uint32_t ReportAs;        // the ToolId its downloads are reported under; 0: its own
  // The DLP clients: the engine's number for the client (0: the outbound
  // file control does not start) and which client it is (its own ways are
  // the rows of g_DlpClients, src/dlp/dlp_clients.cpp).
  uint32_t DlpAppId = 0;
  DlpClient Dlp = DlpClient::None;
};

extern const tag_ProcessEntry g_ProcessTable[];
extern const size_t g_ProcessTableSize;
// The row "firefox.exe" takes when it is Tor Browser.
extern const tag_ProcessEntry g_TorBrowserEntry;
// The row of a host outside the table: nothing to do.
extern const tag_ProcessEntry g_NoHostEntry;

// First row whose executable name equals fileName (case-insensitive), or null.
const tag_ProcessEntry* FindProcessEntry(const wchar_t* fileName);

// What the profile is built from; in the module it comes from the process.
struct tag_HostIdentity {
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
  uint32_t FileVersionMS = 0;
  uint32_t FileVersionLS = 0;
  uint32_t ToolId = 0;
  uint32_t HostCategory = 0;
  const wchar_t* TempExtensions = nullptr;
  const tag_ProcessEntry* Entry = nullptr;  // the host's row, null outside the table
  uint32_t IsEnterpriseSuite = 0;
  // The AppEx host's main process (no " --type=" on its command line).
  uint32_t IsAppExMain = 0;

  // The host's row (g_NoHostEntry outside the table).
  const tag_ProcessEntry& Row() const { return Entry ? *Entry : g_NoHostEntry; }
  // True when the host's row has the kHost* flag.
  bool HostHas(uint32_t flag) const { return (Row().Flags & flag) != 0; }

  // The process-wide instance.
  static CGlobalInfo& Get();

  // Fills the profile from the running process.
  void Init();
  // The one seam: fills the profile from explicit inputs. enterpriseSuite is
  // the IsEnterpriseSuite value to record.
  void InitFrom(const tag_HostIdentity& id, uint32_t enterpriseSuite);
  // Back to all zero (tests only).
  void Reset();
};

// Case-insensitive substring test of a command line.
bool CommandLineHas(const wchar_t* commandLine, const wchar_t* needle);

// True when a host of this row with this command line is a browser's child
// process (renderer, content process, ...), by the row's ChildKind;
// isAppExMain for ChildKind::NotAppExMain.
bool IsBrowserChildProcess(const tag_ProcessEntry& row, const wchar_t* commandLine, uint32_t isAppExMain);

// Tor Browser test for a "firefox.exe" at hostImagePath.
BOOL IsTorBrowser(const wchar_t* hostImagePath);
