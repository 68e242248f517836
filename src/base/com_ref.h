// One COM reference held for a scope.
#pragma once
#include <unknwn.h>

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// QueryInterface counts only when it succeeds with a non-null result.
template <class T>
bool QueryInto(IUnknown* object, REFIID iid, ComRef<T>& out) {
  return object && SUCCEEDED(object->QueryInterface(iid, out.OutVoid())) && out;
}
