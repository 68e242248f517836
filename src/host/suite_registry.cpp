#include "host/suite_registry.h"

#include <shlwapi.h>

#include <atomic>

#include "base/module.h"
#include "base/thread_block.h"
#include "runtime/safe_load.h"

namespace {

struct tag_SwitchRow {
  SuiteSwitch Which;
  const wchar_t* Key;
  const wchar_t* Value;
  uint32_t Default;
};
const tag_SwitchRow kSwitchRows[] = {
    {SuiteSwitch::ProcIM, kWarderKey, L"ProcIM", 1},
    {SuiteSwitch::ProcDownload, kWarderKey, L"ProcDownload", 1},
    {SuiteSwitch::DownloadTrace, kFileActionKey, L"DownloadTrace", 0},
    {SuiteSwitch::IMUrlProc, kWarderKey, L"IMUrlProc", 1},
    {SuiteSwitch::ChkRemoveDriver, kWarderKey32, L"dl_ChkRemoveDriver", 1},
    {SuiteSwitch::ChkNetShare, kWarderKey32, L"dl_ChkNetShare", 1},
};
constexpr size_t kSwitchCount = sizeof kSwitchRows / sizeof kSwitchRows[0];
// The keys the rows live in, each watched once.
const wchar_t* const kWatchedKeys[] = {kWarderKey, kWarderKey32, kFileActionKey};
constexpr size_t kWatchedCount = sizeof kWatchedKeys / sizeof kWatchedKeys[0];

std::atomic<uint32_t> g_Values[kSwitchCount];
std::atomic<bool> g_ReaderLive{false};
HANDLE g_StopEvent = nullptr;
HANDLE g_ReaderThread = nullptr;

const tag_SwitchRow* RowOf(SuiteSwitch which) {
  for (const tag_SwitchRow& row : kSwitchRows)
    if (row.Which == which) return &row;
  return nullptr;
}

void ReadAllSwitches() {
  for (size_t i = 0; i < kSwitchCount; ++i)
    g_Values[i].store(ReadSuiteDword(kSwitchRows[i].Key, kSwitchRows[i].Value, kSwitchRows[i].Default),
                      std::memory_order_release);
}

// One watched key: open while it exists, its change notification armed.
struct tag_KeyWatch {
  HKEY Key = nullptr;
  HANDLE Changed = nullptr;  // auto-reset
  bool Armed = false;
};

// Opens the key when it exists and arms its notification; a key that is
// missing, or was deleted under its handle, is tried again at the next read.
void ArmWatch(tag_KeyWatch& watch, const wchar_t* path) {
  if (watch.Armed || !watch.Changed) return;
  if (!watch.Key && RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_NOTIFY, &watch.Key) != ERROR_SUCCESS) {
    watch.Key = nullptr;
    return;
  }
  constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
  watch.Armed = RegNotifyChangeKeyValue(watch.Key, FALSE, kFilter, watch.Changed, TRUE) == ERROR_SUCCESS;
  if (!watch.Armed) {
    RegCloseKey(watch.Key);
    watch.Key = nullptr;
  }
}

void CloseWatch(tag_KeyWatch& watch) {
  if (watch.Key) RegCloseKey(watch.Key);
  if (watch.Changed) CloseHandle(watch.Changed);
  watch = tag_KeyWatch();
}

// Arms every watch, reads every switch, then waits for a change, the next
// refresh or the stop; until the stop.
void WatchSwitches(HANDLE stop) {
  tag_KeyWatch watches[kWatchedCount];
  HANDLE waits[1 + kWatchedCount] = {stop};
  for (size_t i = 0; i < kWatchedCount; ++i) waits[1 + i] = watches[i].Changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (;;) {
    for (size_t i = 0; i < kWatchedCount; ++i) ArmWatch(watches[i], kWatchedKeys[i]);
    ReadAllSwitches();
    const DWORD woke = WaitForMultipleObjects(1 + kWatchedCount, waits, FALSE, kSwitchRefreshMs);
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
    // A signalled key's notification is spent; it is armed again (and a
    // key deleted meanwhile opened again) before the next read.
    if (woke > WAIT_OBJECT_0 && woke <= WAIT_OBJECT_0 + kWatchedCount) {
      tag_KeyWatch& watch = watches[woke - WAIT_OBJECT_0 - 1];
      watch.Armed = false;
      RegCloseKey(watch.Key);
      watch.Key = nullptr;
    }
  }
  for (tag_KeyWatch& watch : watches) CloseWatch(watch);
}

DWORD WINAPI SwitchReaderThread(LPVOID stop) {
  threadblock::ReleaseUnusedStack();
  WatchSwitches(static_cast<HANDLE>(stop));  // allocates nothing, throws nothing
  return 0;
}

}  // namespace

DWORD ReadSuiteDword(const wchar_t* key, const wchar_t* value, DWORD defaultValue) {
  DWORD data = defaultValue;
  DWORD type = 0;
  DWORD size = sizeof(data);
  if (SHGetValueW(HKEY_LOCAL_MACHINE, key, value, &type, &data, &size) != ERROR_SUCCESS) return defaultValue;
  // A value of another type or size says nothing about the switch.
  if (type != REG_DWORD || size != sizeof(data)) return defaultValue;
  return data;
}

uint32_t ReadSuiteSwitch(SuiteSwitch which) {
  const tag_SwitchRow* row = RowOf(which);
  return row ? ReadSuiteDword(row->Key, row->Value, row->Default) : 0;
}

uint32_t SuiteSwitchValue(SuiteSwitch which) {
  if (!g_ReaderLive.load(std::memory_order_acquire)) return ReadSuiteSwitch(which);
  const size_t i = static_cast<size_t>(RowOf(which) - kSwitchRows);
  return i < kSwitchCount ? g_Values[i].load(std::memory_order_acquire) : 0;
}

bool StartSuiteSwitchReader() {
  if (g_ReaderThread) return g_ReaderLive.load();
  if (!NewThreadsCanRun()) return false;
  if (!g_StopEvent) g_StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!g_StopEvent) return false;
  ResetEvent(g_StopEvent);
  ReadAllSwitches();
  g_ReaderThread = StartModuleThread(SwitchReaderThread, g_StopEvent);
  g_ReaderLive.store(g_ReaderThread != nullptr, std::memory_order_release);
  return g_ReaderThread != nullptr;
}

bool StopSuiteSwitchReader(DWORD waitMs) {
  g_ReaderLive.store(false, std::memory_order_release);
  if (!g_ReaderThread) return true;
  SetEvent(g_StopEvent);
  if (WaitForSingleObject(g_ReaderThread, waitMs) != WAIT_OBJECT_0) return false;
  CloseHandle(g_ReaderThread);
  g_ReaderThread = nullptr;
  return true;
}
