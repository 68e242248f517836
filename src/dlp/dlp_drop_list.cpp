#include "dlp/dlp_drop_list.h"

#include "dlp/dlp_clients.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "dlp/first_item_path.h"

std::atomic<uint32_t> g_DropInProgress{0};

namespace {

constexpr UINT kCountQuery = 0xFFFFFFFF;
// Longer than any path the system takes: such a name cannot be read.
constexpr UINT kLongestName = 0x8000;

bool IsExistingDirectory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

DragQueryFileW_t RealDragQueryFile() {
  void* real = FindDlpHookReal(L"shell32.dll", reinterpret_cast<void*>(&DragQueryFileWDetour));
  // Without a row nothing of the module sits on the export.
  return real ? reinterpret_cast<DragQueryFileW_t>(real) : &DragQueryFileW;
}

bool FoldersLeftOut() { return DlpClientHas(kDlpDropNoFolders); }

bool IsNameLeftOut(const wchar_t* path) { return FoldersLeftOut() && IsExistingDirectory(path); }

bool ReadDropList(const void* locked, SIZE_T size, std::vector<std::wstring>& names) {
  names.clear();
  if (!IsDropListInBounds(locked, size)) return false;
  const DragQueryFileW_t query = RealDragQueryFile();
  HDROP drop = static_cast<HDROP>(const_cast<void*>(locked));
  const UINT count = query(drop, kCountQuery, nullptr, 0);
  if (count == 0) return false;
  std::wstring name;
  for (UINT i = 0; i < count; ++i) {
    const UINT length = query(drop, i, nullptr, 0);
    if (length == 0 || length >= kLongestName) return false;
    name.assign(size_t(length) + 1, L'\0');
    if (query(drop, i, &name[0], length + 1) == 0) return false;
    // The length of an 8-bit name counts its bytes: the name ends at its
    // first zero.
    name.resize(name.find(L'\0'));
    if (name.empty()) return false;
    if (IsNameLeftOut(name.c_str())) continue;
    names.push_back(name);
  }
  return true;
}

