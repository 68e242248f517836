// The process-wide instance of a hook group: a function-local static made on
// first use. Its destructor runs when the process ends and removes no hook.
#pragma once

template <class T>
class CSingleton {
 public:
  static T& Get() {
    static T s_instance;
    return s_instance;
  }
};
