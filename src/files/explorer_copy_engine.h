// What explorer's copy engine (the IFileOperation object of Windows 6.0 and
// 6.1) tells about files copied in from a removable drive or a network
// share. The detours of the operation's methods and of its progress sink
// hand their calls here after the real method returned; the hook layer
// keeps the per-thread state slot and patches sink classes on request.
#pragma once
#include <windows.h>
#include <shobjidl.h>

#include <cstdint>
#include <string>

// The state of one operation on one of explorer's copy threads, from the
// first of Advise/CopyItems/MoveItems to Unadvise of the same operation.
struct tag_FileOpState {
  IFileOperation* Operation;
  IFileOperationProgressSink* Sink;  // null until known
  uint32_t Cookie;                   // the Advise cookie
  uint32_t DriveKind;                // 0, or the source's drive kind (2, 4)
};

// What a successful PostMoveItem reports when the moved item needs no
// processing of its children.
constexpr HRESULT kCopyEngineDontProcessChildren = 0x00270008;  // COPYENGINE_S_DONT_PROCESS_CHILDREN

constexpr size_t kSinkSlotPostMoveItem = 8;
constexpr size_t kSinkSlotPostCopyItem = 10;

// The sink classes as the hook layer patches them: one class per process.
class IFileOpSinkClasses {
 public:
  // The PostCopyItem entry of the patched class's method table, null while
  // no class is patched.
  virtual void* PatchedPostCopyItem() = 0;
  // Patches the class of this method table (its PostMoveItem and
  // PostCopyItem); FALSE when an entry is missing, another thread is
  // patching, or the patch failed, and then nothing is remembered.
  virtual BOOL PatchSinkClass(void** methodTable) = 0;

 protected:
  ~IFileOpSinkClasses() = default;
};

// After IFileOperation::Advise. `stateSlot` is the thread-local slot of the
// operation state (TLS_OUT_OF_INDEXES: nothing is done).
void OnFileOperationAdvise(HRESULT result, IFileOperation* self, IFileOperationProgressSink* sink,
                           const DWORD* cookie, DWORD stateSlot, IFileOpSinkClasses& classes);
// After IFileOperation::Unadvise.
void OnFileOperationUnadvise(HRESULT result, IFileOperation* self, DWORD stateSlot);
// After IFileOperation::CopyItems or MoveItems: the source's drive kind,
// from the first item, is kept in the thread's state.
void OnFileOperationItems(HRESULT result, IFileOperation* self, IUnknown* items, IShellItem* folder,
                          DWORD stateSlot);
// After the sink's PostCopyItem (expected item result S_OK) or PostMoveItem
// (kCopyEngineDontProcessChildren): the new file is reported when its
// source was a removable drive or a share.
void OnSinkPostItem(HRESULT result, IFileOperationProgressSink* sink, IShellItem* item, IShellItem* folder,
                    const wchar_t* newName, HRESULT itemResult, HRESULT expectedItemResult, DWORD stateSlot);

