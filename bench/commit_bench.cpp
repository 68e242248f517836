// What a commit costs with other threads in the process, and what installing
// a hook set costs against one commit. Medians over rounds of this one run.
//
//   patch_commit_us_16busy       one attach commit, 16 other threads spinning
//   patch_commit_us_64idle       the same with 64 other threads blocked in a wait
//   patch_commit_us_creating     the same while one thread keeps creating
//                                threads (each commit ends within its bound;
//                                patch_commit_creating_failed of them gave up)
//   hook_set_install_us_64idle   InstallDlpHooks for aDrive (every row but the
//                                one it lacks), 64 idle threads
//   hook_set_install_commits     the commits that install made (goal: 1)
//   hook_set_install_vs_commit_ratio  the install over one commit (goal <= 1.3)
//   hook_set_per_row_us_64idle   the same rows attached one transaction each,
//                                for reference
#include <windows.h>

#include <cstdio>
#include <vector>

#include "bench_timing.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "hook/framework/engine/detour.h"
#include "hook/framework/hook_transaction.h"

namespace {

const int kCommitRounds = 31;
const int kInstallRounds = 15;
const uint32_t kADrive = 10;

typedef int (*BenchTargetFn)(int);
void* g_real;
int JumpOnlyDetour(int x) { return reinterpret_cast<BenchTargetFn>(g_real)(x); }

volatile LONG g_stop;
DWORD WINAPI Spin(void*) {
  volatile unsigned n = 0;
  while (!g_stop) ++n;
  return 0;
}
HANDLE g_never;
DWORD WINAPI Idle(void*) { return WaitForSingleObject(g_never, INFINITE); }
DWORD WINAPI Trivial(void*) { return 0; }
DWORD WINAPI Create(void*) {
  while (!g_stop) {
    if (HANDLE h = CreateThread(nullptr, 0, Trivial, nullptr, 0, nullptr)) CloseHandle(h);
  }
  return 0;
}

// Other threads for one measurement.
class Threads {
 public:
  Threads(int n, LPTHREAD_START_ROUTINE proc) {
    g_stop = 0;
    for (int i = 0; i < n; ++i) threads_.push_back(CreateThread(nullptr, 0, proc, nullptr, 0, nullptr));
    Sleep(50);
  }
  ~Threads() {
    InterlockedExchange(&g_stop, 1);
    SetEvent(g_never);
    for (HANDLE h : threads_) {
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
    ResetEvent(g_never);
  }

 private:
  std::vector<HANDLE> threads_;
};

// Microseconds of each attach commit (the detach after it untimed).
std::vector<double> TimeCommits(void* target, int* failed) {
  std::vector<double> us;
  *failed = 0;
  for (int r = 0; r < kCommitRounds; ++r) {
    g_real = target;
    if (DetourTransactionBegin() != NO_ERROR) break;
    DetourAttach(&g_real, reinterpret_cast<void*>(&JumpOnlyDetour));
    const double start = NowNs();
    const LONG e = DetourTransactionCommit();
    us.push_back((NowNs() - start) / 1000.0);
    if (e != NO_ERROR) {
      ++*failed;
      continue;
    }
    while (!DetachDetour(&g_real, reinterpret_cast<void*>(&JumpOnlyDetour))) Sleep(1);
  }
  return us;
}

struct Hook {
  void* real;
  void* detour;
};

// Takes the DLP rows out again, so that the next install starts afresh;
// the hooks it took out, with their targets.
std::vector<Hook> UninstallDlpRows() {
  std::vector<Hook> out;
  for (tag_DlpHookEntry& row : g_DlpHooks) {
    if (row.Attached && DetachDetour(&row.Real, row.Detour)) out.push_back({row.Real, row.Detour});
    row.Attached = 0;
    row.Real = nullptr;
  }
  return out;
}

// The same hooks attached one transaction each: microseconds.
double AttachOneByOne(std::vector<Hook> hooks) {
  const double start = NowNs();
  for (Hook& h : hooks) AttachDetour(&h.real, h.detour);
  const double us = (NowNs() - start) / 1000.0;
  for (Hook& h : hooks) DetachDetour(&h.real, h.detour);
  return us;
}

}  // namespace

int main() {
  g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HMODULE dll = LoadLibraryW(L"bench_target.dll");
  void* target = dll ? reinterpret_cast<void*>(GetProcAddress(dll, "BenchTarget")) : nullptr;
  if (!target) {
    printf("bench_commits: set-up failed\n");
    return 1;
  }
  int failed = 0;
  double busy16, idle64, creating;
  {
    Threads t(16, Spin);
    busy16 = Median(TimeCommits(target, &failed));
  }
  {
    Threads t(1, Create);
    creating = Median(TimeCommits(target, &failed));
  }
  const int creatingFailed = failed;
  std::vector<double> install, perRow;
  LONG commits = 0;
  size_t rows = 0;
  {
    Threads t(64, Idle);
    idle64 = Median(TimeCommits(target, &failed));
    DlpHostCode = kADrive;
    InstallDlpHooks();  // warm-up: the libraries and the dialog server are loaded once
    UninstallDlpRows();
    for (int r = 0; r < kInstallRounds; ++r) {
      const LONG before = DetourCommitCount();
      const double start = NowNs();
      InstallDlpHooks();
      install.push_back((NowNs() - start) / 1000.0);
      commits = DetourCommitCount() - before;
      const std::vector<Hook> hooks = UninstallDlpRows();
      rows = hooks.size();
      perRow.push_back(AttachOneByOne(hooks));
    }
  }
  printf("patch_commit_us_16busy: %.1f\n", busy16);
  printf("patch_commit_us_64idle: %.1f\n", idle64);
  printf("patch_commit_us_creating: %.1f\n", creating);
  printf("patch_commit_creating_failed: %d of %d\n", creatingFailed, kCommitRounds);
  printf("hook_set_install_us_64idle: %.1f\n", Median(install));
  printf("hook_set_install_commits: %ld\n", commits);
  printf("hook_set_install_rows: %zu\n", rows);
  printf("hook_set_install_vs_commit_ratio: %.2f\n", Median(install) / idle64);
  printf("hook_set_per_row_us_64idle: %.1f\n", Median(perRow));
  return 0;
}
