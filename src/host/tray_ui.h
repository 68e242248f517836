// Request and answer with the suite's tray: the request goes to the suite's
// monitor window as WM_COPYDATA, the answer and the tray's progress messages
// come back to a window of this module (a message-only window on a sender
// thread, or an invisible modal dialog).
#pragma once
#include <windows.h>
#include <cstdint>

#include "host/property_list.h"

constexpr DWORD kTrayAnswerData = 0x43425549;  // "IUBC"
constexpr char kTrayRequestTag[4] = {'I', 'U', 'G', 'M'};
constexpr UINT kTrayMsgReceived = 1315;
constexpr UINT kTrayMsgInProgress = 1316;
constexpr UINT kTrayMsgFinished = 1317;
constexpr wchar_t kTrayAnswerWindowClass[] = L"TrayUiCallbackMessageWndEX";
constexpr char kTrayItemWindow[] = "_msgwnd_64";
constexpr char kTrayItemObject[] = "_obj_64";
constexpr DWORD kTrayNoTimeLimit = 0xFFFFFFFF;
constexpr DWORD kTrayWaitTickMs = 500;
// One send of the request to the suite's window: a window that takes longer
// is hung (the system's own hung-window test uses 5 s). A send that did not
// go through was not delivered (under Wine a timed-out send never is), so
// the request is sent again while the requester still waits, at most
// kTrayDeliveryLimitMs after the first send; a request that cannot be
// delivered ends its question, and both its threads end.
constexpr DWORD kTraySendLimitMs = 5000;
constexpr DWORD kTrayDeliveryLimitMs = 120000;
// Resource id of the dialog in res/tray_dialog.rc.
constexpr WORD kTrayDialogId = 101;
// Larger answers are not the tray's and are ignored.
constexpr DWORD kTrayMaxAnswerBytes = 1 << 20;

enum TrayState : LONG { kTrayStateNone = 0, kTrayStateReceived = 1, kTrayStateInProgress = 2, kTrayStateFinished = 3 };
enum TrayAnswered : LONG { kTrayNoAnswer = 0, kTrayAnswerStored = 1, kTrayAnswerHandedOut = 2 };

// "IsTraystupidRealRunning" of the suite's monitor module: nonzero while the tray runs.
typedef int(WINAPI* IsTrayRunningFn)();

class CTrayUi {
 public:
  CTrayUi() = default;
  virtual ~CTrayUi();
  CTrayUi(const CTrayUi&) = delete;
  CTrayUi& operator=(const CTrayUi&) = delete;

  // Sends the request and, in modes 1 and 2, waits for the answer. 1 when an
  // answer was received and copied out. The requester sets m_mode, m_owner
  // and m_timeLimit first and drops its reference afterwards.
  // Mode 2 asks nothing (result 0) when the tray does not run (see
  // TrayStillRunning), and its dialog also ends when the tray stops running.
  BOOL Send(const tag_PropertyList& request, tag_PropertyList* answer);
  void AddRef();
  // Drops one reference; the last one deletes the object.
  void Release();

  // Keeps the first answer (without the echoed envelope items) and wakes the waiter.
  void StoreAnswer(tag_PropertyList& answer);
  // Moves m_trayState for a progress message and wakes the waiter.
  void OnProgress(UINT message);
  // True when the time limit has passed since `start`: m_ackLimit while the
  // tray has not reported the request received, m_timeLimit after.
  bool TimeLimitPassed(DWORD start) const;
  // Whether the tray runs: the suite's window exists and
  // "IsTraystupidRealRunning" of the monitor module (already loaded, beside
  // this module; looked for until found) answers nonzero. Without that
  // function (the suite registered its own query function, so the monitor
  // module is not loaded) the suite's window alone answers. Called on the
  // requester's thread only.
  bool TrayStillRunning();
  // True while the requester still waits for this request's answer.
  bool StillWaiting() const { return m_waitOver == 0; }

  uint32_t m_mode = 1;
  volatile LONG m_refs = 1;
  volatile LONG m_sent = 0;
  volatile LONG m_answered = kTrayNoAnswer;
  volatile LONG m_trayState = kTrayStateNone;
  HANDLE m_event = nullptr;
  HWND m_owner = nullptr;
  HWND volatile m_window = nullptr;
  uint32_t m_sendWait = 1000;
  uint32_t m_timeLimit = kTrayNoTimeLimit;
  // The limit before the first progress message (0xFFFFFFFF: none).
  uint32_t m_ackLimit = kTrayNoTimeLimit;
  // Set once the requester stopped waiting; a sender that finds it set
  // after making its answer window sends nothing and ends.
  volatile LONG m_waitOver = 0;
  tag_PropertyList m_message;
  // What "_obj_64" carries and the tray echoes: a random value from the
  // system's generator, made by Send (never 0). Answers and progress
  // messages name their request by it.
  uint64_t m_token = 0;
  IsTrayRunningFn m_isTrayRunning = nullptr;
  bool m_isTrayRunningFound = false;

 private:
  BOOL RunDialog(tag_PropertyList* answer);
  BOOL StartSender(tag_PropertyList* answer);
  BOOL WaitForSender(HANDLE thread, tag_PropertyList* answer);
  BOOL WaitForAnswer(HANDLE thread, tag_PropertyList* answer);
  BOOL HandOutAnswer(tag_PropertyList* answer);
  void QuitAnswerWindow();
};

// Sends the request on its own thread; in mode 1 it also owns the answer
// window and pumps its messages until WM_QUIT. Holds one reference.
DWORD WINAPI TraySenderThread(LPVOID request);
// The message-only answer window of mode 1.
LRESULT CALLBACK AnswerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The tray's answer in a WM_COPYDATA: accepted only when the payload is
// exactly one list and its "_obj_64" equals `token` (a nonzero request
// token).
bool ParseTrayAnswer(const COPYDATASTRUCT* data, uint64_t token, tag_PropertyList& answer);
// True for a progress message whose wParam:lParam carries `token`.
bool IsProgressFor(UINT message, WPARAM wParam, LPARAM lParam, uint64_t token);
// A fresh request token from the system's generator; false when it fails.
bool NewTrayToken(uint64_t* token);

// The invisible modal dialog of mode 2.
class CTrayUiMsgDlg {
 public:
  explicit CTrayUiMsgDlg(CTrayUi* request) : m_request(request) {}
  // The message map; true when the message was handled.
  virtual BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  virtual ~CTrayUiMsgDlg() = default;
  virtual DLGPROC GetDialogProc();
  virtual void OnFinalMessage(HWND window);
  // Ends the dialog with result 7.
  virtual void CloseDialog();

  // Runs the dialog from the module's resources; returns its result.
  INT_PTR DoModal(HINSTANCE instance, HWND owner);

  HWND m_hWnd = nullptr;
  CTrayUi* m_request;
  DWORD m_start = 0;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnCopyData(const COPYDATASTRUCT* data);
};

// Where the module's resources and window classes live (the exe when the
// module's code runs inside a test program).
HINSTANCE TrayResourceInstance();
