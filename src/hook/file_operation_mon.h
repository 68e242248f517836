// The copy engine's COM object on Windows 6.0 and 6.1: four methods of
// IFileOperation are detoured, and through Advise the PostMoveItem and
// PostCopyItem methods of the progress sink class that explorer attaches.
#pragma once
#include <windows.h>

#include "files/explorer_copy_engine.h"
#include "hook/framework/com_func_mon.h"
#include "hook/framework/install_status.h"

class FileOperationMon : public ComFuncMon, public IFileOpSinkClasses {
 public:
  static FileOperationMon* Get();
  // Takes the method table of a freshly created FileOperation object when
  // given null.
  BOOL AttachMethods(void** methodTable) override;
  void Init() override;
  void Uninit() override;

  void* PatchedPostCopyItem() override;
  BOOL PatchSinkClass(void** methodTable) override;

  void* m_realAdvise = nullptr;
  void* m_realUnadvise = nullptr;
  void* m_realCopyItems = nullptr;
  void* m_realMoveItems = nullptr;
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

// Detours on one progress sink class: its PostMoveItem (slot 8) and
// PostCopyItem (slot 10).
class FileOperationSinkMon : public ComFuncMon {
 public:
  static FileOperationSinkMon* Get();
  // Patches the given sink method table; null is refused (there is no
  // class of the platform's own to create).
  BOOL AttachMethods(void** methodTable) override;

  void* m_realPostCopyItem = nullptr;
  void* m_realPostMoveItem = nullptr;
};

// Installs the monitor when the system reports Windows 6.0 or 6.1:
// Installed when the methods were patched, NotThisHost on another system or
// when no object of the class could be made or patched.
InstallStatus InstallFileOperationMon();
