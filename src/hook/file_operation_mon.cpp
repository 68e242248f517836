#include "hook/file_operation_mon.h"

#include <new>
#include <objbase.h>
#include <shobjidl.h>

#include "hook/framework/detour_shape.h"
#include "base/os_version.h"

namespace {

typedef HRESULT(STDMETHODCALLTYPE* Advise_t)(IFileOperation*, IFileOperationProgressSink*, DWORD*);
typedef HRESULT(STDMETHODCALLTYPE* Unadvise_t)(IFileOperation*, DWORD);
typedef HRESULT(STDMETHODCALLTYPE* Items_t)(IFileOperation*, IUnknown*, IShellItem*);
typedef HRESULT(STDMETHODCALLTYPE* PostItem_t)(IFileOperationProgressSink*, DWORD, IShellItem*, IShellItem*,
                                               LPCWSTR, HRESULT, IShellItem*);

const CLSID kClsidFileOperation = {0x3AD05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xB8, 0x5B, 0xDB, 0x8E, 0x09}};
const IID kIidFileOperation = {0x947AAB5F, 0x0A5C, 0x4C13, {0xB4, 0xD6, 0x4B, 0xF7, 0x83, 0x6F, 0xC9, 0xF8}};
const IID kIidProgressSink = {0x04B0F1A7, 0x9490, 0x44BC, {0x96, 0xE1, 0x42, 0x96, 0xA3, 0x12, 0x52, 0xE2}};

void* RealOf(FileOperationHook hook) { return g_FileOperationHooks[hook].Real; }

DWORD StateSlot() {
  CFileOperationMon* mon = CFileOperationMon::Get();
  return mon ? mon->m_stateSlot : TLS_OUT_OF_INDEXES;
}

HRESULT STDMETHODCALLTYPE AdviseDetour(IFileOperation* self, IFileOperationProgressSink* sink, DWORD* cookie) {
  return PassThrough<Advise_t>(
      RealOf(kFileOpAdvise), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) {
        if (CFileOperationMon* mon = CFileOperationMon::Get())
          OnFileOperationAdvise(hr, self, sink, cookie, mon->m_stateSlot, *mon);
      },
      self, sink, cookie);
}

HRESULT STDMETHODCALLTYPE UnadviseDetour(IFileOperation* self, DWORD cookie) {
  return PassThrough<Unadvise_t>(
      RealOf(kFileOpUnadvise), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnFileOperationUnadvise(hr, self, StateSlot()); }, self, cookie);
}

HRESULT STDMETHODCALLTYPE MoveItemsDetour(IFileOperation* self, IUnknown* items, IShellItem* folder) {
  return PassThrough<Items_t>(
      RealOf(kFileOpMoveItems), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnFileOperationItems(hr, self, items, folder, StateSlot()); }, self,
      items, folder);
}

HRESULT STDMETHODCALLTYPE CopyItemsDetour(IFileOperation* self, IUnknown* items, IShellItem* folder) {
  return PassThrough<Items_t>(
      RealOf(kFileOpCopyItems), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnFileOperationItems(hr, self, items, folder, StateSlot()); }, self,
      items, folder);
}

HRESULT STDMETHODCALLTYPE PostCopyItemDetour(IFileOperationProgressSink* self, DWORD flags, IShellItem* item,
                                             IShellItem* folder, LPCWSTR newName, HRESULT copyResult,
                                             IShellItem* newItem) {
  return PassThrough<PostItem_t>(
      RealOf(kSinkPostCopyItem), E_FAIL, TLS_OUT_OF_INDEXES,
      [&](HRESULT hr) { OnSinkPostItem(hr, self, item, folder, newName, copyResult, S_OK, StateSlot()); },
      self, flags, item, folder, newName, copyResult, newItem);
}

