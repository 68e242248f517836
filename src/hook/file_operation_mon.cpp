#include "hook/file_operation_mon.h"

#include <new>
#include <objbase.h>
#include <shobjidl.h>

#include "hook/detour_shape.h"
#include "host/os_version.h"

namespace {

typedef HRESULT(STDMETHODCALLTYPE* Advise_t)(IFileOperation*, IFileOperationProgressSink*, DWORD*);
typedef HRESULT(STDMETHODCALLTYPE* Unadvise_t)(IFileOperation*, DWORD);
typedef HRESULT(STDMETHODCALLTYPE* Items_t)(IFileOperation*, IUnknown*, IShellItem*);

constexpr size_t kSlotAdvise = 3, kSlotUnadvise = 4, kSlotMoveItems = 15, kSlotCopyItems = 17;

const CLSID kClsidFileOperation = {0x3AD05575, 0x8857, 0x4850, {0x92, 0x77, 0x11, 0xB8, 0x5B, 0xDB, 0x8E, 0x09}};
const IID kIidFileOperation = {0x947AAB5F, 0x0A5C, 0x4C13, {0xB6, 0xD4, 0x4B, 0xF7, 0x83, 0x6F, 0xC9, 0xF8}};

// The four detours pass every call through; the copy classification of
// explorer's operations reads them once it is wired in.
HRESULT STDMETHODCALLTYPE AdviseDetour(IFileOperation* self, IFileOperationProgressSink* sink, DWORD* cookie) {
  return PassThrough<Advise_t>(FileOperationMon::Get()->m_realAdvise, E_FAIL, TLS_OUT_OF_INDEXES, [](HRESULT) {},
                               self, sink, cookie);
}

HRESULT STDMETHODCALLTYPE UnadviseDetour(IFileOperation* self, DWORD cookie) {
  return PassThrough<Unadvise_t>(FileOperationMon::Get()->m_realUnadvise, E_FAIL, TLS_OUT_OF_INDEXES,
                                 [](HRESULT) {}, self, cookie);
}

HRESULT STDMETHODCALLTYPE MoveItemsDetour(IFileOperation* self, IUnknown* items, IShellItem* folder) {
  return PassThrough<Items_t>(FileOperationMon::Get()->m_realMoveItems, E_FAIL, TLS_OUT_OF_INDEXES,
                              [](HRESULT) {}, self, items, folder);
}

HRESULT STDMETHODCALLTYPE CopyItemsDetour(IFileOperation* self, IUnknown* items, IShellItem* folder) {
  return PassThrough<Items_t>(FileOperationMon::Get()->m_realCopyItems, E_FAIL, TLS_OUT_OF_INDEXES,
                              [](HRESULT) {}, self, items, folder);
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

BOOL InstallFileOperationMon() {
  const OSVERSIONINFOEXW& v = GetOsVersionInfo();
  if (v.dwMajorVersion != 6 || v.dwMinorVersion >= 2) return FALSE;
  FileOperationMon* mon = FileOperationMon::Get();
  return mon ? AttachComMethods(mon, nullptr) : FALSE;
}
