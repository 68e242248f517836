#include "hook/file_operation_mon.h"

#include <new>
#include <objbase.h>
#include <shobjidl.h>

#include "hook/framework/detour_shape.h"
#include "host/os_version.h"

namespace {

typedef HRESULT(STDMETHODCALLTYPE* Advise_t)(IFileOperation*, IFileOperationProgressSink*, DWORD*);
typedef HRESULT(STDMETHODCALLTYPE* Unadvise_t)(IFileOperation*, DWORD);
typedef HRESULT(STDMETHODCALLTYPE* Items_t)(IFileOperation*, IUnknown*, IShellItem*);
typedef HRESULT(STDMETHODCALLTYPE* PostItem_t)(IFileOperationProgressSink*, DWORD, IShellItem*, IShellItem*,
                                               LPCWSTR, HRESULT, IShellItem*);

constexpr size_t kSlotAdvise = 3, kSlotUnadvise = 4, kSlotMoveItems = 15, kSlotCopyItems = 17;

const CLSID kClsidFileOperation = {0x3AD05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xB8, 0x5B, 0xDB, 0x8E, 0x09}};
const IID kIidFileOperation = {0x947AAB5F, 0x0A5C, 0x4C13, {0xB4, 0xD6, 0x4B, 0xF7, 0x83, 0x6F, 0xC9, 0xF8}};

void* RealOr(void* FileOperationMon::*member) {
  FileOperationMon* mon = FileOperationMon::Get();
  return mon ? mon->*member : nullptr;
}

DWORD StateSlot() {
  FileOperationMon* mon = FileOperationMon::Get();
  return mon ? mon->m_stateSlot : TLS_OUT_OF_INDEXES;
}

HRESULT STDMETHODCALLTYPE AdviseDetour(IFileOperation* self, IFileOperationProgressSink* sink, DWORD* cookie) {
  return PassThrough<Advise_t>(
      RealOr(&FileOperationMon::m_realAdvise), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) {
        if (FileOperationMon* mon = FileOperationMon::Get())
          OnFileOperationAdvise(hr, self, sink, cookie, mon->m_stateSlot, *mon);
      },
      self, sink, cookie);
}

HRESULT STDMETHODCALLTYPE UnadviseDetour(IFileOperation* self, DWORD cookie) {
  return PassThrough<Unadvise_t>(
      RealOr(&FileOperationMon::m_realUnadvise), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnFileOperationUnadvise(hr, self, StateSlot()); }, self, cookie);
}

HRESULT STDMETHODCALLTYPE MoveItemsDetour(IFileOperation* self, IUnknown* items, IShellItem* folder) {
  return PassThrough<Items_t>(
      RealOr(&FileOperationMon::m_realMoveItems), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnFileOperationItems(hr, self, items, folder, StateSlot()); }, self,
      items, folder);
}

HRESULT STDMETHODCALLTYPE CopyItemsDetour(IFileOperation* self, IUnknown* items, IShellItem* folder) {
  return PassThrough<Items_t>(
      RealOr(&FileOperationMon::m_realCopyItems), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnFileOperationItems(hr, self, items, folder, StateSlot()); }, self,
      items, folder);
}

HRESULT STDMETHODCALLTYPE PostCopyItemDetour(IFileOperationProgressSink* self, DWORD flags, IShellItem* item,
                                             IShellItem* folder, LPCWSTR newName, HRESULT copyResult,
                                             IShellItem* newItem) {
  FileOperationSinkMon* mon = FileOperationSinkMon::Get();
  return PassThrough<PostItem_t>(
      mon ? mon->m_realPostCopyItem : nullptr, E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnSinkPostItem(hr, self, item, folder, newName, copyResult, S_OK, StateSlot()); },
      self, flags, item, folder, newName, copyResult, newItem);
}

HRESULT STDMETHODCALLTYPE PostMoveItemDetour(IFileOperationProgressSink* self, DWORD flags, IShellItem* item,
                                             IShellItem* folder, LPCWSTR newName, HRESULT moveResult,
                                             IShellItem* newItem) {
  FileOperationSinkMon* mon = FileOperationSinkMon::Get();
  return PassThrough<PostItem_t>(
      mon ? mon->m_realPostMoveItem : nullptr, E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) {
        OnSinkPostItem(hr, self, item, folder, newName, moveResult, kCopyEngineDontProcessChildren, StateSlot());
      },
      self, flags, item, folder, newName, moveResult, newItem);
}