HRESULT STDMETHODCALLTYPE PostMoveItemDetour(IFileOperationProgressSink* self, DWORD flags, IShellItem* item,
                                             IShellItem* folder, LPCWSTR newName, HRESULT moveResult,
                                             IShellItem* newItem) {
  return PassThrough<PostItem_t>(
      RealOf(kSinkPostMoveItem), E_FAIL, TLS_OUT_OF_INDEXES,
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

template <typename Detour>
void* Code(Detour detour) {
  return reinterpret_cast<void*>(detour);
}

}  // namespace

// Each row: the interface and the method's entry in its table.
tag_HookEntry g_FileOperationHooks[kFileOperationHookCount] = {
    {.Module = L"IFileOperation", .Function = "Advise", .Detour = Code(&AdviseDetour),
     .Interface = &kIidFileOperation, .MethodIndex = 3},
    {.Module = L"IFileOperation", .Function = "Unadvise", .Detour = Code(&UnadviseDetour),
     .Interface = &kIidFileOperation, .MethodIndex = 4},
    {.Module = L"IFileOperation", .Function = "MoveItems", .Detour = Code(&MoveItemsDetour),
     .Interface = &kIidFileOperation, .MethodIndex = 15},
    {.Module = L"IFileOperation", .Function = "CopyItems", .Detour = Code(&CopyItemsDetour),
     .Interface = &kIidFileOperation, .MethodIndex = 17},
    {.Module = L"IFileOperationProgressSink", .Function = "PostMoveItem", .Detour = Code(&PostMoveItemDetour),
     .Interface = &kIidProgressSink, .MethodIndex = kSinkSlotPostMoveItem},
    {.Module = L"IFileOperationProgressSink", .Function = "PostCopyItem", .Detour = Code(&PostCopyItemDetour),
     .Interface = &kIidProgressSink, .MethodIndex = kSinkSlotPostCopyItem},
};

CFileOperationMon* CFileOperationMon::Get() {
  static CFileOperationMon* s_instance;
  if (!s_instance) {
    s_instance = new (std::nothrow) CFileOperationMon;
    if (s_instance) s_instance->m_stateSlot = TlsAlloc();
  }
  return s_instance;
}

void* CFileOperationMon::PatchedPostCopyItem() { return m_sinkPostCopyItem; }

BOOL CFileOperationMon::PatchSinkClass(void** methodTable) {
  if (!methodTable || !methodTable[kSinkSlotPostCopyItem] || !methodTable[kSinkSlotPostMoveItem]) return FALSE;
  void* postCopyItem = methodTable[kSinkSlotPostCopyItem];
  // One class per process. A thread that finds a class claimed (patched, or
  // being patched by another thread) watches its sink when it is of that
  // class: it only stores its state.
  if (void* claimed = InterlockedCompareExchangePointer(&m_sinkClaim, postCopyItem, nullptr))
    return claimed == postCopyItem;
  void* postMoveItem = methodTable[kSinkSlotPostMoveItem];
  const BOOL patched = AttachHookEntries(&g_FileOperationHooks[kSinkPostMoveItem],
                                         kFileOperationHookCount - kSinkPostMoveItem, methodTable);
  if (patched) {
    m_sinkPostMoveItem = postMoveItem;
    m_sinkPostCopyItem = postCopyItem;
  } else {
    InterlockedExchangePointer(&m_sinkClaim, nullptr);  // a later sink tries again
  }
  return patched;
}

InstallStatus InstallFileOperationMon() {
  const OSVERSIONINFOEXW& v = GetOsVersionInfo();
  if (v.dwMajorVersion != 6 || v.dwMinorVersion >= 2) return InstallStatus::NotThisHost;
  if (!CFileOperationMon::Get()) return InstallStatus::Failed;
  void** methodTable = CreateFileOperationTable();
  if (!methodTable) return InstallStatus::NotThisHost;
  return AttachHookEntries(g_FileOperationHooks, kFileOpMethodCount, methodTable) ? InstallStatus::Installed
                                                                                  : InstallStatus::NotThisHost;
}
