// Installs hook sets in its own process as the start-up does for a host
// given by name, and says how many commits each took:
//
//   hookset_probe.exe OP ARGS... [, OP ARGS...]
//     host PATH ENTERPRISE SWITCHES  the profile of a host at PATH ("-": no switches)
//     group                 the host's hook group: "group commits=N"
//     set                   the host's per-function hook set: "set commits=N"
//     dlp CODE              the DLP rows of client CODE:
//                           "dlp commits=N attached=0,1,..."
//     hooks                 "hook MODULE!FUNCTION" for each watched export
//                           that begins with a jump
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "common/operations.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "files/file_tracker.h"
#include "hook/engine/detour.h"
#include "hook/install.h"
#include "host/global_info.h"

namespace {

std::wstring g_commandLine;

int OpHost(wchar_t** a) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  g_commandLine = std::wstring(L"\"") + a[0] + L"\"";
  if (wcscmp(a[2], L"-") != 0) g_commandLine += std::wstring(L" ") + a[2];
  HostIdentity id{a[0], self, g_commandLine.c_str()};
  CGlobalInfo::Get().InitFrom(id, static_cast<uint32_t>(_wtoi(a[1])));
  return 3;
}

template <typename Install>
void Counted(const char* what, Install install) {
  const LONG before = DetourCommitCount();
  install();
  printf("%s commits=%ld\n", what, DetourCommitCount() - before);
  fflush(stdout);
}

int OpGroup(wchar_t**) {
  Counted("group", [] {
    if (CreateFileTracker()) InstallHostHookGroup();
  });
  return 0;
}

int OpSet(wchar_t**) {
  Counted("set", [] { InstallHooksForHost(); });
  return 0;
}

int OpDlp(wchar_t** a) {
  DlpHostCode = static_cast<uint32_t>(_wtoi(a[0]));
  const LONG before = DetourCommitCount();
  InstallDlpHooks();
  std::string attached;
  for (size_t i = 0; i < kDlpHookCount; ++i) attached += (i ? "," : "") + std::to_string(g_DlpHooks[i].Attached);
  printf("dlp commits=%ld attached=%s\n", DetourCommitCount() - before, attached.c_str());
  fflush(stdout);
  return 1;
}

int OpHooks(wchar_t**) {
  static const struct {
    const wchar_t* module;
    const char* function;
  } watched[] = {
      {L"kernelbase.dll", "MoveFileExW"}, {L"kernel32.dll", "MoveFileExW"}, {L"kernel32.dll", "MoveFileW"},
      {L"kernelbase.dll", "DeleteFileW"}, {L"kernelbase.dll", "CreateFileW"}, {L"kernelbase.dll", "CloseHandle"},
      {L"kernelbase.dll", "CopyFileW"},   {L"kernelbase.dll", "CopyFile2"},   {L"kernel32.dll", "CreateProcessW"},
      {L"kernel32.dll", "GetPrivateProfileStringW"}, {L"shell32.dll", "ShellExecuteExW"},
      {L"user32.dll", "RegisterClassW"},  {L"ntdll.dll", "NtCreateFile"},     {L"ntdll.dll", "NtClose"},
      {L"ntdll.dll", "LdrLoadDll"},       {L"kernel32.dll", "CopyFileW"},     {L"kernel32.dll", "CreateFileW"},
      {L"ole32.dll", "DoDragDrop"},       {L"ole32.dll", "OleSetClipboard"},
  };
  for (const auto& w : watched) {
    HMODULE m = GetModuleHandleW(w.module);
    const unsigned char* code = m ? reinterpret_cast<const unsigned char*>(GetProcAddress(m, w.function)) : nullptr;
    if (code && code[0] == 0xE9) printf("hook %ls!%s\n", w.module, w.function);
  }
  fflush(stdout);
  return 0;
}

using testsupport::Operation;
const Operation kOperations[] = {
    {L"host", 3, OpHost}, {L"group", 0, OpGroup}, {L"set", 0, OpSet}, {L"dlp", 1, OpDlp}, {L"hooks", 0, OpHooks},
};

}  // namespace

// Real hosts have the shell, OLE and the window system loaded from the start.
void* volatile g_KeepImports[] = {reinterpret_cast<void*>(&ShellExecuteExW), reinterpret_cast<void*>(&RegisterClassW),
                                  reinterpret_cast<void*>(&DoDragDrop)};

int wmain(int argc, wchar_t** argv) { return testsupport::RunOperations(kOperations, argc, argv, "hookset_probe"); }
