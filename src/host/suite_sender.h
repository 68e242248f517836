// The module's sender of one-way messages to the suite's windows.
//
// SendToSuiteWindow (property_list.h) never waits on the caller's thread: it
// puts the message in the outbox and the module's sender thread delivers it,
// oldest first, to the verified suite window of its class (suite_window.h).
// - A window that does not take a message within the probe's limit is
//   stalled: nothing more is sent to it, and it is probed again about every
//   kStallRetryMs, until it takes messages; what waits stays in the outbox.
// - The outbox is bounded: past kOutboxMaxMessages messages or
//   kOutboxMaxBytes bytes the oldest waiting message is dropped.
// - No verified window of the class: the message is dropped, as when the
//   suite has no window.
// - The first message of each of the suite's classes checks the class's
//   windows on the caller's thread, once per process (a signature check),
//   so that a report made right before the host exits is sent at the exit.
// - A message is sent once at most: one whose send had begun when the
//   process ended is not sent again at exit.
// - At process exit (FlushSuiteOutbox) what is left goes out as one batch
//   message per window class (kSuiteBatchData), or as itself when it is the
//   only one; the suite splits a batch into its messages.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

constexpr size_t kOutboxMaxMessages = 10000;
constexpr size_t kOutboxMaxBytes = 4u << 20;
constexpr DWORD kStallProbeMs = 200;
constexpr DWORD kStallRetryMs = 250;
// dwData of the exit batch ("MSGB"). Its payload is a run of records, each a
// 32-bit dwData, a 32-bit byte count and that many bytes: the messages, in
// the order they were sent, each as it would have been sent alone.
constexpr DWORD kSuiteBatchData = 0x4247534D;
// The whole of the exit's sending.
constexpr DWORD kExitSendBudgetMs = 1000;

// Starts the sender at start-up; it checks the suite's windows at once.
void StartSuiteSender();

// Queues a message; false when it cannot be kept (no memory, class too long).
bool QueueSuiteMessage(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass);

// A message kept for exit on behalf of a worker: queued, but left alone by
// the sender until the worker replaces or releases it, so that a worker that
// ExitProcess ends still has its report sent at exit.
struct tag_KeptMessage;
tag_KeptMessage* KeepSuiteMessage(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass);
// On the worker's thread: the thread's next queued message takes the kept
// message's place in one step (the kept one is then never sent), so a
// report is neither lost nor sent twice when the worker is ended at any
// point. Null clears it.
void SetThreadKeptMessage(tag_KeptMessage* kept);
// On the worker's thread, once it is done: a kept message that nothing
// replaced is dropped (one that was replaced is not touched again).
void ReleaseKeptMessage(tag_KeptMessage* kept);
// A kept message whose worker never ran is dropped.
void DropKeptMessage(tag_KeptMessage* kept);

// Process exit (no other thread runs): sends what the outbox holds within
// kExitSendBudgetMs with SMTO_BLOCK, to windows verified earlier only
// (IsSuiteProcessAtExit), with memory from the system only.
void FlushSuiteOutbox();

// Messages in the outbox, kept ones included (tests).
size_t QueuedSuiteMessages();
