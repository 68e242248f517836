#include "dlp/dlp_pinned_drop.h"

#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dlp/dlp_drop_list.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_file_formats.h"
#include "runtime/host_memory.h"

namespace {

// A naming format larger than this is not copied (and so refused).
constexpr SIZE_T kLargestList = 32u << 20;
// The contents of a drop's virtual files together: more is refused.
constexpr SIZE_T kLargestContents = 256u << 20;
constexpr ULONG kStreamChunk = 64u << 10;
constexpr DWORD kContentMedia = TYMED_HGLOBAL | TYMED_ISTREAM | TYMED_ISTORAGE;

// Movable memory of the module's own holding size bytes read from `from`;
// null when they cannot be read or had.
HGLOBAL CopyToGlobal(const void* from, SIZE_T size, SIZE_T largest) {
  if (!from || size == 0 || size > largest) return nullptr;
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  void* to = copy ? GlobalLock(copy) : nullptr;
  if (!to) {
    if (copy) GlobalFree(copy);
    return nullptr;
  }
  const bool read = ReadHostMemory(from, to, size);
  GlobalUnlock(copy);
  if (read) return copy;
  GlobalFree(copy);
  return nullptr;
}

HGLOBAL CopyGlobal(HGLOBAL memory, SIZE_T largest = kLargestList) {
  const SIZE_T size = GlobalSize(memory);
  const void* locked = GlobalLock(memory);
  if (!locked) return nullptr;
  HGLOBAL copy = CopyToGlobal(locked, size, largest);
  GlobalUnlock(memory);
  return copy;
}

// One format (for virtual files' contents, one file) as the check read it.
struct tag_PinnedFormat {
  DlpFileFormat Format;
  LONG Index;        // the file of kFormatContents; -1 for the others
  HGLOBAL Memory;    // the copy; null when the sender gave none
  HRESULT Failure;   // what the sender answered when it gave none
  bool AsStream;     // the sender gave the content as a stream
  ULONGLONG Size;    // a stream's length (its memory holds a byte at least)
};

// --- the drop lists handed out, for DragQueryFileW ----------------------------

constexpr size_t kServedLists = 16;
constexpr SIZE_T kLargestServedList = 64u << 10;
struct tag_ServedList {
  HGLOBAL Handle = nullptr;
  std::vector<BYTE> Bytes;
  DWORD Tick = 0;
};
SRWLOCK g_ServedLock = SRWLOCK_INIT;
tag_ServedList g_Served[kServedLists];
size_t g_NextServed = 0;

// Notes a list handed out (a list that cannot be noted is checked at its
// reads).
void NoteServedList(HGLOBAL handle) {
  const SIZE_T size = GlobalSize(handle);
  const BYTE* locked = size <= kLargestServedList ? static_cast<const BYTE*>(GlobalLock(handle)) : nullptr;
  if (!locked) return;
  std::vector<BYTE> bytes;
  try {
    bytes.assign(locked, locked + size);
  } catch (...) {
    GlobalUnlock(handle);
    return;
  }
  GlobalUnlock(handle);
  AcquireSRWLockExclusive(&g_ServedLock);
  tag_ServedList& slot = g_Served[g_NextServed++ % kServedLists];
  slot.Handle = handle;
  slot.Bytes.swap(bytes);
  slot.Tick = GetTickCount();
  ReleaseSRWLockExclusive(&g_ServedLock);
}

bool SameContent(HGLOBAL handle, const std::vector<BYTE>& bytes) {
  if (GlobalSize(handle) != bytes.size()) return false;
  const void* locked = GlobalLock(handle);
  if (!locked) return false;
  const bool same = memcmp(locked, bytes.data(), bytes.size()) == 0;
  GlobalUnlock(handle);
  return same;
}

// --- the data object handed out -------------------------------------------------

// The method table of the objects handed out, once there is one.
std::atomic<const void*> g_PinnedTable{nullptr};

class CPinnedData final : public IDataObject {
 public:
  // Takes the copies of `pinned`; `inner` null: an object serving nothing.
  CPinnedData(IDataObject* inner, std::vector<tag_PinnedFormat>&& pinned, bool noteLists = false)
      : m_inner(inner), m_pinned(std::move(pinned)), m_noteLists(noteLists) {
    if (m_inner) m_inner->AddRef();
    g_PinnedTable.store(*reinterpret_cast<void* const*>(this));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDataObject)) return E_NOINTERFACE;
    *out = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return ULONG(refs);
  }

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    DlpFileFormat kind;
    if (!format || !FindDlpFileFormat(format->cfFormat, &kind)) return Inner() ? Inner()->GetData(format, medium) : DV_E_FORMATETC;
    if (!medium) return E_INVALIDARG;
    const tag_PinnedFormat* pinned = Find(kind, format->lindex);
    if (!pinned) return kind == kFormatContents && HasDescriptor() ? DV_E_LINDEX : DV_E_FORMATETC;
    if (!pinned->Memory) return pinned->Failure;
    const HRESULT hr = Serve(*pinned, format->tymed, medium);
    if (hr == S_OK && m_noteLists && kind == kFormatDropList) NoteServedList(medium->hGlobal);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
    if (IsFileFormat(format) || !Inner()) return DV_E_FORMATETC;
    return Inner()->GetDataHere(format, medium);
  }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    DlpFileFormat kind;
    if (!format || !FindDlpFileFormat(format->cfFormat, &kind)) return Inner() ? Inner()->QueryGetData(format) : DV_E_FORMATETC;
    const tag_PinnedFormat* pinned = Find(kind, format->lindex);
    if (!pinned || !pinned->Memory) return DV_E_FORMATETC;
    const DWORD media = kind == kFormatContents ? TYMED_HGLOBAL | TYMED_ISTREAM : TYMED_HGLOBAL;
    return (format->tymed & media) ? S_OK : DV_E_TYMED;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override {
    if (!Inner()) return E_NOTIMPL;
    return Inner()->GetCanonicalFormatEtc(in, out);
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override {
    if (!Inner()) return E_NOTIMPL;
    return Inner()->SetData(format, medium, release);
  }
  // The sender's list of formats: it names formats, it hands out no data.
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override {
    if (!Inner()) return SHCreateStdEnumFmtEtc(0, nullptr, formats);
    return Inner()->EnumFormatEtc(direction, formats);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override {
    // A sink would get the sender's own medium; a format of 0 means all.
    if (!Inner() || !format || format->cfFormat == 0 || IsFileFormat(format)) return OLE_E_ADVISENOTSUPPORTED;
    return Inner()->DAdvise(format, flags, sink, connection);
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) override {
    return Inner() ? Inner()->DUnadvise(connection) : OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** advises) override {
    return Inner() ? Inner()->EnumDAdvise(advises) : OLE_E_ADVISENOTSUPPORTED;
  }

 private:
  ~CPinnedData() {
    if (m_inner) m_inner->Release();
    for (tag_PinnedFormat& p : m_pinned)
      if (p.Memory) GlobalFree(p.Memory);
  }
  IDataObject* Inner() const { return m_inner; }
  static bool IsFileFormat(const FORMATETC* format) {
    DlpFileFormat kind;
    return format && FindDlpFileFormat(format->cfFormat, &kind);
  }
  const tag_PinnedFormat* Find(DlpFileFormat kind, LONG index) const {
    for (const tag_PinnedFormat& p : m_pinned)
      if (p.Format == kind && (kind != kFormatContents || p.Index == index)) return &p;
    return nullptr;
  }
  bool HasDescriptor() const {
    return Find(kFormatDescriptorW, -1) || Find(kFormatDescriptorA, -1);
  }
  static HRESULT Serve(const tag_PinnedFormat& pinned, DWORD tymed, STGMEDIUM* medium) {
    const bool stream = pinned.Format == kFormatContents && (tymed & TYMED_ISTREAM) &&
                        (pinned.AsStream || !(tymed & TYMED_HGLOBAL));
    if (!stream && !(tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    HGLOBAL copy = CopyGlobal(pinned.Memory, kLargestContents);
    if (!copy) return E_OUTOFMEMORY;
    medium->pUnkForRelease = nullptr;
    if (!stream) {
      medium->tymed = TYMED_HGLOBAL;
      medium->hGlobal = copy;
      return S_OK;
    }
    IStream* out = nullptr;
    if (FAILED(CreateStreamOnHGlobal(copy, TRUE, &out)) || !out) {
      GlobalFree(copy);
      return E_OUTOFMEMORY;
    }
    ULARGE_INTEGER size;
    size.QuadPart = pinned.Size;
    if (FAILED(out->SetSize(size))) {
      out->Release();
      return E_OUTOFMEMORY;
    }
    medium->tymed = TYMED_ISTREAM;
    medium->pstm = out;
    return S_OK;
  }

  volatile LONG m_refs = 1;
  IDataObject* m_inner;
  std::vector<tag_PinnedFormat> m_pinned;
  const bool m_noteLists;
};

// --- reading the sender's object once ---------------------------------------------

// Frees the copies unless they were handed on.
struct tag_Pinning {
  std::vector<tag_PinnedFormat> Formats;
  std::vector<std::wstring> Paths;
  SIZE_T ContentBytes = 0;
  ~tag_Pinning() {
    for (tag_PinnedFormat& p : Formats)
      if (p.Memory) GlobalFree(p.Memory);
  }
};

// The stream's content from where it stands, into memory of the module's
// own (one byte at least); null when it cannot be read in full or is too
// large.
HGLOBAL ReadStream(IStream* stream, SIZE_T largest, ULONGLONG* size) {
  std::vector<BYTE> bytes;
  std::vector<BYTE> chunk(kStreamChunk);
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(chunk.data(), kStreamChunk, &got);
    if (FAILED(hr) || got > kStreamChunk || bytes.size() + got > largest) return nullptr;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (got == 0 || hr == S_FALSE) break;
  }
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  void* to = copy ? GlobalLock(copy) : nullptr;
  if (!to) {
    if (copy) GlobalFree(copy);
    return nullptr;
  }
  *static_cast<BYTE*>(to) = 0;
  if (!bytes.empty()) memcpy(to, bytes.data(), bytes.size());
  GlobalUnlock(copy);
  *size = bytes.size();
  return copy;
}

// The existing file a content stream says it reads, when it names one.
void AddSourceFile(IStream* stream, std::vector<std::wstring>& paths) {
  STATSTG stat = {};
  if (FAILED(stream->Stat(&stat, STATFLAG_DEFAULT))) return;
  std::wstring name = stat.pwcsName ? stat.pwcsName : L"";
  CoTaskMemFree(stat.pwcsName);
  const bool absolute = name.size() > 2 && (name[1] == L':' || (name[0] == L'\\' && name[1] == L'\\'));
  const DWORD attributes = absolute ? GetFileAttributesW(name.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) paths.push_back(name);
}

// Copies the medium the sender gave for one format; false when it cannot
// be read soundly.
bool PinMedium(STGMEDIUM& medium, tag_PinnedFormat& pinned, tag_Pinning& pinning) {
  const bool contents = pinned.Format == kFormatContents;
  const SIZE_T room = kLargestContents - pinning.ContentBytes;
  if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
    pinned.Memory = CopyGlobal(medium.hGlobal, contents ? room : kLargestList);
  } else if (contents && medium.tymed == TYMED_ISTREAM && medium.pstm) {
    pinned.AsStream = true;
    AddSourceFile(medium.pstm, pinning.Paths);
    pinned.Memory = ReadStream(medium.pstm, room, &pinned.Size);
  }
  if (!pinned.Memory) return false;
  if (!pinned.AsStream) pinned.Size = GlobalSize(pinned.Memory);
  if (contents) pinning.ContentBytes += GlobalSize(pinned.Memory);
  return true;
}

// Reads one format (one file's content) and keeps it; false when the drop
// must be refused.
bool PinFormat(IDataObject* data, DlpFileFormat kind, LONG index, tag_Pinning& pinning) {
  const bool contents = kind == kFormatContents;
  const CLIPFORMAT id = DlpFileFormatId(kind);
  if (id == 0) return true;  // nobody can ask for a format that does not exist
  FORMATETC format = {id, nullptr, DVASPECT_CONTENT, index, contents ? kContentMedia : DWORD(TYMED_HGLOBAL)};
  STGMEDIUM medium = {};
  pinning.Formats.push_back(tag_PinnedFormat{kind, index, nullptr, S_OK, false, 0});
  tag_PinnedFormat& pinned = pinning.Formats.back();
  const HRESULT got = data->GetData(&format, &medium);
  if (FAILED(got)) {
    pinned.Failure = got;
    return true;
  }
  bool sound = PinMedium(medium, pinned, pinning);
  ReleaseStgMedium(&medium);
  if (!sound || contents) return sound;
  const void* locked = GlobalLock(pinned.Memory);
  sound = DlpFormatPaths(kind, locked, GlobalSize(pinned.Memory), pinning.Paths);
  if (locked) GlobalUnlock(pinned.Memory);
  return sound;
}

// The number of virtual files the pinned descriptors name (the larger).
UINT VirtualFileCount(const tag_Pinning& pinning) {
  UINT most = 0;
  for (const tag_PinnedFormat& p : pinning.Formats) {
    if (!p.Memory || (p.Format != kFormatDescriptorW && p.Format != kFormatDescriptorA)) continue;
    UINT count = 0;
    const void* locked = GlobalLock(p.Memory);
    if (DescriptorCount(p.Format, locked, GlobalSize(p.Memory), &count) && count > most) most = count;
    if (locked) GlobalUnlock(p.Memory);
  }
  return most;
}

bool PinAll(IDataObject* data, tag_Pinning& pinning) {
  for (size_t kind = 0; kind < kFormatContents; ++kind)
    if (!PinFormat(data, DlpFileFormat(kind), -1, pinning)) return false;
  const UINT files = VirtualFileCount(pinning);
  for (UINT i = 0; i < files; ++i)
    if (!PinFormat(data, kFormatContents, LONG(i), pinning)) return false;
  return true;
}

bool AnyBlocked(const std::vector<std::wstring>& paths, DlpCheckVia via) {
  return via == DlpCheckVia::Ansi ? DlpAllAllowedAnsi(paths) == 0 : DlpAnyBlocked(paths) != 0;
}

}  // namespace

