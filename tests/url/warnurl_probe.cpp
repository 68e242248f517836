// Prints the warning address this process builds for an address:
//
//   warnurl_probe.exe ADDRESS CLASS FROM VERSION
//
// The module's own builder runs with this process's service settings,
// machine identifier and suite edition.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "url/url_text.h"
#include "url/warning_url.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: warnurl_probe.exe ADDRESS CLASS FROM VERSION\n");
    return 64;
  }
  std::string address = WideToMulti(CP_UTF8, argv[1]);
  std::string version = WideToMulti(CP_ACP, argv[4]);
  std::string url = BuildWarningUrl(address.c_str(), wcstoul(argv[2], nullptr, 10), argv[3], version.c_str());
  printf("%s\n", url.c_str());
  return url.empty() ? 1 : 0;
}
