// The copy engine's COM object on Windows 6.0 and 6.1: four methods of
// IFileOperation are detoured.
#pragma once
#include <windows.h>

#include "hook/com_func_mon.h"

class FileOperationMon : public ComFuncMon {
 public:
  static FileOperationMon* Get();
  // Takes the method table of a freshly created FileOperation object when
  // given null.
  BOOL AttachMethods(void** methodTable) override;
  void Init() override;
  void Uninit() override;

  void* m_realAdvise = nullptr;
  void* m_realUnadvise = nullptr;
  void* m_realCopyItems = nullptr;
  void* m_realMoveItems = nullptr;
  DWORD m_stateSlot = TLS_OUT_OF_INDEXES;
};

// Installs the monitor when the system reports Windows 6.0 or 6.1; TRUE when
// the methods were patched.
BOOL InstallFileOperationMon();
