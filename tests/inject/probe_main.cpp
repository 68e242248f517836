// Started through the injector: reports whether the module was in the
// process before main ran, and the arguments it received.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  printf("loaded=%d\n", GetModuleHandleW(L"Tolmar64.dll") ? 1 : 0);
  for (int i = 1; i < argc; ++i) {
    printf("arg=");
    for (const wchar_t* p = argv[i]; *p; ++p) printf("%04x", static_cast<unsigned>(*p));
    printf("\n");
  }
  fflush(stdout);
  return argc > 1 && wcscmp(argv[1], L"exit") == 0 ? _wtoi(argv[2]) : 0;
}
