// Loading of modules with a dependency search limited to the system folder,
// and the trust checks every suite or system binary passes before use.
#pragma once
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <cstdint>

typedef NTSTATUS(NTAPI* LdrLoadDllFn)(PWSTR searchPath, PULONG flags, PUNICODE_STRING name, PVOID* handle);
typedef ULONG(NTAPI* RtlNtStatusToDosErrorFn)(NTSTATUS status);
typedef BOOLEAN(NTAPI* RtlDllShutdownInProgressFn)();

// What the loader offers, found once when the module starts.
struct tag_LoaderCaps {
  BOOL HasSearchSystem32;  // kernel32 exports AddDllDirectory
  LdrLoadDllFn LdrLoadDll;
  RtlNtStatusToDosErrorFn RtlNtStatusToDosError;
  RtlDllShutdownInProgressFn RtlDllShutdownInProgress;
};
const tag_LoaderCaps& LoaderCaps();
void DetectLoaderCaps(tag_LoaderCaps* caps);

// Loads a module by full path; its dependencies are searched in the system
// folder only. Null with the thread's last error set on failure.
HMODULE LoadWithSystemSearch(const wchar_t* path);
HMODULE LoadWithSystemSearchUsing(const tag_LoaderCaps& caps, const wchar_t* path);

// True when path is exactly the system folder, "\" and the path's file name.
bool IsSystemDirectoryFile(const char* path);

// The suite's self-protection driver.
extern const wchar_t kSelfProtectionDevice[];
constexpr DWORD kIoctlQueryProtected = CTL_CODE(0x22, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct tag_ProtectionQuery {
  DWORD Code;
  DWORD ProcessId;  // 4-byte input
  DWORD Answer;     // 4-byte output, non-zero when protected
};
void BuildProtectionQuery(DWORD processId, tag_ProtectionQuery* query);
// Asks the driver at device; false when it cannot be opened or the call fails.
bool AskProtectionDriver(const wchar_t* device, DWORD processId, DWORD* answer);
// The driver's answer for the process, or the default (0 or 1) when it
// cannot be asked.
BOOL IsProcessProtected(DWORD processId, BOOL defaultAnswer);

// Remembers the suite's installation folder (App Paths "Vornsafe.exe").
class CVornDirHelper {
 public:
  CVornDirHelper();
  ~CVornDirHelper();
  static CVornDirHelper& Get();
  bool IsInInstallDir(const wchar_t* path);

 private:
  void LookUp();
  CRITICAL_SECTION m_lock;
  volatile LONG m_looked;
  LONG m_found;
  wchar_t m_installDir[261];
};

// Signature verifier used by the suite-file check: non-zero when the file's
// signature verified; kind receives the signer kind (-1 until set).
typedef BOOL (*TrustVerifier)(const wchar_t* path, int32_t* kind);

BOOL IsTrustedFile(const wchar_t* path, BOOL requireSignature);
// The same decision with the driver's answer and the folder helper given.
BOOL IsTrustedFileAs(const wchar_t* path, BOOL requireSignature, BOOL processProtected, CVornDirHelper& dirs);
HMODULE LoadTrustedModule(const wchar_t* path, BOOL addReference, BOOL requireSignature);

// The canonical suite folder without trailing separators (possibly empty),
// read once per process.
const wchar_t* GetSuiteInstallDir();
// Reads it now into out (512 characters).
void ReadSuiteInstallDir(wchar_t* out);
// The one normal form of a suite folder value: canonical, without trailing
// "\" or "/" (out holds 512 characters; empty and false when nothing is left).
bool NormalizeSuiteFolder(const wchar_t* raw, wchar_t* out);

BOOL IsTrustedSuiteFile(const wchar_t* path, TrustVerifier verifier);
// The same decision with the driver's answer (false: not asked or refused)
// and the suite folder given.
BOOL IsTrustedSuiteFileAs(const wchar_t* path, TrustVerifier verifier, bool driverSaysProtected,
                          const wchar_t* suiteDir);

BOOL VerifyBySignature(const wchar_t* path, int32_t* kind);
// The same with our own signature check only (VerifyFileSignatureOwn).
BOOL VerifyByOwnSignatureCheck(const wchar_t* path, int32_t* kind);

// True when path (canonicalised) lies inside suiteDir.
bool IsInSuiteFolder(const wchar_t* path, const wchar_t* suiteDir);
// A program of the suite itself: its image lies in the suite's installation
// folder and carries the maker's release signature (both, whatever the
// driver says; a process that speaks for the suite must prove both).
BOOL IsSuiteProgram(const wchar_t* path);
BOOL IsSuiteProgramAs(const wchar_t* path, TrustVerifier verifier, const wchar_t* suiteDir);
