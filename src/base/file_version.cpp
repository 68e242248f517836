#include "base/file_version.h"

#include <vector>

bool ReadFileVersion(const wchar_t* path, uint32_t* ms, uint32_t* ls) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return false;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(size);
  } catch (...) {
    return false;
  }
  if (!GetFileVersionInfoW(path, 0, size, buffer.data())) return false;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
      len < sizeof(VS_FIXEDFILEINFO))
    return false;
  *ms = fixed->dwFileVersionMS;
  *ls = fixed->dwFileVersionLS;
  return true;
}
