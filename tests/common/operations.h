// The command line of the test programs: operations one after another, each
// a name and a fixed number of arguments; "," and words starting with "--"
// between them are only for the reader.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cwchar>

namespace testsupport {

struct Operation {
  const wchar_t* name;
  int argc;
  int (*run)(wchar_t** args);
};

// Runs the operations in order; 64 at the first unknown word or an
// operation short of its arguments, 0 at the end.
template <size_t N>
int RunOperations(const Operation (&operations)[N], int argc, wchar_t** argv, const char* program) {
  int i = 1;
  while (i < argc) {
    if (!argv[i]) return 64;
    if (wcscmp(argv[i], L",") == 0 || wcsncmp(argv[i], L"--", 2) == 0) {
      ++i;
      continue;
    }
    const Operation* op = nullptr;
    for (const Operation& o : operations)
      if (wcscmp(o.name, argv[i]) == 0) op = &o;
    if (!op || i + op->argc >= argc) {
      fprintf(stderr, "%s: bad operation at %d\n", program, i);
      return 64;
    }
    op->run(argv + i + 1);
    i += 1 + op->argc;
  }
  return 0;
}

}  // namespace testsupport
