#include "host/os_version.h"

namespace {

typedef LONG(WINAPI* RtlGetVersion_t)(OSVERSIONINFOW*);

uint32_t ComputeOsVersionFlags() {
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  bool known = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)) != 0;
#pragma GCC diagnostic pop
  uint32_t flags = OsVersionBits(known, info.dwMajorVersion, info.dwMinorVersion);
  SYSTEM_INFO si = {};
  GetNativeSystemInfo(&si);
  if (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 || si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
    flags |= kOs64BitCpu;
  return flags;
}

}  // namespace

uint32_t OsVersionBits(bool known, DWORD major, DWORD minor) {
  if (!known) return 0;
  if (major == 5) return kOs5x;
  if (major == 6 && minor <= 1) return kOs6061;
  if (major == 6 && (minor == 2 || minor == 3)) return kOs6263;
  if (major == 10) return kOs10;
  return kOsOther;
}

const uint32_t OsVersionFlags = ComputeOsVersionFlags();

const OSVERSIONINFOEXW& GetOsVersionInfo() {
  static const OSVERSIONINFOEXW info = [] {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
#pragma GCC diagnostic pop
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto rtlGetVersion = reinterpret_cast<RtlGetVersion_t>(
        reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr));
    if (rtlGetVersion) {
      OSVERSIONINFOEXW r = {};
      r.dwOSVersionInfoSize = sizeof(r);
      if (rtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&r)) == 0 && r.dwBuildNumber > v.dwBuildNumber) v = r;
    }
    return v;
  }();
  return info;
}
