// Per-function monitors: one process-wide object per detoured exported
// function, holding its name, its detour and its call-through pointer.
//
// A member is a class derived from APIMon with a static accessor and a
// detour that finds its own call-through pointer through that accessor:
//
//   class DeleteFileWMon : public APIMon {
//    public:
//     static DeleteFileWMon* Get() {
//       static DeleteFileWMon* s_instance;
//       return AccessMonitor(s_instance, "DeleteFileW", reinterpret_cast<void*>(&Detour));
//     }
//    private:
//     static BOOL WINAPI Detour(LPCWSTR path) {
//       DeleteFileWMon* mon = Get();
//       return PassThrough<decltype(&DeleteFileW)>(mon ? mon->m_real : nullptr, FALSE,
//           TLS_OUT_OF_INDEXES, [&](BOOL result) { /* own work */ }, path);
//     }
//   };
//   ...
//   if (DeleteFileWMon* mon = DeleteFileWMon::Get()) mon->Attach(L"kernel32.dll");
//
// Members whose work can re-enter their own function derive from
// GuardedAPIMon and pass m_tlsIndex as the guard slot (see detour_shape.h).
#pragma once
#include <windows.h>

#include <new>
#include <string>

class APIMon {
 public:
  APIMon() = default;
  virtual ~APIMon() = default;
  virtual void Init() {}    // called once right after construction
  virtual void Uninit() {}  // empty in the base and every member

  // Attaches m_detour to the export m_funcName of an already loaded module
  // (never loads it). On failure m_real keeps the export's address (or stays
  // null when there is none), so a detour that is reached still calls the
  // target. TRUE only when the commit succeeded; inside an open hook set
  // (hook_set.h) the attach is queued, TRUE means queued, and it goes in
  // with the set.
  BOOL Attach(const wchar_t* moduleName);

  // The accessor's step: the name is copied; FALSE when memory runs out.
  bool SetFuncName(const char* name);

  std::string m_funcName;
  void* m_detour = nullptr;
  void* m_real = nullptr;  // the export before attaching, the trampoline after
};

// A monitor with its own re-entry guard slot, allocated in Init.
class GuardedAPIMon : public APIMon {
 public:
  void Init() override { m_tlsIndex = TlsAlloc(); }
  DWORD m_tlsIndex = TLS_OUT_OF_INDEXES;  // TLS_OUT_OF_INDEXES: no guard
};

// The accessor pattern: creates the monitor on first use (null when memory
// runs out; the next call tries again), sets name, detour and a null m_real,
// calls Init and keeps the pointer in `instance`. The object is never freed.
// Not synchronised: accessors are first reached during installation. Every
// detour calls its accessor, so the path that finds the object is inline and
// the one that makes it is not.
template <class T>
__attribute__((noinline)) T* CreateMonitor(T*& instance, const char* funcName, void* detour) {
  T* mon = new (std::nothrow) T();
  if (!mon) return nullptr;
  if (!mon->SetFuncName(funcName)) {
    delete mon;
    return nullptr;
  }
  mon->m_detour = detour;
  mon->m_real = nullptr;
  mon->Init();
  instance = mon;
  return mon;
}

template <class T>
inline T* AccessMonitor(T*& instance, const char* funcName, void* detour) {
  if (__builtin_expect(instance != nullptr, 1)) return instance;
  return CreateMonitor(instance, funcName, detour);
}
