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
//   patch_wx_exposure_pct_16busy the share of a polling thread's looks at the
//                                target's and trampoline's pages that found
//                                one writable and executable, during commits
//                                with 16 busy threads (goal: 0)
//   patch_commit_vs_floor_64idle one commit with 64 idle threads against the
//                                bare suspend, context read and resume of the
//                                same threads in this process (goal <= 1.3)
//   hook_set_hooks_lost_under_commits  hooks of sets of six that were not in
//                                when their set closed while another thread
//                                committed every 200 ms (16 busy threads) or
//                                every 20 ms (none): 20 sets each (goal: 0)
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "hook/framework/engine/detour.h"
#include "hook/framework/hook_set.h"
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
  const std::vector<HANDLE>& handles() const { return threads_; }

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

bool WritableCode(const void* page) {
  MEMORY_BASIC_INFORMATION mbi = {};
  return VirtualQuery(page, &mbi, sizeof(mbi)) &&
         (mbi.Protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Percent of polls, during attach and detach commits, that found the
// target's or the trampoline's page writable and executable.
double WxExposurePct(void* target) {
  std::atomic<bool> stop{false};
  std::atomic<const void*> trampoline{nullptr};
  long polls = 0, exposed = 0;
  std::thread poller([&] {
    while (!stop) {
      const void* t = trampoline;
      exposed += WritableCode(target) || (t && WritableCode(t));
      ++polls;
    }
  });
  for (int r = 0; r < kCommitRounds; ++r) {
    g_real = target;
    if (!AttachDetour(&g_real, reinterpret_cast<void*>(&JumpOnlyDetour))) continue;
    trampoline = g_real;
    while (!DetachDetour(&g_real, reinterpret_cast<void*>(&JumpOnlyDetour))) Sleep(1);
  }
  stop = true;
  poller.join();
  return polls ? 100.0 * static_cast<double>(exposed) / static_cast<double>(polls) : 0.0;
}

// Microseconds of suspending, reading and resuming these threads.
double FloorUs(const std::vector<HANDLE>& threads) {
  std::vector<double> us;
  for (int r = 0; r < kCommitRounds; ++r) {
    const double start = NowNs();
    for (HANDLE h : threads) SuspendThread(h);
    for (HANDLE h : threads) {
      alignas(16) CONTEXT ctx = {};
      ctx.ContextFlags = CONTEXT_CONTROL;
      GetThreadContext(h, &ctx);
    }
    for (HANDLE h : threads) ResumeThread(h);
    us.push_back((NowNs() - start) / 1000.0);
  }
  return Median(us);
}

void RecordOutcome(void* context, LONG error) { *static_cast<LONG*>(context) = error; }

// Hooks not in when their set of six closed, 20 sets, while another thread
// commits every periodMs.
int HooksLostUnderCommits(void* otherTarget, DWORD periodMs) {
  static const uint8_t kReturns1234[] = {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3};
  uint8_t* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  if (!code) return -1;
  std::atomic<bool> stop{false};
  std::thread committer([&] {
    while (!stop) {
      g_real = otherTarget;
      if (AttachDetour(&g_real, reinterpret_cast<void*>(&JumpOnlyDetour))) {
        while (!DetachDetour(&g_real, reinterpret_cast<void*>(&JumpOnlyDetour))) Sleep(1);
      }
      Sleep(periodMs);
    }
  });
  int lost = 0;
  for (int set = 0; set < 20; ++set) {
    void* real[6];
    LONG outcome[6];
    {
      CHookSet hooks;
      for (int i = 0; i < 6; ++i) {
        real[i] = memcpy(code + 0x100 * (i + 1), kReturns1234, sizeof(kReturns1234));
        outcome[i] = -1;
        AttachInSet(&real[i], reinterpret_cast<void*>(&JumpOnlyDetour), RecordOutcome, &outcome[i]);
      }
    }
    for (int i = 0; i < 6; ++i) {
      lost += outcome[i] != NO_ERROR;
      if (outcome[i] == NO_ERROR) {
        while (!DetachDetour(&real[i], reinterpret_cast<void*>(&JumpOnlyDetour))) Sleep(1);
      }
    }
    Sleep(periodMs / 4);
  }
  stop = true;
  committer.join();
  // A set that waits for a retry keeps its targets: this memory stays.
  if (PendingRetryHooks() == 0) VirtualFree(code, 0, MEM_RELEASE);
  return lost;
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
  double busy16, idle64, creating, exposure, floor64;
  int lost;
  {
    Threads t(16, Spin);
    busy16 = Median(TimeCommits(target, &failed));
    exposure = WxExposurePct(target);
    lost = HooksLostUnderCommits(target, 200);
  }
  lost += HooksLostUnderCommits(target, 20);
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
    floor64 = FloorUs(t.handles());
    g_DlpHostCode = kADrive;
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
  // A goal of 0 has no ratio: 0 when it holds.
  printf("patch_wx_exposure_pct_16busy: %.2f\n", exposure);
  printf("patch_wx_exposure_pct_16busy_goal_ratio: %s\n", exposure == 0 ? "0.00" : "inf");  // goal: 0
  printf("patch_commit_floor_us_64idle: %.1f\n", floor64);
  printf("patch_commit_vs_floor_64idle: %.2f\n", idle64 / floor64);
  printf("patch_commit_vs_floor_64idle_goal_ratio: %.2f\n", idle64 / floor64 / 1.3);  // goal: at most 1
  printf("hook_set_hooks_lost_under_commits: %d of 240\n", lost);
  printf("hook_set_hooks_lost_under_commits_goal_ratio: %s\n", lost == 0 ? "0.00" : "inf");  // goal: 0
  return 0;
}
