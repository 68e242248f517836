#include "dlp/dlp_drop_list.h"

#include <shellapi.h>

#include "dlp/dlp_engine.h"
#include "dlp/first_item_path.h"

std::atomic<uint32_t> DropInProgress{0};
std::atomic<void*> DragQueryFileReal{nullptr};
std::atomic<DWORD> QuietSince{0};

namespace {

constexpr uint32_t kWeChat = 2, kWeixin = 13;
constexpr UINT kCountQuery = 0xFFFFFFFF;

typedef UINT(WINAPI* DragQueryFileW_t)(HDROP, UINT, LPWSTR, UINT);

bool IsExistingDirectory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoriesLeftOut() { return DlpHostCode == kWeChat || DlpHostCode == kWeixin; }

}  // namespace

std::vector<std::wstring> ReadDropList(const void* locked, SIZE_T size, bool fromDrop) {
  std::vector<std::wstring> names;
  if (!IsDropListInBounds(locked, size)) return names;
  auto query = reinterpret_cast<DragQueryFileW_t>(DragQueryFileReal.load());
  if (!query) {
    if (fromDrop) DropInProgress.store(1);
    query = &DragQueryFileW;
  }
  HDROP drop = static_cast<HDROP>(const_cast<void*>(locked));
  const UINT count = query(drop, kCountQuery, nullptr, 0);
  const bool skipDirectories = DirectoriesLeftOut();
  std::wstring name;
  for (UINT i = 0; i < count; ++i) {
    const UINT length = query(drop, i, nullptr, 0);
    if (length == 0 || length >= 0x8000) continue;
    name.assign(size_t(length) + 1, L'\0');
    const UINT got = query(drop, i, &name[0], length + 1);
    name.resize(got <= length ? got : length);
    if (name.empty() || (skipDirectories && IsExistingDirectory(name.c_str()))) continue;
    names.push_back(name);
  }
  return names;
}

uint32_t HdropHasBlockedFile(const void* locked, SIZE_T size) {
  return DlpAllAllowedAnsi(ReadDropList(locked, size, false)) ? 0 : 1;
}

uint32_t GlobalDropListHasBlockedFile(HGLOBAL memory, bool fromDrop) {
  if (!memory) return 0;
  const SIZE_T size = GlobalSize(memory);
  const void* locked = GlobalLock(memory);
  if (!locked) return 0;
  uint32_t blocked = 0;
  try {
    blocked = DlpAnyBlocked(ReadDropList(locked, size, fromDrop));
  } catch (...) {
    GlobalUnlock(memory);
    throw;
  }
  GlobalUnlock(memory);
  return blocked;
}