// The method table of IFileOperation, from an object created for the purpose.
void** CreateFileOperationTable() {
  HRESULT init = CoInitialize(nullptr);
  if (init != S_OK && init != S_FALSE) return nullptr;
  MULTI_QI qi = {&kIidFileOperation, nullptr, E_FAIL};
  void** table = nullptr;
  if (SUCCEEDED(CoCreateInstanceEx(kClsidFileOperation, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                   nullptr, 1, &qi)) &&
      SUCCEEDED(qi.hr) && qi.pItf) {
    table = *reinterpret_cast<void***>(qi.pItf);
    qi.pItf->Release();
  }
  CoUninitialize();
  return table;
}

}  // namespace

FileOperationMon* FileOperationMon::Get() {
  static FileOperationMon* s_instance;
  if (!s_instance) {
    s_instance = new (std::nothrow) FileOperationMon;
    if (s_instance) s_instance->Init();
  }
  return s_instance;
}

void FileOperationMon::Init() { m_stateSlot = TlsAlloc(); }

void FileOperationMon::Uninit() {
  if (m_stateSlot != TLS_OUT_OF_INDEXES) TlsFree(m_stateSlot);
  m_stateSlot = TLS_OUT_OF_INDEXES;
}

BOOL FileOperationMon::AttachMethods(void** methodTable) {
  if (!methodTable) methodTable = CreateFileOperationTable();
  if (!methodTable) return FALSE;
  return AttachMethod(methodTable, kSlotAdvise, &m_realAdvise, reinterpret_cast<void*>(&AdviseDetour)) &&
         AttachMethod(methodTable, kSlotUnadvise, &m_realUnadvise, reinterpret_cast<void*>(&UnadviseDetour)) &&
         AttachMethod(methodTable, kSlotMoveItems, &m_realMoveItems, reinterpret_cast<void*>(&MoveItemsDetour)) &&
         AttachMethod(methodTable, kSlotCopyItems, &m_realCopyItems, reinterpret_cast<void*>(&CopyItemsDetour));
}

void* FileOperationMon::PatchedPostCopyItem() { return m_sinkPostCopyItem; }

BOOL FileOperationMon::PatchSinkClass(void** methodTable) {
  if (!methodTable || !methodTable[kSinkSlotPostCopyItem] || !methodTable[kSinkSlotPostMoveItem]) return FALSE;
  void* postCopyItem = methodTable[kSinkSlotPostCopyItem];
  // One class per process. A thread that finds a class claimed (patched, or
  // being patched by another thread) watches its sink when it is of that
  // class: it only stores its state.
  if (void* claimed = InterlockedCompareExchangePointer(&m_sinkClaim, postCopyItem, nullptr))
    return claimed == postCopyItem;
  void* postMoveItem = methodTable[kSinkSlotPostMoveItem];
  FileOperationSinkMon* sinkMon = FileOperationSinkMon::Get();
  const BOOL patched = sinkMon && AttachComMethods(sinkMon, methodTable);
  if (patched) {
    m_sinkPostMoveItem = postMoveItem;
    m_sinkPostCopyItem = postCopyItem;
  } else {
    InterlockedExchangePointer(&m_sinkClaim, nullptr);  // a later sink tries again
  }
  return patched;
}

FileOperationSinkMon* FileOperationSinkMon::Get() {
  static FileOperationSinkMon* s_instance;
  if (!s_instance) {
    s_instance = new (std::nothrow) FileOperationSinkMon;
    if (s_instance) s_instance->Init();
  }
  return s_instance;
}

BOOL FileOperationSinkMon::AttachMethods(void** methodTable) {
  if (!methodTable) return FALSE;
  return AttachMethod(methodTable, kSinkSlotPostMoveItem, &m_realPostMoveItem,
                      reinterpret_cast<void*>(&PostMoveItemDetour)) &&
         AttachMethod(methodTable, kSinkSlotPostCopyItem, &m_realPostCopyItem,
                      reinterpret_cast<void*>(&PostCopyItemDetour));
}

InstallStatus InstallFileOperationMon() {
  const OSVERSIONINFOEXW& v = GetOsVersionInfo();
  if (v.dwMajorVersion != 6 || v.dwMinorVersion >= 2) return InstallStatus::NotThisHost;
  FileOperationMon* mon = FileOperationMon::Get();
  if (!mon) return InstallStatus::Failed;
  return AttachComMethods(mon, nullptr) ? InstallStatus::Installed : InstallStatus::NotThisHost;
}
