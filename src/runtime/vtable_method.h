// The method in slot `index` of a C++ object's method table, as a function
// pointer of type Fn (the object is passed to it as the first argument).
#pragma once
#include <cstddef>

template <typename Fn>
Fn VtableMethod(void* object, size_t index) {
  return reinterpret_cast<Fn>((*static_cast<void***>(object))[index]);
}
