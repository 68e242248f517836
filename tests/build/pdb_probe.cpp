// Reads a module's symbols the way a crash-dump tool does, through the
// system's symbol handler (dbghelp), with nothing but the image file and a
// symbol folder:
//
//   pdb_probe.exe IMAGE SYMBOL_FOLDER [ADDRESS NAME]...
//
// Prints "module type=T pdb=NAME guid=GUID age=N" for the image (T: the
// dbghelp SYM_TYPE number, 3 for a PDB), then one "symbol ADDRESS NAME+OFF"
// line per address (hexadecimal, at the image's preferred base). Exit code 0
// when the symbols came from a PDB and every address resolved to its name
// exactly; 1 when not; 2 on a usage error.
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Any value that is no real process: the symbols are read offline.
HANDLE const kSession = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7e57));

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

bool ShowModule(DWORD64 base) {
  IMAGEHLP_MODULEW64 info = {};
  info.SizeOfStruct = sizeof info;
  if (!SymGetModuleInfoW64(kSession, base, &info)) {
    printf("module info failed, error %lu\n", GetLastError());
    return false;
  }
  const GUID& g = info.PdbSig70;
  printf("module type=%d pdb=%s guid=%08lX%04X%04X", static_cast<int>(info.SymType), Narrow(info.LoadedPdbName).c_str(),
         g.Data1, g.Data2, g.Data3);
  for (BYTE b : g.Data4) printf("%02X", b);
  printf(" age=%lu\n", info.PdbAge);
  return info.SymType == SymPdb;
}

bool Resolves(DWORD64 address, const wchar_t* want) {
  alignas(SYMBOL_INFOW) char buf[sizeof(SYMBOL_INFOW) + 512 * sizeof(wchar_t)] = {};
  SYMBOL_INFOW* sym = reinterpret_cast<SYMBOL_INFOW*>(buf);
  sym->SizeOfStruct = sizeof(SYMBOL_INFOW);
  sym->MaxNameLen = 512;
  DWORD64 offset = 0;
  if (!SymFromAddrW(kSession, address, &offset, sym)) {
    printf("symbol %llx none (error %lu)\n", static_cast<unsigned long long>(address), GetLastError());
    return false;
  }
  printf("symbol %llx %s+%llu\n", static_cast<unsigned long long>(address), Narrow(sym->Name).c_str(),
         static_cast<unsigned long long>(offset));
  return offset == 0 && wcscmp(sym->Name, want) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || argc % 2 == 0) {
    fprintf(stderr, "usage: pdb_probe.exe IMAGE SYMBOL_FOLDER [ADDRESS NAME]...\n");
    return 2;
  }
  // Names as the PDB has them; only symbols that match the image exactly.
  SymSetOptions(SYMOPT_EXACT_SYMBOLS | SYMOPT_FAIL_CRITICAL_ERRORS);
  if (!SymInitializeW(kSession, argv[2], FALSE)) {
    printf("SymInitializeW failed, error %lu\n", GetLastError());
    return 1;
  }
  const DWORD64 base = SymLoadModuleExW(kSession, nullptr, argv[1], nullptr, 0, 0, nullptr, 0);
  if (!base) {
    printf("SymLoadModuleExW failed, error %lu\n", GetLastError());
    SymCleanup(kSession);
    return 1;
  }
  bool ok = ShowModule(base);
  for (int i = 3; i + 1 < argc; i += 2) ok = Resolves(wcstoull(argv[i], nullptr, 16), argv[i + 1]) && ok;
  fflush(stdout);
  SymCleanup(kSession);
  return ok ? 0 : 1;
}
