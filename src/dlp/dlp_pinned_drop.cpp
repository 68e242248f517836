/*
 * Separates what a drop source says from what the client gets to see. CheckAndPinDropList fetches
 * the file list, copies and checks it, and passes the copy to a CPinnedDropData, which owns it
 * until its last reference goes. From then on file-list requests are answered from that copy
 * without reaching the source, while calls for other formats are forwarded.
 */
#include "dlp/dlp_pinned_drop.h"

#include <cstring>
#include <new>

#include "dlp/dlp_drop_list.h"
#include "runtime/host_memory.h"

namespace {

// A file list larger than this is not copied (and so refused).
constexpr SIZE_T kLargestList = 32u << 20;

FORMATETC DropListFormat() { return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

// Movable memory of the module's own holding size bytes read from `from`;
// null when they cannot be read or had.
HGLOBAL CopyToGlobal(const void* from, SIZE_T size) {
  // The limit is 33,554,432 bytes, and a list of exactly that size still passes. Size 0 is also
  // what GlobalSize reports for a bad handle.
  if (!from || size == 0 || size > kLargestList) return nullptr;
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  void* to = copy ? GlobalLock(copy) : nullptr;
  if (!to) {
    if (copy) GlobalFree(copy);
    return nullptr;
  }
  // A failed read frees the new block, so a half-filled list never reaches the check or the
  // client.
  const bool read = ReadHostMemory(from, to, size);
  GlobalUnlock(copy);
  if (read) return copy;
  GlobalFree(copy);
  return nullptr;
}

// Used in both directions: to take the source's list in, and to give the client a block of its own
// at each request. The block passed in stays with its owner.
HGLOBAL CopyGlobal(HGLOBAL memory) {
  const SIZE_T size = GlobalSize(memory);
  const void* locked = GlobalLock(memory);
  if (!locked) return nullptr;
  HGLOBAL copy = CopyToGlobal(locked, size);
  GlobalUnlock(memory);
  return copy;
}

bool IsDropListRequest(const FORMATETC* format) { return format && format->cfFormat == CF_HDROP; }

// The count starts at 1, which is the reference CheckAndPinDropList hands to its caller. The
// destructor is private, so the object ends through Release alone.
class CPinnedDropData final : public IDataObject {
 public:
  // Takes `list` (null: the data object gave none, answered with noList).
  CPinnedDropData(IDataObject* inner, HGLOBAL list, HRESULT noList) : m_inner(inner), m_list(list), m_noList(noList) {
    m_inner->AddRef();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // A client that asks again for IDataObject must stay on the wrapper; the source's own pointer
    // would bypass the pinned list.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
      *out = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    return m_inner->QueryInterface(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because m_refs no longer exists after delete this.
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return ULONG(refs);
  }

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!IsDropListRequest(format)) return m_inner->GetData(format, medium);
    if (!medium) return E_INVALIDARG;
    if (!m_list) return m_noList;
    if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    // With pUnkForRelease null, the client's ReleaseStgMedium frees hGlobal. Handing out m_list
    // itself would therefore destroy the wrapper's list at the first request.
    HGLOBAL copy = CopyGlobal(m_list);
    if (!copy) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = copy;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
    // Forwarding this request would let the source write a second list that was never checked; the
    // refusal leaves the client GetData.
    return IsDropListRequest(format) ? DV_E_FORMATETC : m_inner->GetDataHere(format, medium);
  }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    if (!IsDropListRequest(format)) return m_inner->QueryGetData(format);
    if (!m_list) return DV_E_FORMATETC;
    return (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_TYMED;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override {
    return m_inner->GetCanonicalFormatEtc(in, out);
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override {
    return m_inner->SetData(format, medium, release);
  }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override {
    return m_inner->EnumFormatEtc(direction, formats);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override {
    return m_inner->DAdvise(format, flags, sink, connection);
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) override { return m_inner->DUnadvise(connection); }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** advises) override { return m_inner->EnumDAdvise(advises); }

 private:
  ~CPinnedDropData() {
    m_inner->Release();
    if (m_list) GlobalFree(m_list);
  }
  volatile LONG m_refs = 1;
  IDataObject* m_inner;
  HGLOBAL m_list;
  HRESULT m_noList;
};

}  // namespace

bool CheckAndPinDropList(IDataObject* data, IDataObject** served) {
  FORMATETC format = DropListFormat();
  STGMEDIUM medium = {};
  const HRESULT got = data->GetData(&format, &medium);
  HGLOBAL list = nullptr;
  if (SUCCEEDED(got)) {
    // A list the data object says it gave but that cannot be read is no
    // list the check has seen.
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) list = CopyGlobal(medium.hGlobal);
    // The source's block is not read again after this, so later changes to it have no effect on
    // the check.
    ReleaseStgMedium(&medium);
    if (!list) return true;
  }
  bool blocked = true;
  try {
    // Without a list nothing can be blocked, so blocked becomes false and the wrapper repeats the
    // failure in got. A null list always comes with a failure code here, because success without a
    // copy has already returned.
    blocked = list && GlobalDropListHasBlockedFile(list) != 0;
  } catch (...) {
    // No wrapper owns the list yet, so it has to be freed before the exception goes on.
    GlobalFree(list);
    throw;
  }
  // A constructed wrapper takes over the list. When the drop is blocked or the allocation fails,
  // the list still belongs to this function and is freed below.
  IDataObject* wrapper = blocked ? nullptr : new (std::nothrow) CPinnedDropData(data, list, got);
  if (!wrapper) {
    if (list) GlobalFree(list);
    return true;
  }
  *served = wrapper;
  return false;
}
