// A copy engine for the end-to-end tests: an in-process COM server of the
// FileOperation class, registered for the class while a test runs. Wine's
// own object answers E_NOTIMPL to Advise, CopyItems and MoveItems; this one
// does what the platform's engine does with them: it keeps the sink,
// queues the items, and PerformOperations copies or moves each item into
// the folder and tells the sink about each (PreCopyItem/PostCopyItem,
// PreMoveItem/PostMoveItem) with the real result of the file call. What the
// sink answered, and the last-error value it left, is printed to the host's
// output ("engine sink result=R error=E").
//
// Items come as an IShellItemArray or a single IShellItem; a source that is
// a folder is copied as a new folder.
#include <windows.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

const CLSID kClsidFileOperation = {0x3AD05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xB8, 0x5B, 0xDB, 0x8E, 0x09}};
constexpr HRESULT kDontProcessChildren = 0x00270008;  // COPYENGINE_S_DONT_PROCESS_CHILDREN
constexpr DWORD kCookie = 0x5EED;

std::wstring PathOf(IShellItem* item) {
  wchar_t* name = nullptr;
  if (!item || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return std::wstring();
  std::wstring path = name;
  CoTaskMemFree(name);
  return path;
}

struct QueuedItem {
  bool move;
  IShellItem* item;
  IShellItem* folder;
};

class FileOperation final : public IFileOperation {
 public:
  virtual ~FileOperation() {
    for (QueuedItem& q : queue_) {
      q.item->Release();
      q.folder->Release();
    }
    if (sink_) sink_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IFileOperation) {
      *out = static_cast<IFileOperation*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = InterlockedDecrement(&refs_);
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Advise(IFileOperationProgressSink* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_INVALIDARG;
    if (sink_) return E_UNEXPECTED;  // one sink at a time is all the tests need
    sink_ = sink;
    sink_->AddRef();
    *cookie = kCookie;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    if (cookie != kCookie || !sink_) return E_INVALIDARG;
    sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOperationFlags(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgressMessage(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProgressDialog(IOperationsProgressDialog*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProperties(IPropertyChangeArray*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOwnerWindow(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ApplyPropertiesToItem(IShellItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ApplyPropertiesToItems(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RenameItem(IShellItem*, LPCWSTR, IFileOperationProgressSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RenameItems(IUnknown*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveItem(IShellItem*, IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveItems(IUnknown* items, IShellItem* folder) override { return Queue(items, folder, true); }
  HRESULT STDMETHODCALLTYPE CopyItem(IShellItem*, IShellItem*, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyItems(IUnknown* items, IShellItem* folder) override { return Queue(items, folder, false); }
  HRESULT STDMETHODCALLTYPE DeleteItem(IShellItem*, IFileOperationProgressSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteItems(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewItem(IShellItem*, DWORD, LPCWSTR, LPCWSTR, IFileOperationProgressSink*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PerformOperations() override {
    if (sink_) sink_->StartOperations();
    HRESULT overall = S_OK;
    for (QueuedItem& q : queue_) {
      HRESULT hr = Perform(q);
      if (FAILED(hr)) overall = hr;
    }
    if (sink_) sink_->FinishOperations(overall);
    return S_OK;  // the engine's own call succeeds; each item's result went to the sink
  }
  HRESULT STDMETHODCALLTYPE GetAnyOperationsAborted(BOOL* aborted) override {
    *aborted = FALSE;
    return S_OK;
  }

 private:
  HRESULT Queue(IUnknown* items, IShellItem* folder, bool move) {
    if (!items || !folder) return E_INVALIDARG;
    std::vector<IShellItem*> found;
    IShellItemArray* array = nullptr;
    IShellItem* single = nullptr;
    if (SUCCEEDED(items->QueryInterface(IID_IShellItemArray, reinterpret_cast<void**>(&array))) && array) {
      DWORD count = 0;
      array->GetCount(&count);
      for (DWORD i = 0; i < count; ++i) {
        IShellItem* item = nullptr;
        if (SUCCEEDED(array->GetItemAt(i, &item)) && item) found.push_back(item);
      }
      array->Release();
    } else if (SUCCEEDED(items->QueryInterface(IID_IShellItem, reinterpret_cast<void**>(&single))) && single) {
      found.push_back(single);
    } else {
      return E_INVALIDARG;
    }
    for (IShellItem* item : found) {
      folder->AddRef();
      queue_.push_back({move, item, folder});
    }
    return S_OK;
  }

  // Prints what the sink answered, with the last-error value it left.
  static void Answered(HRESULT result) {
    const DWORD error = GetLastError();
    printf("engine sink result=0x%08lx error=%lu\n", static_cast<unsigned long>(result), error);
    fflush(stdout);
  }

  HRESULT Perform(const QueuedItem& q) {
    const std::wstring source = PathOf(q.item), folder = PathOf(q.folder);
    const wchar_t* name = PathFindFileNameW(source.c_str());
    const std::wstring target = folder + L"\\" + name;
    if (q.move) {
      if (sink_) sink_->PreMoveItem(0, q.item, q.folder, name);
      HRESULT hr = MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)
                       ? kDontProcessChildren
                       : HRESULT_FROM_WIN32(GetLastError());
      if (sink_) Answered(sink_->PostMoveItem(0, q.item, q.folder, name, hr, nullptr));
      return hr;
    }
    if (sink_) sink_->PreCopyItem(0, q.item, q.folder, name);
    BOOL ok = PathIsDirectoryW(source.c_str()) ? CreateDirectoryW(target.c_str(), nullptr)
                                               : CopyFileW(source.c_str(), target.c_str(), FALSE);
    HRESULT hr = ok ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    if (sink_) Answered(sink_->PostCopyItem(0, q.item, q.folder, name, hr, nullptr));
    return hr;
  }

  volatile LONG refs_ = 1;
  IFileOperationProgressSink* sink_ = nullptr;
  std::vector<QueuedItem> queue_;
};

class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    FileOperation* op = new (std::nothrow) FileOperation;
    if (!op) return E_OUTOFMEMORY;
    HRESULT hr = op->QueryInterface(iid, out);
    op->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_Factory;

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  *out = nullptr;
  if (clsid != kClsidFileOperation) return CLASS_E_CLASSNOTAVAILABLE;
  // Patched method tables live in this module: it stays loaded, as the
  // platform's shell does.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&DllGetClassObject), &self);
  return g_Factory.QueryInterface(iid, out);
}

STDAPI DllCanUnloadNow() { return S_FALSE; }
