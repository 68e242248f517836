// The copy engine's COM object on Windows 6.0 and 6.1: four methods of
// IFileOperation are detoured, and through Advise the PostMoveItem and
// PostCopyItem methods of the progress sink class that explorer attaches.
#pragma once
#include <windows.h>

#include "files/explorer_copy_engine.h"
#include "hook/framework/hook_entry.h"
#include "hook/framework/install_status.h"

// The detoured methods: IFileOperation's (from the table of an object made
// for the purpose) and the progress sink class's (from the first sink
// explorer attaches), each group attached all or none.
enum FileOperationHook : size_t {
  kFileOpAdvise,
  kFileOpUnadvise,
  kFileOpMoveItems,
  kFileOpCopyItems,
  kFileOpMethodCount,
  kSinkPostMoveItem = kFileOpMethodCount,
  kSinkPostCopyItem,
  kFileOperationHookCount
};
extern tag_HookEntry g_FileOperationHooks[kFileOperationHookCount];

// The state slot of explorer's copy threads and the one sink class that is
// patched per process.
class CFileOperationMon : public IFileOpSinkClasses {
 public:
  static CFileOperationMon* Get();

  void* PatchedPostCopyItem() override;
  BOOL PatchSinkClass(void** methodTable) override;

  DWORD m_stateSlot = TLS_OUT_OF_INDEXES;
  // The patched sink class's PostCopyItem and PostMoveItem; null until a
  // sink class was patched.
  void* volatile m_sinkPostCopyItem = nullptr;
  void* volatile m_sinkPostMoveItem = nullptr;

 private:
  // The PostCopyItem of the class claimed for patching (null: none, or its
  // patch failed and a later sink tries again).
  void* volatile m_sinkClaim = nullptr;
};

// Installs the IFileOperation methods when the system reports Windows 6.0
// or 6.1: Installed when they were patched, NotThisHost on another system or
// when no object of the class could be made or patched.
InstallStatus InstallFileOperationMon();
