#include "hook/framework/api_mon.h"

#include "hook/framework/hook_set.h"

bool APIMon::SetFuncName(const char* name) {
  try {
    m_funcName = name ? name : "";
  } catch (...) {
    return false;
  }
  return true;
}

BOOL APIMon::Attach(const wchar_t* moduleName) {
  if (!moduleName || !*moduleName || m_funcName.empty() || !m_detour) return FALSE;
  HMODULE module = GetModuleHandleW(moduleName);
  if (!module) return FALSE;
  m_real = reinterpret_cast<void*>(GetProcAddress(module, m_funcName.c_str()));
  if (!m_real) return FALSE;
  return AttachInSet(&m_real, m_detour, nullptr, nullptr);
}
