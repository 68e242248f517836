// One COM reference held for a scope.
#pragma once
#include <unknwn.h>

template <class T>
class CComRef {
 public:
  CComRef() = default;
  ~CComRef() {
    if (m_p) m_p->Release();
  }
  CComRef(const CComRef&) = delete;
  CComRef& operator=(const CComRef&) = delete;
  T** Out() { return &m_p; }
  void** OutVoid() { return reinterpret_cast<void**>(&m_p); }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

// QueryInterface counts only when it succeeds with a non-null result.
template <class T>
bool QueryInto(IUnknown* object, REFIID iid, CComRef<T>& out) {
  return object && SUCCEEDED(object->QueryInterface(iid, out.OutVoid())) && out;
}
