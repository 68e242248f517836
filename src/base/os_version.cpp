#include "base/os_version.h"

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
  switch (major) {
    case 5: return kOs5x;
    // A 6.x minor version outside 0 to 3 (6.4 was a preview of Windows 10)
    // sets no bit: 0x1 stands for the other major versions only.
    case 6: return minor <= 1 ? kOs6061 : minor <= 3 ? kOs6263 : 0;
    case 10: return kOs10;
    default: return kOsOther;
  }
}

const uint32_t g_OsVersionFlags = ComputeOsVersionFlags();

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
