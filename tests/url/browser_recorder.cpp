// Stands in for a browser: writes the arguments it received, as
// CommandLineToArgvW splits them, to the file named by TOLMAR_RECORD_FILE
// (UTF-16, each argument followed by a zero character).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// Why no record was written, on the output a test shows.
int Fail(int code, const char* what) {
  fprintf(stderr, "browser_recorder: %s failed: error %lu\n", what, GetLastError());
  return code;
}

}  // namespace

int main() {
  wchar_t target[MAX_PATH];
  if (!GetEnvironmentVariableW(L"TOLMAR_RECORD_FILE", target, MAX_PATH)) return Fail(2, "reading TOLMAR_RECORD_FILE");
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return Fail(3, "CommandLineToArgvW");
  std::wstring record;
  for (int i = 0; i < argc; ++i) {
    record += argv[i];
    record += L'\0';
  }
  LocalFree(argv);
  // Written aside and renamed, so the test never sees half a record.
  std::wstring partial = std::wstring(target) + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(4, "creating the record");
  DWORD written = 0;
  BOOL wrote = WriteFile(file, record.data(), static_cast<DWORD>(record.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  if (!wrote) return Fail(6, "writing the record");
  return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : Fail(5, "renaming the record");
}
