// What the module does in each host of the process table, run as the
// hook-set probe runs it: the one table of what every host gets, read by the
// hook-set tests in the probe, by the tolmar-plan test and by the end-to-end
// hook-set test in real host processes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>

#include "host/global_info.h"

namespace hostplans {

// The suite the module belongs to (the profile's IsEnterpriseSuite).
enum class SuiteKind { Consumer, Enterprise };
// The program copied under the host's name.
enum class HostProgram {
  Versioned,    // testhost_v3963.exe: a version resource newer than 3.9.6.42
  Unversioned,  // testhost.exe: no version resource
};
// When the start-up installs the hook set, as tolmar-plan says it.
enum class GateKind {
  None,       // "none": never
  Always,     // "always": whatever the version file says
  Gated,      // "gated": once the version file is new enough
  GatedMain,  // "gated-main": the same, in the main process only
};
// Whether the start-up allocates the WeChat thread slot.
enum class SlotKind { None, WeChat };
// Which of the command lines " --type=renderer" and " -contentproc " make
// the host a child process.
enum class ChildSwitches { None, TypeSwitch, ContentProc, Both };

constexpr const wchar_t* kNoSwitches = L"-";

// The renames every host's rules are asked about, in the order of the rename
// fingerprints ("%" is the host's first temporary extension, ".crdownload"
// when it has none). A fingerprint has one letter per rename: '.' nothing
// reported, 'n' the new path, 's' the new path without "\\?\", '?' anything
// else.
struct tag_RenameCase {
  const char* Name;
  const wchar_t* OldPath;
  const wchar_t* NewPath;
};
inline const tag_RenameCase kRenameCases[] = {
    {"the first temporary extension, renamed away", L"C:\\d\\f%", L"C:\\d\\f.zip"},
    {"the same to a \\\\?\\ path", L"C:\\d\\f%", L"\\\\?\\C:\\d\\f.zip"},
    {"out of the download service's folder", L"C:\\Download Service\\Files\\f%", L"C:\\d\\f.zip"},
    {"into the recycle bin", L"C:\\d\\f%", L"C:\\$Recycle.Bin\\f.zip"},
    {"a doubled .part", L"C:\\d\\f.part.part", L"C:\\d\\f.zip"},
    {"to a .part name", L"C:\\d\\f%", L"C:\\d\\f.part"},
    {"a .part to a \\\\?\\ path", L"C:\\d\\f.part", L"\\\\?\\C:\\d\\f.zip"},
    {"a .qbl", L"C:\\d\\f.qbl", L"C:\\d\\f.zip"},
    {"a .kqbl", L"C:\\d\\f.kqbl", L"C:\\d\\f.zip"},
    {"a .par.temp", L"C:\\d\\f.par.temp", L"C:\\d\\f.zip"},
    {"a _file_temp name", L"C:\\d\\f.zip_file_temp", L"C:\\d\\f.zip"},
    {"an .ecdl", L"C:\\d\\f.ecdl", L"C:\\d\\f.zip"},
    {"a finished folder download", L"C:\\d\\f.folderdownload", L"C:\\d\\f"},
    {"a .download", L"C:\\d\\f.download", L"C:\\d\\f.zip"},
    {"into WeChat's file storage", L"C:\\t\\f.zip", L"C:\\x\\WeChat Files\\u\\FileStorage\\File\\f.zip"},
};
constexpr size_t kRenameCaseCount = sizeof kRenameCases / sizeof kRenameCases[0];

// One run of a host and everything the module does in it. Patched
// functions are "module!function", sorted, space separated; "@" stands for
// the module MoveFileExW is patched in (kernel32.dll on Windows 7,
// kernelbase.dll on Windows 10). An installer's status is its word, followed
// by its error when that is not 0.
struct tag_HostPlan {
  // The run: the host's file name, the suite, its command line after the
  // program ("-": none), the program.
  const wchar_t* Host;
  SuiteKind Suite;
  const wchar_t* Switches;
  HostProgram Program;
  // The profile: ToolId, category, temporary extensions ("-": none), flags
  // ("-": none).
  uint32_t Tool;
  HostCategoryKind Category;
  const char* Extensions;
  const char* Flags;
  // The start-up: when it installs the hook set, the hook group, the WeChat
  // slot, which switches make a child process.
  GateKind Gate;
  StartupHookGroup Group;
  SlotKind Slot;
  ChildSwitches Children;
  // The rename fingerprints of the rules after MoveFileExW and MoveFileW.
  const char* MoveEx;
  const char* Move;
  // The functions the hook group and the hook set patch, the commits each
  // took, and what their installers said.
  const char* Hooks;
  int GroupCommits, SetCommits;
  const char* GroupStatus;
  const char* SetStatus;
  // On Windows 10, where they differ.
  const char* Hooks10 = nullptr;
  int SetCommits10 = -1;
  // What Initialize returns.
  unsigned Result = 1;
};

// One row per run, five lines each: the run; the profile; the start-up; the
// rename fingerprints; the patched functions, commits and installers' words
// (TOLMAR_PRINT_PLANS=1 prints the rows as found, after a wanted change).
inline const tag_HostPlan kHostPlans[] = {
    {L"QQ.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     7, kCategoryMessenger, "-", "version",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     ".......n.n.....", "...............",
     "@!MoveFileExW shell32.dll!ShellExecuteExW", 0, 1, "not-this-host", "installed"},
    {L"WhatsApp.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     1005, kCategoryMessenger, "-", "whatsapp",
     GateKind::None, StartupHookGroup::WhatsApp, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "kernel32.dll!CreateFileW", 1, 0, "installed", "not-this-host"},
    {L"outlook.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     29, kCategoryShellMailTool, "-", "outlook",
     GateKind::None, StartupHookGroup::OutlookX64, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "kernel32.dll!CopyFileW ole32.dll!DoDragDrop ole32.dll!OleSetClipboard", 1, 0, "installed", "not-this-host"},
    {L"HxTsr.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     58, kCategoryShellMailTool, "-", "hxtsr",
     GateKind::None, StartupHookGroup::HxOutlook, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "ntdll.dll!NtClose ntdll.dll!NtCreateFile", 1, 0, "installed", "not-this-host"},
    {L"Vodira64.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     37, kCategoryShellMailTool, "-", "desktop",
     GateKind::Always, StartupHookGroup::Explorer, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "@!MoveFileExW ntdll.dll!NtClose ntdll.dll!NtCreateFile", 1, 1, "installed", "installed", nullptr, 0},
    {L"explorer.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     37, kCategoryShellMailTool, "-", "explorer",
     GateKind::Always, StartupHookGroup::Explorer, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "@!MoveFileExW ntdll.dll!NtClose ntdll.dll!NtCreateFile", 1, 1, "installed", "installed", nullptr, 0},
    {L"aria2c.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     73, kCategoryDownloader, "-", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "kernelbase.dll!DeleteFileW", 0, 1, "not-this-host", "installed"},
    {L"wechat.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     50, kCategoryMessenger, "-", "version",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "..........n....", "..............n",
     "kernelbase.dll!CloseHandle kernelbase.dll!CreateFileW ntdll.dll!LdrLoadDll user32.dll!RegisterClassW", 0, 1, "not-this-host", "installed"},
    {L"wechat.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Unversioned,
     50, kCategoryMessenger, "-", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "..........n....", "..............n",
     "ntdll.dll!LdrLoadDll", 0, 1, "not-this-host", "installed"},
    {L"weixin.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     50, kCategoryMessenger, "-", "weixin",
     GateKind::Always, StartupHookGroup::None, SlotKind::WeChat, ChildSwitches::None,
     "..........n....", "..............n",
     "@!MoveFileExW kernelbase.dll!CloseHandle kernelbase.dll!CreateFileW", 0, 1, "not-this-host", "installed",
     "@!MoveFileExW kernelbase.dll!CloseHandle kernelbase.dll!CopyFileW kernelbase.dll!CreateFileW"},
    {L"Feishu.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     1008, kCategoryMessenger, ".larkcache|.drivedownload", "-",
     GateKind::Gated, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nsnn.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"Maxthon.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     33, kCategoryDownloader, ".crdownload", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"WeiyunApp.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     62, kCategoryDownloader, ".wydl", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nsnn.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"aDrive.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     72, kCategoryDownloader, ".part", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nsnnnns........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"eCloud.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     75, kCategoryDownloader, ".ecdl", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nnnn.n.....n...", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"DingTalk.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     1001, kCategoryDownloader, "-", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "............n..", "nnnn.n......nn.",
     "@!MoveFileExW kernel32.dll!CreateProcessW kernel32.dll!MoveFileW", 0, 1, "not-this-host", "installed"},
    {L"quark.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     2001, kCategoryDownloader, ".qkdownloading|.crdownload", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"browser.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     2002, kCategoryDownloader, ".~", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"iexplore.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     1, kCategoryDownloader, ".partial", "-",
     GateKind::Gated, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nsnn.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"browser_broker.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     49, kCategoryDownloader, ".partial", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"2345Explorer.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     52, kCategoryDownloader, ".crdownload", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"HuaweiBrowser.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     71, kCategoryDownloader, ".crdownload|.download", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.......n.", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"QQBrowser.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     34, kCategoryDownloader, ".kqbl|.qbl", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     ".......n.......", "nnnn.n.nn......",
     "@!MoveFileExW kernel32.dll!GetPrivateProfileStringW ntdll.dll!LdrLoadDll", 0, 1, "not-this-host", "installed"},
    {L"Opera.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     28, kCategoryDownloader, ".opdownload", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"Qiyu.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     54, kCategoryDownloader, ".crdownload|.tmp", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"firefox.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     18, kCategoryDownloader, ".part", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::ContentProc,
     "nsnn..s........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"fdm.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     60, kCategoryDownloader, ".fdmdownload", "-",
     GateKind::Gated, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "...............", "nsn..n.........",
     "kernel32.dll!MoveFileW", 0, 1, "not-this-host", "installed"},
    {L"antdm.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     61, kCategoryDownloader, ".partial", "-",
     GateKind::Gated, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "...............", "nsn..n.........",
     "kernel32.dll!MoveFileW", 0, 1, "not-this-host", "installed"},
    {L"Feishu Core.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     1008, kCategoryDownloader, ".drivedownload", "-",
     GateKind::Gated, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nsnn.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"msedge.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     49, kCategoryDownloader, ".crdownload", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"Twinkstar.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     70, kCategoryDownloader, ".crdownload", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"chrome.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     15, kCategoryDownloader, ".crdownload", "-",
     GateKind::GatedMain, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"123pan-service-worker.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     77, kCategoryDownloader, "-", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "kernelbase.dll!DeleteFileW", 0, 1, "not-this-host", "installed"},
    {L"WeChatAppEx.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     2003, kCategoryDownloader, ".wxdownload", "appexmain,version",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "nsnn.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"notepad.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned,
     0, kCategoryNone, "-", "-",
     GateKind::None, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "...............", "...............",
     "", 0, 0, "not-this-host", "not-this-host"},
    {L"wechat.exe", SuiteKind::Enterprise, kNoSwitches, HostProgram::Versioned,
     50, kCategoryMessenger, "-", "version",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::None,
     "..........n....", "..............n",
     "kernelbase.dll!CloseHandle kernelbase.dll!CreateFileW ntdll.dll!LdrLoadDll", 0, 1, "not-this-host", "installed"},
    {L"WeChatAppEx.exe", SuiteKind::Consumer, L"--type=renderer", HostProgram::Versioned,
     2003, kCategoryDownloader, ".wxdownload", "-",
     GateKind::None, StartupHookGroup::None, SlotKind::None, ChildSwitches::Both,
     "nsnn.n.........", "...............",
     "", 0, 0, "not-this-host", "not-this-host"},
    {L"chrome.exe", SuiteKind::Consumer, L"--type=renderer", HostProgram::Versioned,
     15, kCategoryDownloader, ".crdownload", "-",
     GateKind::None, StartupHookGroup::None, SlotKind::None, ChildSwitches::TypeSwitch,
     "ns.n.n.........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
    {L"firefox.exe", SuiteKind::Enterprise, L"-contentproc", HostProgram::Versioned,
     18, kCategoryDownloader, ".part", "-",
     GateKind::Always, StartupHookGroup::None, SlotKind::None, ChildSwitches::ContentProc,
     "nsnn..s........", "...............",
     "@!MoveFileExW", 0, 1, "not-this-host", "installed"},
};

// The rows in the words of the probe and of tolmar-plan.
inline std::string ProfileText(const tag_HostPlan& p) {
  return "tool=" + std::to_string(p.Tool) + " category=" + std::to_string(static_cast<unsigned>(p.Category)) +
         " ext=" + p.Extensions + " flags=" + p.Flags;
}
inline const char* GateWord(GateKind gate) {
  static const char* const kWords[] = {"none", "always", "gated", "gated-main"};
  return kWords[static_cast<int>(gate)];
}
inline std::string GateText(const tag_HostPlan& p) {
  const int children = static_cast<int>(p.Children);
  return std::string(GateWord(p.Gate)) + " result=" + std::to_string(p.Result) +
         " group=" + std::to_string(static_cast<int>(p.Group)) + " slot=" + (p.Slot == SlotKind::WeChat ? "1" : "0") +
         " child-type=" + (children & 1 ? "1" : "0") + " child-contentproc=" + (children & 2 ? "1" : "0");
}
inline std::string StatusText(const char* status) {
  const std::string word = status;
  return word.find(' ') == std::string::npos ? word + " 0" : word;
}
inline std::string StatusesText(const tag_HostPlan& p) {
  return StatusText(p.GroupStatus) + ", " + StatusText(p.SetStatus);
}
inline const char* HooksOn(const tag_HostPlan& p, bool win10) { return win10 && p.Hooks10 ? p.Hooks10 : p.Hooks; }
inline int SetCommitsOn(const tag_HostPlan& p, bool win10) {
  return win10 && p.SetCommits10 >= 0 ? p.SetCommits10 : p.SetCommits;
}
inline const wchar_t* ProgramFile(HostProgram program) {
  return program == HostProgram::Versioned ? L"testhost_v3963.exe" : L"testhost.exe";
}

// "module!function" of a MoveFileExW patched on this Windows version.
inline std::string MoveFileExName(bool win10) {
  return win10 ? "kernelbase.dll!MoveFileExW" : "kernel32.dll!MoveFileExW";
}
// The patched functions of a hooks text, "@" resolved.
inline std::set<std::string> PatchedFunctions(const char* hooks, bool win10) {
  std::set<std::string> out;
  const std::string text = hooks;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(at, end - at);
    out.insert(name == "@!MoveFileExW" ? MoveFileExName(win10) : name);
    at = end + 1;
  }
  return out;
}

// The row of a run. A host's patched functions depend on the suite and the
// program only where the table has a row for that run (WeChat's): a run the
// table has no row for reads the host's row with the same switches and the
// same suite, else its first row with the same switches. Null when the
// table has no row of the host with those switches.
inline const tag_HostPlan* FindHostPlan(const wchar_t* host, SuiteKind suite, const wchar_t* switches,
                                        HostProgram program) {
  const tag_HostPlan* best = nullptr;
  int bestScore = -1;
  for (const tag_HostPlan& p : kHostPlans) {
    if (_wcsicmp(p.Host, host) != 0 || wcscmp(p.Switches, switches) != 0) continue;
    const int score = (p.Suite == suite ? 2 : 0) + (p.Program == program ? 1 : 0);
    if (score > bestScore) {
      best = &p;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace hostplans