bool CheckAndPinData(IDataObject* data, DlpCheckVia via, IDataObject** served) {
  tag_Pinning pinning;
  if (!PinAll(data, pinning) || AnyBlocked(pinning.Paths, via)) return true;
  IDataObject* wrapper =
      new (std::nothrow) CPinnedData(data, std::move(pinning.Formats), via == DlpCheckVia::Ansi);
  pinning.Formats.clear();
  if (!wrapper) return true;
  *served = wrapper;
  return false;
}

IDataObject* NewEmptyData() { return new (std::nothrow) CPinnedData(nullptr, {}); }

bool IsPinnedData(const IDataObject* data) {
  void* table = nullptr;
  const void* pinned = g_PinnedTable.load();
  return data && pinned && ReadHostValue(reinterpret_cast<uintptr_t>(data), &table) && table == pinned;
}

bool IsServedDropList(HDROP drop, DWORD now) {
  HGLOBAL handle = reinterpret_cast<HGLOBAL>(drop);
  if (!handle) return false;
  AcquireSRWLockExclusive(&g_ServedLock);
  bool served = false;
  for (tag_ServedList& slot : g_Served) {
    if (slot.Handle != handle || now - slot.Tick >= kQuietMs || !SameContent(handle, slot.Bytes)) continue;
    slot.Tick = now;
    served = true;
    break;
  }
  ReleaseSRWLockExclusive(&g_ServedLock);
  return served;
}
