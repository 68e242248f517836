#include "runtime_test_util.h"

#include <cstdio>

#include "runtime/file_signature.h"

namespace {
std::wstring Widen(const char* s) { return std::wstring(s, s + strlen(s)); }

// The test programs live in the bin folder; their own path is a Windows path
// (TOLMAR_BIN is the host's spelling of the same folder).
std::wstring BinDir() {
  wchar_t buf[1024];
  DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L'\\'));
}
}  // namespace

std::wstring FixtureDll(const wchar_t* kind, const char* name) {
  return BinDir() + L"\\runtime_fixtures\\" + kind + L"\\" + Widen(name) + L".dll";
}

std::wstring Thumbprint(const char* cert, const char* alg) {
  std::wstring path = BinDir() + L"\\runtime_fixtures\\certs\\" + Widen(cert) + L"." + Widen(alg);
  std::vector<uint8_t> b = ReadBytes(path);
  std::wstring text;
  for (uint8_t c : b)
    if (isxdigit(c)) text += wchar_t(c);
  return text;
}

void UseTestMakerCertificates() {
  tag_MakerCertList list = {};
  std::wstring maker = Thumbprint("maker", "sha256"), dev = Thumbprint("dev", "sha1");
  ParseThumbprints(maker.c_str(), maker.size(), kSignerMaker, &list);
  ParseThumbprints(dev.c_str(), dev.size(), kSignerMakerDev, &list);
  SetMakerCertificates(list);
}

bool MakeDirs(const std::wstring& dir) {
  for (size_t i = 3; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == L'\\') CreateDirectoryW(dir.substr(0, i).c_str(), nullptr);
  return GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring NewScratchDir(const wchar_t* tag) {
  static LONG counter = 0;
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // Process ids come round again in every new Wine session, and folders of
  // earlier runs stay: a name is only taken when its folder is new.
  wchar_t name[MAX_PATH];
  for (;;) {
    swprintf(name, MAX_PATH, L"%lsrt_%ls_%lu_%ld", tmp, tag, GetCurrentProcessId(), InterlockedIncrement(&counter));
    if (CreateDirectoryW(name, nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  MakeDirs(name);
  return name;
}

bool WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
  CloseHandle(h);
  return ok && done == bytes.size();
}

bool WriteText(const std::wstring& path, const std::wstring& text) {
  std::vector<uint8_t> b = {0xFF, 0xFE};
  for (wchar_t c : text) {
    b.push_back(uint8_t(c & 0xFF));
    b.push_back(uint8_t(c >> 8));
  }
  return WriteBytes(path, b);
}

std::vector<uint8_t> ReadBytes(const std::wstring& path) {
  std::vector<uint8_t> out;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  DWORD size = GetFileSize(h, nullptr), done = 0;
  out.resize(size);
  if (!ReadFile(h, out.data(), size, &done, nullptr) || done != size) out.clear();
  CloseHandle(h);
  return out;
}

bool PlaceFixture(const wchar_t* kind, const char* name, const std::wstring& dest) {
  MakeDirs(dest.substr(0, dest.find_last_of(L'\\')));
  return CopyFileW(FixtureDll(kind, name).c_str(), dest.c_str(), FALSE) != 0;
}

void SetHklmString(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
  HKEY h;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return;
  if (value)
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD((wcslen(value) + 1) * 2));
  else
    RegDeleteValueW(h, name);
  RegCloseKey(h);
}
