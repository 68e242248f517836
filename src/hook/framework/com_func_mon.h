// Detours on the methods of a COM interface's method table.
//
// A derived monitor holds one (call-through pointer, detour) pair per hooked
// method. Its AttachMethods copies the method addresses out of the table into
// the call-through pointers and queues an attach for each pair (AttachMethod
// does both for one slot); given a null table it first creates an instance of
// the interface's class to obtain one. AttachMethods runs inside the
// transaction that AttachComMethods opens.
#pragma once
#include <windows.h>

#include <cstddef>

class ComFuncMon {
 public:
  virtual ~ComFuncMon() = default;
  virtual BOOL AttachMethods(void** methodTable) = 0;
  virtual void Init() {}
  virtual void Uninit() {}

 protected:
  // Copies methodTable[slot] into *real and queues the attach of detour over
  // it in the open transaction.
  static BOOL AttachMethod(void** methodTable, size_t slot, void** real, void* detour);
};

// Begins a transaction, enlists the current thread, lets the monitor queue
// its attaches; aborts when AttachMethods returns FALSE, else commits. TRUE
// only when the commit succeeded.
BOOL AttachComMethods(ComFuncMon* monitor, void** methodTable);
