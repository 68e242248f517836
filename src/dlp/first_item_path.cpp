#include "dlp/first_item_path.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>

#include "dlp/dlp_drop_list.h"
#include "base/com_ref.h"

namespace {

constexpr size_t kIdListPathChars = 512;
constexpr UINT kDropNameChars = 260;
// A data object that keeps answering Next is not followed for ever.
constexpr int kMaxFormats = 256;

std::wstring FromIdList(IPersistIDList* persist) {
  PIDLIST_ABSOLUTE idList = nullptr;
  if (FAILED(persist->GetIDList(&idList)) || !idList) return std::wstring();
  wchar_t buffer[kIdListPathChars] = {};
  const BOOL ok = SHGetPathFromIDListW(idList, buffer);
  CoTaskMemFree(idList);
  buffer[kIdListPathChars - 1] = 0;
  return ok ? std::wstring(buffer) : std::wstring();
}

std::wstring FromItemArray(IShellItemArray* items) {
  DWORD count = 0;
  if (FAILED(items->GetCount(&count)) || count == 0) return std::wstring();
  CComRef<IShellItem> item;
  if (FAILED(items->GetItemAt(0, item.Out())) || !item) return std::wstring();
  return ShellItemPath(item.get());
}

// The first name of a drop list held in global memory; false when the
// memory is not a sound list or holds no name.
bool FirstDropName(HGLOBAL memory, wchar_t (&name)[kDropNameChars]) {
  const SIZE_T size = GlobalSize(memory);
  const void* locked = GlobalLock(memory);
  if (!locked) return false;
  bool found = false;
  const DragQueryFileW_t query = RealDragQueryFile();
  if (IsDropListInBounds(locked, size) && query(static_cast<HDROP>(memory), 0xFFFFFFFF, nullptr, 0) >= 1) {
    name[0] = 0;
    found = query(static_cast<HDROP>(memory), 0, name, kDropNameChars) > 0;
    name[kDropNameChars - 1] = 0;
  }
  GlobalUnlock(memory);
  return found;
}

std::wstring FromDataObject(IDataObject* data) {
  CComRef<IEnumFORMATETC> formats;
  if (FAILED(data->EnumFormatEtc(DATADIR_GET, formats.Out())) || !formats) return std::wstring();
  formats->Reset();
  wchar_t name[kDropNameChars];
  bool found = false;
  FORMATETC format;
  for (int i = 0; i < kMaxFormats && !found; ++i) {
    memset(&format, 0, sizeof format);
    if (formats->Next(1, &format, nullptr) != S_OK) break;
    STGMEDIUM medium = {};
    if (format.cfFormat == CF_HDROP && data->GetData(&format, &medium) == S_OK) {
      found = medium.tymed == TYMED_HGLOBAL && medium.hGlobal && FirstDropName(medium.hGlobal, name);
      ReleaseStgMedium(&medium);
    }
    CoTaskMemFree(format.ptd);
  }
  return found ? std::wstring(name) : std::wstring();
}

}  // namespace

std::wstring GetFirstItemPath(IUnknown* object) {
  if (!object) return std::wstring();
  {
    CComRef<IPersistIDList> persist;
    if (QueryInto(object, IID_IPersistIDList, persist)) return FromIdList(persist.get());
  }
  {
    CComRef<IShellItemArray> items;
    if (QueryInto(object, IID_IShellItemArray, items)) return FromItemArray(items.get());
  }
  {
    CComRef<IDataObject> data;
    if (QueryInto(object, IID_IDataObject, data)) return FromDataObject(data.get());
  }
  return std::wstring();
}

bool ShellItemName(IShellItem* item, SIGDN kind, std::wstring& name) {
  wchar_t* text = nullptr;
  if (!item || FAILED(item->GetDisplayName(kind, &text)) || !text) return false;
  try {
    name = text;
  } catch (...) {
    CoTaskMemFree(text);
    throw;
  }
  CoTaskMemFree(text);
  return true;
}

bool IsDropListInBounds(const void* memory, size_t size) {
  if (!memory || size < sizeof(DROPFILES)) return false;
  DROPFILES header;
  memcpy(&header, memory, sizeof header);
  const unsigned char* bytes = static_cast<const unsigned char*>(memory);
  const size_t unit = header.fWide ? sizeof(wchar_t) : 1;
  size_t pos = header.pFiles;
  if (pos < sizeof(DROPFILES) || pos > size) return false;
  // Names follow one another, each ended by a zero; an empty name ends the
  // list, but not as the first: DragQueryFileW takes the first name
  // whatever it holds and goes on reading after it.
  bool first = true, atNameStart = true;
  while (size - pos >= unit) {
    wchar_t c = 0;
    memcpy(&c, bytes + pos, unit);
    pos += unit;
    if (c == 0) {
      if (atNameStart && !first) return true;
      first = false;
      atNameStart = true;
    } else {
      atNameStart = false;
    }
  }
  return false;
}

std::wstring ShellItemPath(IShellItem* item) {
  std::wstring path;
  return ShellItemName(item, SIGDN_FILESYSPATH, path) ? path : std::wstring();
}
