// Small COM objects for the rules that read what a host hands to a detour:
// shell items and item arrays with given paths, and a data object with a
// given list of formats. Each can be told to fail.
#pragma once
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <vector>

namespace testutil {

// Reference counting that never frees: the objects live on the test's stack.
#define TESTUTIL_STACK_REFCOUNT                      \
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; } \
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

inline wchar_t* CoTaskText(const std::wstring& s) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) wcscpy(out, s.c_str());
  return out;
}

// A shell item whose file-system name is `path`; GetDisplayName fails with
// `nameResult` when that is a failure.
class FakeItem : public IShellItem {
 public:
  explicit FakeItem(std::wstring path, HRESULT nameResult = S_OK) : path_(std::move(path)), nameResult_(nameResult) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IShellItem) {
      *out = static_cast<IShellItem*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  TESTUTIL_STACK_REFCOUNT
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN kind, LPWSTR* name) override {
    *name = nullptr;
    if (FAILED(nameResult_)) return nameResult_;
    if (kind != SIGDN_FILESYSPATH) return E_INVALIDARG;
    *name = CoTaskText(path_);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF* out) override {
    *out = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int* order) override {
    *order = 1;
    return E_NOTIMPL;
  }

 private:
  std::wstring path_;
  HRESULT nameResult_;
};

// An item array over the given items. With `alsoData`, it answers
// IDataObject too (and then the array must win).
class FakeArray : public IShellItemArray {
 public:
  explicit FakeArray(std::vector<IShellItem*> items, HRESULT countResult = S_OK, IDataObject* alsoData = nullptr)
      : items_(std::move(items)), countResult_(countResult), alsoData_(alsoData) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IShellItemArray) {
      *out = static_cast<IShellItemArray*>(this);
      return S_OK;
    }
    if (iid == IID_IDataObject && alsoData_) {
      *out = alsoData_;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  TESTUTIL_STACK_REFCOUNT
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF* out) override {
    *out = 0;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(items_.size());
    return countResult_;
  }
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD i, IShellItem** out) override {
    *out = i < items_.size() ? items_[i] : nullptr;
    return *out ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::vector<IShellItem*> items_;
  HRESULT countResult_;
  IDataObject* alsoData_;
};

// One format of a FakeData: GetData answers `result` and, on success, a
// fresh HGLOBAL holding `bytes` (with TYMED_ISTREAM an empty stream; with
// another tymed a medium of that kind and no handle).
struct FakeFormat {
  CLIPFORMAT Format;
  std::string Bytes;
  HRESULT Result = S_OK;
  DWORD Tymed = TYMED_HGLOBAL;
};

class FakeData : public IDataObject {
 public:
  // endless: the enumerator answers S_OK for ever (repeating the last format).
  explicit FakeData(std::vector<FakeFormat> formats, HRESULT enumResult = S_OK, bool endless = false)
      : formats_(std::move(formats)), enumResult_(enumResult), endless_(endless) {}

  int GetDataCalls() const { return getDataCalls_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
      *out = static_cast<IDataObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  TESTUTIL_STACK_REFCOUNT
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    ++getDataCalls_;
    memset(medium, 0, sizeof *medium);
    for (const FakeFormat& f : formats_) {
      if (f.Format != format->cfFormat) continue;
      if (FAILED(f.Result)) return f.Result;
      medium->tymed = f.Tymed;
      if (f.Tymed == TYMED_ISTREAM) return CreateStreamOnHGlobal(nullptr, TRUE, &medium->pstm) == S_OK ? f.Result : E_FAIL;
      if (f.Tymed != TYMED_HGLOBAL) return f.Result;
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, f.Bytes.size() ? f.Bytes.size() : 1);
      if (!h) return E_OUTOFMEMORY;
      if (!f.Bytes.empty()) {
        memcpy(GlobalLock(h), f.Bytes.data(), f.Bytes.size());
        GlobalUnlock(h);
      }
      medium->hGlobal = h;
      return f.Result;
    }
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    *out = nullptr;
    if (FAILED(enumResult_)) return enumResult_;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    if (enumResult_ == S_FALSE) return S_OK;  // success without an enumerator
    *out = new Enum(this);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  class Enum final : public IEnumFORMATETC {
   public:
    explicit Enum(FakeData* data) : data_(data) {}
    virtual ~Enum() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      if (iid == IID_IUnknown || iid == IID_IEnumFORMATETC) {
        *out = static_cast<IEnumFORMATETC*>(this);
        AddRef();
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
      ULONG n = --refs_;
      if (!n) delete this;
      return n;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, FORMATETC* out, ULONG* fetched) override {
      if (fetched) *fetched = 0;
      if (count != 1) return E_INVALIDARG;
      const std::vector<FakeFormat>& f = data_->formats_;
      if (next_ >= f.size() && !(data_->endless_ && !f.empty())) return S_FALSE;
      const FakeFormat& which = f[next_ < f.size() ? next_ : f.size() - 1];
      ++next_;
      *out = FORMATETC{which.Format, nullptr, DVASPECT_CONTENT, -1, which.Tymed};
      if (fetched) *fetched = 1;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
      next_ += n;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
      next_ = 0;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumFORMATETC** out) override {
      *out = nullptr;
      return E_NOTIMPL;
    }

   private:
    FakeData* data_;
    size_t next_ = 0;
    ULONG refs_ = 1;
  };

  std::vector<FakeFormat> formats_;
  HRESULT enumResult_;
  bool endless_;
  int getDataCalls_ = 0;
};

// A DROPFILES list of the given names (wide or narrow), as the shell makes one.
inline std::string DropList(const std::vector<std::wstring>& names, bool wide = true) {
  DROPFILES header = {};
  header.pFiles = sizeof header;
  header.fWide = wide;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  for (const std::wstring& name : names) {
    if (wide) {
      bytes.append(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * sizeof(wchar_t));
    } else {
      for (wchar_t c : name) bytes += static_cast<char>(c);
      bytes += '\0';
    }
  }
  bytes.append(wide ? 2 : 1, '\0');
  return bytes;
}

#undef TESTUTIL_STACK_REFCOUNT

}  // namespace testutil
