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

// False where a new thread would not run before this thread moves on: it
// owns the loader lock (a new thread's start waits for it), or the process
// is shutting down.
bool NewThreadsCanRun();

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

constexpr DWORD kErrorInvalidImageHash = 577;  // ERROR_INVALID_IMAGE_HASH (not in mingw's headers)

// A file held open for reading with writing and deletion denied to every
// other opener: while it is held nobody can change the file, replace it or
// rename it away, so what is verified through the handle is what a load of
// its path maps. Fails (invalid) when the file is missing or someone holds
// it open for writing.
class CHeldFile {
 public:
  explicit CHeldFile(const wchar_t* path);
  ~CHeldFile();
  CHeldFile(const CHeldFile&) = delete;
  CHeldFile& operator=(const CHeldFile&) = delete;
  bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
  HANDLE Handle() const { return m_handle; }

 private:
  HANDLE m_handle;
};

// How a held file is judged: non-zero when trusted, with the signer kind.
typedef BOOL (*HeldFileVerifier)(const CHeldFile& file, const wchar_t* path, int32_t* kind);
// Loads path while it is held: opened denying writes, judged by verify, then
// loaded (dependencies from the system folder only when systemSearch) before
// the handle is let go. Null when it cannot be held, is not trusted
// (ERROR_INVALID_IMAGE_HASH) or does not load.
HMODULE LoadHeldVerified(const wchar_t* path, HeldFileVerifier verify, bool systemSearch);

BOOL IsTrustedFile(const wchar_t* path, BOOL requireSignature);
// The same decision with the driver's answer and the folder helper given.
BOOL IsTrustedFileAs(const wchar_t* path, BOOL requireSignature, BOOL processProtected, CVornDirHelper& dirs);
// The same decision over a held file (its bytes are the ones verified).
BOOL IsTrustedHeldFile(const CHeldFile& file, const wchar_t* path, BOOL requireSignature);
// A module that is not loaded yet is loaded only while held and after
// IsTrustedHeldFile accepted it.
HMODULE LoadTrustedModule(const wchar_t* path, BOOL addReference, BOOL requireSignature);
// A maker-signed module (IsTrustedHeldFile with the signature required),
// loaded with the system-folder search; null when it is not.
HMODULE LoadSignedModule(const wchar_t* path);

// The canonical suite folder without trailing separators (possibly empty),
// read once per process.
const wchar_t* GetSuiteInstallDir();
// Reads it now into out (512 characters).
void ReadSuiteInstallDir(wchar_t* out);
// The one normal form of a suite folder value: canonical, without trailing
// "\" or "/" (out holds 512 characters; empty and false when nothing is left).
bool NormalizeSuiteFolder(const wchar_t* raw, wchar_t* out);
// True when path, made canonical, lies below folder (a normal suite folder,
// as above): folder, then "\" or "/", then more; A-Z compared without case.
bool IsBelowSuiteFolder(const wchar_t* path, const wchar_t* folder);

BOOL IsTrustedSuiteFile(const wchar_t* path, TrustVerifier verifier);
// The same decision with the driver's answer (false: not asked or refused)
// and the suite folder given.
BOOL IsTrustedSuiteFileAs(const wchar_t* path, TrustVerifier verifier, bool driverSaysProtected,
                          const wchar_t* suiteDir);

BOOL VerifyBySignature(const wchar_t* path, int32_t* kind);
// VerifyBySignature over the held file's bytes (a HeldFileVerifier).
BOOL VerifyHeldBySignature(const CHeldFile& file, const wchar_t* path, int32_t* kind);
// The suite-file decision of IsTrustedSuiteFile (driver, suite folder,
// signer kind) for a held file.
BOOL IsTrustedSuiteHeldFile(const CHeldFile& file, const wchar_t* path, HeldFileVerifier verifier);
// The same with our own signature check only (VerifyFileSignatureOwn).
BOOL VerifyByOwnSignatureCheck(const wchar_t* path, int32_t* kind);

// A program of the suite itself: its image lies in the suite's installation
// folder and carries the maker's release signature (both, whatever the
// driver says; a process that speaks for the suite must prove both).
BOOL IsSuiteProgram(const wchar_t* path);
BOOL IsSuiteProgramAs(const wchar_t* path, TrustVerifier verifier, const wchar_t* suiteDir);
